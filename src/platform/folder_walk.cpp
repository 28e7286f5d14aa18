/*
 * Reads a folder tree one folder at a time, each opened by a descriptor relative to its parent and
 * listed whole by List through ReadFolderEntry. frames_ is a stack from the root to the innermost
 * folder. first_open_ splits it into a closed prefix and an open suffix of at most kMaxOpen
 * frames. Push opens, checks and lists a new frame and closes the oldest open one when the window
 * is full. Leave pops a frame and, when the parent was closed, reopens it through ".." and checks
 * its device and inode. EnterRoot must come first, and each Enter needs its own Leave.
 */
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Matches only the exact names "." and ".."; "...", ".a" or "..b" are ordinary entries.
bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

}  // namespace

EntryRead ReadFolderEntry(int dir_fd, const struct dirent& e, bool with_times, FolderEntry* out) {
  out->type = e.d_type;
  out->mtime = 0;
  out->size = 0;
  // No system call at all when times are not wanted and the listing already gave the type.
  if (with_times || e.d_type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // errno is left as fstatat set it, and List reads it after kFailed.
      return errno == ENOENT ? EntryRead::kVanished : EntryRead::kFailed;
    }
    out->type = IFTODT(st.st_mode);
    if (with_times) {
      out->mtime = st.st_mtime;
      out->size = static_cast<uint64_t>(st.st_size);
    }
  }
  // The name is set only on success, after the type, so a failed entry leaves *out half-filled and
  // unused.
  out->name = e.d_name;
  return EntryRead::kRead;
}

FolderWalk::Listing FolderWalk::EnterRoot(int dir_fd, const char* path, std::vector<FolderEntry>* entries) {
  const int flags = options_.follow_root_link ? kFolderFlags : kFolderFlags | O_NOFOLLOW;
  return Push(UniqueFd(openat(dir_fd, path, flags)), entries);
}

FolderWalk::Listing FolderWalk::Enter(const char* name, std::vector<FolderEntry>* entries) {
  // The failed frame is still pushed, so the caller's matching Leave finds one to pop.
  if (fd() < 0) {
    errno = EBADF;  // the parent never opened, or stays closed after Leave
    return Push(UniqueFd(), entries);
  }
  return Push(UniqueFd(openat(fd(), name, kFolderFlags | O_NOFOLLOW)), entries);
}

FolderWalk::Listing FolderWalk::Push(UniqueFd fd, std::vector<FolderEntry>* entries) {
  entries->clear();
  Frame frame;
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    error_ = errno;  // of the open, or of the fstat
    fd.reset();
  } else if (options_.same_device && !frames_.empty() && frames_[0].opened && st.st_dev != frames_[0].dev) {
    error_ = EXDEV;
    fd.reset();
  } else {
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    frame.opened = true;
  }
  // A frame that failed to open is pushed too, with no descriptor and opened false.
  const Listing result = frame.opened ? List(fd.get(), entries) : Listing::kOpenFailed;
  frame.fd = std::move(fd);
  frames_.push_back(std::move(frame));
  // With kMaxOpen 32, the 33rd Push gives size 33 and first_open_ 0. 33 - 0 > 32, so frames_[0] is
  // closed and first_open_ becomes 1.
  if (frames_.size() - first_open_ > kMaxOpen) {
    frames_[first_open_].fd.reset();
    ++first_open_;
  }
  return result;
}

int FolderWalk::Leave() {
  if (frames_.empty()) return 0;
  int err = 0;
  bool reopened = false;
  if (frames_.size() >= 2) {
    Frame& child = frames_.back();
    Frame& parent = frames_[frames_.size() - 2];
    if (!parent.fd.valid()) {
      // Reopening needs the parent's device and inode from its first open, and a child descriptor
      // to resolve ".." from.
      if (!parent.opened || !child.fd.valid()) {
        err = EBADF;
      } else {
        UniqueFd up(openat(child.fd.get(), "..", kFolderFlags | O_NOFOLLOW));
        struct stat st;
        if (!up.valid() || fstat(up.get(), &st) != 0) {
          err = errno;
        } else if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
          // The folder was moved elsewhere meanwhile: its ".." is no longer
          // the folder the walk came from.
          err = ESTALE;
        } else {
          parent.fd = std::move(up);
          reopened = true;
        }
      }
    }
  }
  frames_.pop_back();
  // Descriptors are closed from the root down, so a reopened parent is the
  // first open one.
  if (reopened) {
    // With 2 frames and first_open_ 1, leaving the child reopens frame 0, and first_open_ becomes
    // 0.
    first_open_ = frames_.size() - 1;
  } else if (first_open_ > frames_.size()) {
    // After a failed reopen, further Leaves could leave first_open_ above the size, and the size_t
    // subtraction in Push would then wrap.
    first_open_ = frames_.size();
  }
  return err;
}

FolderWalk::Listing FolderWalk::List(int fd, std::vector<FolderEntry>* entries) {
  // A duplicate is read, so that the stream's close leaves `fd` open.
  const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    error_ = errno;
    return Listing::kReadFailed;
  }
  DIR* d = fdopendir(dup_fd);
  if (d == nullptr) {
    error_ = errno;
    (void)close(dup_fd);
    return Listing::kReadFailed;
  }
  Listing result = Listing::kListed;
  for (;;) {
    // readdir gives nullptr both at the end and on error; only a non-zero errno tells an error
    // apart.
    errno = 0;
    const struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        error_ = errno;
        result = Listing::kReadFailed;
      }
      break;
    }
    if (IsDotOrDotDot(e->d_name)) continue;
    FolderEntry entry;
    // Entries are examined against `fd`, which stays open after closedir.
    const EntryRead read = ReadFolderEntry(fd, *e, options_.with_times, &entry);
    if (read == EntryRead::kVanished) continue;
    if (read == EntryRead::kFailed) {
      error_ = errno;
      result = Listing::kReadFailed;
      break;
    }
    entries->push_back(std::move(entry));
  }
  (void)closedir(d);  // read-only stream
  return result;
}

}  // namespace platform
