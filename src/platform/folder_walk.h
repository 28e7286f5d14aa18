// FolderWalk: the open folders of a walk down a folder tree, from its root
// to the folder being listed, with a bounded number of descriptors; and the
// one rule by which every listing of the daemon reads a folder's entries.
//
// The listing rule (ReadFolderEntry, FolderWalk's listings):
// - "." and ".." are never entries of a walk's listing.
// - An entry's type comes from the listing (d_type); when the file system
//   does not give it (DT_UNKNOWN), or when the caller asks for times and
//   sizes, the entry is examined with fstatat (a link is not followed).
// - An entry that is gone by the time it is examined (ENOENT) vanished: it
//   is left out, and the listing goes on.
// - Any other failure to examine an entry ends the listing as a read
//   failure, with the entries read so far.
//
// The walk: each folder below the root is opened with
// openat(O_DIRECTORY|O_NOFOLLOW) relative to its parent, so a link is never
// followed and no path is formed to reach it, and is listed whole at once.
// At most kMaxOpen descriptors are held whatever the depth: the oldest are
// closed and, on the way back up, reopened through ".." (checked by device
// and inode; a folder moved away meanwhile leaves its parent closed, and
// Leave says so). One thread; not copyable.
#ifndef PLATFORM_FOLDER_WALK_H_
#define PLATFORM_FOLDER_WALK_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// One entry of a folder listing.
struct FolderEntry {
  std::string name;                 // the raw name bytes as on disk
  unsigned char type = DT_UNKNOWN;  // DT_REG, DT_DIR, DT_LNK, ...; never DT_UNKNOWN once read
  // Only when the entry was examined for times (with_times), else 0.
  time_t mtime = 0;
  uint64_t size = 0;  // st_size, whatever the type
};

// Result of ReadFolderEntry.
enum class EntryRead {
  kRead,      // *out holds the entry
  kVanished,  // the entry was gone when examined: leave it out
  kFailed,    // it could not be examined; errno says why
};

// Applies the listing rule above to the entry `e` that readdir gave for the
// folder open as `dir_fd`: fills `*out`, examining the entry when its type
// is DT_UNKNOWN or `with_times` is set. "." and ".." are read like any
// entry: leaving them out is the listing's business.
EntryRead ReadFolderEntry(int dir_fd, const struct dirent& e, bool with_times, FolderEntry* out);

class FolderWalk {
 public:
  static constexpr size_t kMaxOpen = 32;

  // Result of EnterRoot and Enter.
  enum class Listing {
    kListed,      // every entry read
    kOpenFailed,  // nothing read: the folder could not be opened or examined (error() says why)
    kReadFailed,  // opened, but the listing could not start or broke off: the entries read so far are given
  };

  struct Options {
    // EnterRoot follows a link at the root's name (the caller named it).
    bool follow_root_link = false;
    // Every entry is examined for its mtime and size.
    bool with_times = false;
    // A folder on another device than the root (a mount point inside the
    // tree) is not entered: Enter gives kOpenFailed with EXDEV.
    bool same_device = false;
  };

  explicit FolderWalk(const Options& options) : options_(options) {}
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Opens the root, `path` relative to `dir_fd` (AT_FDCWD: as open(2)
  // would), and lists it into `*entries` (cleared first). Must be the first
  // call. The root becomes the innermost folder, also when it fails to open.
  Listing EnterRoot(int dir_fd, const char* path, std::vector<FolderEntry>* entries);
  // Opens the folder `name` of the innermost folder and lists it into
  // `*entries` (cleared first). It becomes the innermost folder, also when
  // it fails to open (always so when the innermost folder has no
  // descriptor). Every EnterRoot and Enter is matched by one Leave.
  Listing Enter(const char* name, std::vector<FolderEntry>* entries);
  // Closes the innermost folder; its parent becomes the innermost one. 0
  // when the parent is open now (or there is none); else the parent stays
  // closed and this is why: the errno of reopening it through "..", ESTALE
  // when ".." is another folder now (the folder was moved away), EBADF when
  // there was no descriptor to reach it from.
  int Leave();

  // The descriptor of the innermost folder; -1 when it has none.
  int fd() const { return frames_.empty() ? -1 : frames_.back().fd.get(); }
  // The errno of the last EnterRoot or Enter that did not give kListed.
  int error() const { return error_; }
  // Folders entered and not left.
  size_t depth() const { return frames_.size(); }

 private:
  struct Frame {
    UniqueFd fd;  // invalid while closed to save descriptors, or when the open failed
    dev_t dev = 0;
    ino_t ino = 0;
    bool opened = false;  // the open succeeded once: dev and ino are known
  };

  // Examines the opened `fd` into a new innermost frame and lists it.
  Listing Push(UniqueFd fd, std::vector<FolderEntry>* entries);
  Listing List(int fd, std::vector<FolderEntry>* entries);

  const Options options_;
  std::vector<Frame> frames_;
  size_t first_open_ = 0;  // frames below this index have their descriptor closed
  int error_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_FOLDER_WALK_H_
