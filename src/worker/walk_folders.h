// WalkFolders: the worker's view of a platform::FolderWalk (its bounded
// descriptors, its listing rule), with the entries typed as FSReadDir types
// them. Worker source files only (Walk, the rescan and the conflict test's
// subtree comparison).
#ifndef WORKER_WALK_FOLDERS_H_
#define WORKER_WALK_FOLDERS_H_

#include <cstddef>
#include <vector>

#include "foundation/file_op.h"
#include "foundation/ustring.h"
#include "platform/folder_walk.h"

// The walk's root is opened as a path (a link there is followed, as the
// caller named it); below it, as platform::FolderWalk has it: links never
// followed, at most kMaxOpen descriptors whatever the depth, a folder moved
// away meanwhile leaving its parent closed (its later sub-folders then fail
// to open). A mount point inside the tree is entered. One thread; not
// copyable.
class WalkFolders {
 public:
  static constexpr size_t kMaxOpen = platform::FolderWalk::kMaxOpen;

  // Result of Enter: kListed, kOpenFailed (nothing read) or kReadFailed (the
  // listing could not start or broke off; the entries read so far are given).
  using Listing = platform::FolderWalk::Listing;

  // `with_times`: fill each entry's mtime and size (lstat of the entry).
  explicit WalkFolders(bool with_times)
      : with_times_(with_times),
        walk_({.follow_root_link = true, .with_times = with_times, .same_device = false}) {}
  WalkFolders(const WalkFolders&) = delete;
  WalkFolders& operator=(const WalkFolders&) = delete;

  // First call: opens the root `name` as a path. Later calls: opens the
  // folder `name` of the innermost entered folder. Either way the folder
  // becomes the innermost one, also when it fails to open, and `*entries`
  // receives its entries but "." and ".." (an entry gone before it was
  // examined is left out). Every Enter is matched by one Leave.
  Listing Enter(const ustring& name, std::vector<DIR_ENTRY>* entries);
  // Closes the innermost folder; its parent becomes the innermost one.
  void Leave();
  // Folders entered and not left.
  size_t depth() const { return walk_.depth(); }

 private:
  const bool with_times_;
  platform::FolderWalk walk_;
  std::vector<platform::FolderEntry> listed_;  // reused between Enter calls
};

#endif  // WORKER_WALK_FOLDERS_H_
