#include "platform/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_walk.h"

namespace platform {

namespace {

// The walk's own rules: a link at the top is refused, and a file system
// mounted inside the tree is not ours to empty.
constexpr FolderWalk::Options kWalkOptions{.follow_root_link = false, .with_times = false, .same_device = true};

class TreeRemover {
 public:
  explicit TreeRemover(const std::function<void(RemoveStep, int)>& on_error)
      : on_error_(on_error), walk_(kWalkOptions) {}

  // Removes `path` relative to `dir_fd` (AT_FDCWD: as open(2) would).
  int Run(int dir_fd, const char* path) {
    levels_.push_back(Level());
    const FolderWalk::Listing top = walk_.EnterRoot(dir_fd, path, &levels_.back().pending);
    if (top == FolderWalk::Listing::kOpenFailed) {
      if (walk_.error() != ENOENT) Fail(RemoveStep::kOpenFolder, walk_.error());  // gone is removed
      return first_error_;
    }
    if (top == FolderWalk::Listing::kReadFailed) Fail(RemoveStep::kOpenFolder, walk_.error());

    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.pending.empty()) {
        if (!Pop()) return first_error_;  // lost the way back up: stop here
        continue;
      }
      FolderEntry entry = std::move(level.pending.back());
      level.pending.pop_back();
      RemoveEntry(entry);
    }
    if (unlinkat(dir_fd, path, AT_REMOVEDIR) != 0 && errno != ENOENT) Fail(RemoveStep::kRemoveFolder, errno);
    return first_error_;
  }

 private:
  // A folder being emptied: its name in the parent (empty for the top) and
  // its entries not yet removed.
  struct Level {
    std::string name;
    std::vector<FolderEntry> pending;
  };

  void Fail(RemoveStep step, int err) {
    if (first_error_ == 0) first_error_ = err;
    if (on_error_) on_error_(step, err);
  }

  // Removes `entry` of the innermost folder: unlinks what is not a folder,
  // enters a folder (a new innermost level).
  void RemoveEntry(const FolderEntry& entry) {
    const int dir_fd = walk_.fd();
    if (entry.type != DT_DIR) {
      if (unlinkat(dir_fd, entry.name.c_str(), 0) == 0) return;
      int err = errno;
      if (err == ENOENT) return;  // already gone
      // The type may be stale (replaced since the listing); unlink of a
      // folder says EISDIR.
      if (err != EISDIR) {
        Fail(RemoveStep::kRemoveEntry, err);
        return;
      }
    }
    Level child{entry.name, {}};
    const FolderWalk::Listing listing = walk_.Enter(entry.name.c_str(), &child.pending);
    if (listing == FolderWalk::Listing::kOpenFailed) {
      const int err = walk_.error();
      (void)walk_.Leave();  // nothing was opened: the parent stays the innermost, open
      if (err == ENOENT) return;
      if (err == ENOTDIR || err == ELOOP) {
        // Replaced by a file or link since it was listed: unlink that.
        if (unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
          Fail(RemoveStep::kRemoveEntry, errno);
        }
        return;
      }
      Fail(RemoveStep::kOpenFolder, err);
      return;
    }
    if (listing == FolderWalk::Listing::kReadFailed) Fail(RemoveStep::kOpenFolder, walk_.error());
    levels_.push_back(std::move(child));
  }

  // Ends the innermost level: makes sure the parent is open, then removes
  // the emptied folder from it. False when the parent cannot be found
  // again.
  bool Pop() {
    const std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    const int err = walk_.Leave();
    if (levels_.empty()) return true;
    if (err != 0) {
      // ESTALE: the folder was moved elsewhere meanwhile, and nothing at
      // its ".." is ours to remove.
      Fail(RemoveStep::kOpenFolder, err);
      return false;
    }
    if (unlinkat(walk_.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      Fail(RemoveStep::kRemoveFolder, errno);
    }
    return true;
  }

  const std::function<void(RemoveStep, int)>& on_error_;
  FolderWalk walk_;
  std::vector<Level> levels_;  // one per folder entered, as walk_
  int first_error_ = 0;
};

}  // namespace

int RemoveTree(const char* path, const std::function<void(RemoveStep, int)>& on_error) {
  TreeRemover remover(on_error);
  return remover.Run(AT_FDCWD, path);
}

int RemoveTreeAt(int dir_fd, const char* name, const std::function<void(RemoveStep, int)>& on_error) {
  TreeRemover remover(on_error);
  return remover.Run(dir_fd, name);
}

}  // namespace platform
