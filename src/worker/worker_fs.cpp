#include "worker/worker_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/file_op.h"
#include "platform/rename_noreplace.h"
#include "platform/unique_fd.h"
#include "session/own_changes.h"

namespace worker_fs {

bool IsMd4Hex(const ustring& hash) {
  if (hash.length() != 32) return false;
  for (size_t i = 0; i < hash.length(); ++i) {
    const char c = hash[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ustring ParentOf(const ustring& path) {
  const size_t slash = path.find_last_of('/');
  return slash == ustring::npos ? ustring() : path.substr(0, slash);
}

int SyncPath(const ustring& path, bool is_folder) {
  const int fd = open(path.c_str_utf8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (is_folder ? O_DIRECTORY : 0));
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  close(fd);
  return rc == 0 ? 0 : -1;
}

int SetOwnTime(uint64_t sess_id, const ustring& path, long mtime) {
  OwnChanges::Act act(OwnChanges::Instance(), sess_id);
  if (FSUTime(path, mtime, mtime) < 0) return -1;
  act.Done(path.c_str_utf8());
  return 0;
}

int RenameIntoSynced(const ustring& from, int dir_fd, const char* name, const std::function<bool()>& may_move) {
  int err;
  {
    std::lock_guard<std::mutex> lock(rename_mutex());
    err = may_move && !may_move() ? ECANCELED : platform::RenameNoReplaceAt(AT_FDCWD, from.c_str_utf8(), dir_fd, name);
  }
  // The entry is in place either way; a failed flush only weakens a crash.
  if (err == 0) (void)fsync(dir_fd);
  return err;
}

int MoveFileAcrossInto(const ustring& from, int dir_fd, const char* name, const CopyAcrossSteps& steps,
                       const std::function<bool()>& may_move, const std::function<void()>& before_source_look) {
  // The source as its copy finds it: a save made since (during the copy,
  // or once the copy stands at `name`) leaves it otherwise, and then the
  // source stays and the copy goes.
  const FileIdentity copied = FileIdentity::Of(from);
  const int err = CopyAcross(from.c_str_utf8(), dir_fd, steps, [&](int dir, const char* temp) {
    std::lock_guard<std::mutex> lock(rename_mutex());
    if (may_move && !may_move()) return ECANCELED;
    if (!FileIdentity::Of(from).Same(copied)) return ECANCELED;
    const int moved = platform::RenameNoReplaceAt(dir, temp, dir, name);
    if (moved != 0) return moved;
    if (before_source_look) before_source_look();
    // The last look, right before the source goes: the copy is whole and
    // in place, but a save in between would go with the source.
    if (!FileIdentity::Of(from).Same(copied)) {
      (void)unlinkat(dir, name, 0);  // the copy made here, of content that is no longer the file's
      return ECANCELED;
    }
    // The copy is safe in place; a source that cannot be removed is only a
    // leftover.
    (void)FSRemove(from, false);
    return 0;
  });
  if (err == ELOOP) return EINVAL;  // a link is no regular file
  return err;
}

void RemoveStaleCopies(int dir_fd, int64_t started_ns, const std::function<void(const char*)>& removed) {
  const int own = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(own), &closedir);
  if (listing == nullptr) {
    close(own);
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    if (RemoveStaleCopyTemporary(dir_fd, entry->d_name, started_ns) && removed) removed(entry->d_name);
  }
}

namespace {

// RenameIfUnchanged's answer when `to` no longer holds what was expected
// (no errno value is negative).
constexpr int kChanged = -1;

// The last step of a placement: under the own-changes act and the rename
// mutex, `to` (the full path of the entry `to_name` of `to_dir`) is looked
// at once more and, while it holds what `expected` saw, the entry `from` of
// `from_dir` is renamed onto it: over a file, or only while nothing is
// there. 0, kChanged, or the errno value.
int RenameIfUnchanged(uint64_t sess_id, int from_dir, const char* from, int to_dir, const char* to_name,
                      const ustring& to, const FileIdentity& expected) {
  OwnChanges::Act act(OwnChanges::Instance(), sess_id);
  int err;
  {
    std::lock_guard<std::mutex> lock(rename_mutex());
    if (!FileIdentity::Of(to).Unchanged(expected)) return kChanged;
    if (expected.absent) {
      err = platform::RenameNoReplaceAt(from_dir, from, to_dir, to_name);
    } else {
      err = renameat(from_dir, from, to_dir, to_name) == 0 ? 0 : errno;
    }
  }
  if (err == EEXIST && expected.absent) return kChanged;  // made since the look
  if (err == 0) act.Done(to.c_str_utf8());
  return err;
}

// PlaceIfUnchanged across file systems: the copy beside `to`, then the last
// step on it. 0, kChanged or the errno value; the copy is gone unless placed.
int PlaceAcross(uint64_t sess_id, const ustring& from, const ustring& to, const FileIdentity& expected,
                const CopyAcrossSteps& steps, const std::function<void()>& before_last_look) {
  const ustring parent = ParentOf(to);
  if (parent.empty() || parent.length() + 1 >= to.length()) return EINVAL;
  const std::string leaf(to.c_str_utf8() + parent.length() + 1);
  platform::UniqueFd dir(open(parent.c_str_utf8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno;
  OwnChanges::Staged staged(OwnChanges::Instance(), sess_id);
  CopyAcrossSteps mine{steps.names, nullptr, steps.copy_started};
  mine.before_create = [&](const std::string& temp) {
    staged.Add(std::string(parent.c_str_utf8()) + "/" + temp);
    if (steps.before_create) steps.before_create(temp);
  };
  return CopyAcross(from.c_str_utf8(), dir.get(), mine, [&](int dir_fd, const char* temp) {
    if (before_last_look) before_last_look();
    return RenameIfUnchanged(sess_id, dir_fd, temp, dir_fd, leaf.c_str(), to, expected);
  });
}

}  // namespace

Placed PlaceIfUnchanged(uint64_t sess_id, const ustring& from, const ustring& to, const FileIdentity& expected,
                        const CopyAcrossSteps& steps, const std::function<void()>& before_last_look, int* err) {
  if (before_last_look) before_last_look();
  int rc = RenameIfUnchanged(sess_id, AT_FDCWD, from.c_str_utf8(), AT_FDCWD, to.c_str_utf8(), to, expected);
  if (rc == EXDEV) {
    rc = PlaceAcross(sess_id, from, to, expected, steps, before_last_look);
    // The copy is in place; a source that cannot be removed (the worker's
    // own body) is only a leftover.
    if (rc == 0) (void)FSRemove(from, false);
  }
  *err = rc == kChanged ? 0 : rc;
  if (rc == 0) {
    // The entry is in place either way; a failed flush only weakens a crash.
    (void)SyncPath(ParentOf(to), true);
    return Placed::kDone;
  }
  return rc == kChanged ? Placed::kChangedMeanwhile : Placed::kFailed;
}

}  // namespace worker_fs
