#include "worker/walk_folders.h"

#include <fcntl.h>

#include <cstdint>
#include <utility>

WalkFolders::Listing WalkFolders::Enter(const ustring& name, std::vector<DIR_ENTRY>* entries) {
  entries->clear();
  const Listing result = walk_.depth() == 0 ? walk_.EnterRoot(AT_FDCWD, name.c_str_utf8(), &listed_)
                                            : walk_.Enter(name.c_str_utf8(), &listed_);
  entries->reserve(listed_.size());
  for (platform::FolderEntry& listed : listed_) {
    DIR_ENTRY entry;
    entry.name = listed.name.c_str();
    entry.type = FileTypeOfDtype(listed.type);
    if (with_times_) {
      entry.mtime = static_cast<uint32_t>(listed.mtime);
      entry.size = entry.type == FT_FILE ? listed.size : 0;
    }
    entries->push_back(std::move(entry));
  }
  listed_.clear();
  return result;
}

void WalkFolders::Leave() {
  // A parent that cannot be reopened stays closed: its later sub-folders
  // fail to open, and the caller counts them as unlisted.
  (void)walk_.Leave();
}
