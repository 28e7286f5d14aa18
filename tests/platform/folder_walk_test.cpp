// The listing rule every folder listing follows (ReadFolderEntry: an
// untyped entry examined, a vanished one left out, a failed look an error)
// and the walk's own contract: no "." or ".." in a listing, links never
// entered below the root, bounded descriptors, and what Leave says when a
// closed parent cannot be found again through "..".
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/user_namespace_child.h"

namespace {

using platform::EntryRead;
using platform::FolderEntry;
using platform::FolderWalk;

constexpr time_t kTime = 1234567890;

class FolderWalkTest : public testsupport::TempDirTest {
 protected:
  void MakeDir(const std::string& rel) { ASSERT_EQ(0, mkdir(Path(rel).c_str(), 0755)) << rel; }
  void SetMtime(const std::string& rel) {
    const struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW)) << rel;
  }
  // "top" with a file of 5 bytes, a folder, a link to that folder and a
  // FIFO, each with mtime kTime.
  void MakeTop() {
    MakeDir("top");
    WriteFile("top/file", "12345");
    MakeDir("top/dir");
    ASSERT_EQ(0, symlink("dir", Path("top/link").c_str()));
    ASSERT_EQ(0, mkfifo(Path("top/fifo").c_str(), 0644));
    for (const char* n : {"file", "dir", "link", "fifo"}) SetMtime(std::string("top/") + n);
  }
};

TEST_F(FolderWalkTest, ReadFolderEntryTable) {
  ASSERT_NO_FATAL_FAILURE(MakeTop());
  const struct {
    const char* name;
    unsigned char d_type;  // as the listing gave it
    bool with_times;
    EntryRead result;
    unsigned char type;  // when read
    uint64_t size;
    int err;  // when failed
  } cases[] = {
      // DT_UNKNOWN: the entry is examined, a link not followed.
      {"file", DT_UNKNOWN, false, EntryRead::kRead, DT_REG, 0, 0},
      {"dir", DT_UNKNOWN, false, EntryRead::kRead, DT_DIR, 0, 0},
      {"link", DT_UNKNOWN, false, EntryRead::kRead, DT_LNK, 0, 0},
      {"fifo", DT_UNKNOWN, false, EntryRead::kRead, DT_FIFO, 0, 0},
      // Gone before the look: vanished. Without a look, the listing's type.
      {"gone", DT_UNKNOWN, false, EntryRead::kVanished, 0, 0, 0},
      {"gone", DT_REG, true, EntryRead::kVanished, 0, 0, 0},
      {"gone", DT_REG, false, EntryRead::kRead, DT_REG, 0, 0},
      // Times asked: the examined type wins over a stale listing's.
      {"file", DT_REG, true, EntryRead::kRead, DT_REG, 5, 0},
      {"dir", DT_REG, true, EntryRead::kRead, DT_DIR, 0, 0},
      // "." and ".." are read like any entry; leaving them out is the walk's.
      {".", DT_DIR, true, EntryRead::kRead, DT_DIR, 0, 0},
      {"..", DT_UNKNOWN, false, EntryRead::kRead, DT_DIR, 0, 0},
      // A look that fails for another reason than ENOENT.
      {"file/below", DT_UNKNOWN, false, EntryRead::kFailed, 0, 0, ENOTDIR},
  };
  const int dir_fd = open(Path("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " d_type " + std::to_string(c.d_type) + " times " +
                 std::to_string(c.with_times));
    struct dirent e = {};
    e.d_type = c.d_type;
    std::strncpy(e.d_name, c.name, sizeof e.d_name - 1);
    FolderEntry out;
    errno = 0;
    const EntryRead result = platform::ReadFolderEntry(dir_fd, e, c.with_times, &out);
    EXPECT_EQ(c.result, result);
    if (result == EntryRead::kFailed) {
      EXPECT_EQ(c.err, errno);
    }
    if (result != EntryRead::kRead) continue;
    EXPECT_EQ(c.name, out.name);
    EXPECT_EQ(c.type, out.type);
    if (c.with_times) {
      if (c.type == DT_REG) {
        EXPECT_EQ(c.size, out.size);
      }
      if (c.name[0] != '.') {
        EXPECT_EQ(kTime, out.mtime);
      }
    } else {
      EXPECT_EQ(0, out.mtime);
      EXPECT_EQ(0u, out.size);
    }
  }
  close(dir_fd);
}

// A listing of the walk: every entry but "." and "..", typed; times only
// when asked. A link is listed, never entered; the root's link only when
// the options say so.
TEST_F(FolderWalkTest, ListingLeavesOutDotsAndEntersNoLink) {
  ASSERT_NO_FATAL_FAILURE(MakeTop());
  ASSERT_EQ(0, symlink("top", Path("top-link").c_str()));
  for (const bool with_times : {false, true}) {
    SCOPED_TRACE(with_times);
    FolderWalk walk({.follow_root_link = false, .with_times = with_times, .same_device = false});
    std::vector<FolderEntry> entries;
    ASSERT_EQ(FolderWalk::Listing::kListed, walk.EnterRoot(AT_FDCWD, Path("top").c_str(), &entries));
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    const struct {
      const char* name;
      unsigned char type;
      uint64_t size;
    } want[] = {{"dir", DT_DIR, 0}, {"fifo", DT_FIFO, 0}, {"file", DT_REG, 5}, {"link", DT_LNK, 0}};
    ASSERT_EQ(std::size(want), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(want[i].name, entries[i].name);
      EXPECT_EQ(want[i].type, entries[i].type);
      if (want[i].type == DT_REG || !with_times) {
        EXPECT_EQ(with_times ? want[i].size : 0, entries[i].size);  // others: st_size, as the file system has it
      }
      EXPECT_EQ(with_times ? kTime : 0, entries[i].mtime);
    }
    EXPECT_EQ(FolderWalk::Listing::kOpenFailed, walk.Enter("link", &entries));
    EXPECT_EQ(ENOTDIR, walk.error());  // O_DIRECTORY|O_NOFOLLOW of a link
    EXPECT_EQ(2u, walk.depth());       // entered all the same, and left
    EXPECT_EQ(0, walk.Leave());
    EXPECT_EQ(FolderWalk::Listing::kListed, walk.Enter("dir", &entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(0, walk.Leave());
    EXPECT_EQ(0, walk.Leave());
    EXPECT_EQ(0u, walk.depth());
  }
  FolderWalk refuse({.follow_root_link = false, .with_times = false, .same_device = false});
  std::vector<FolderEntry> entries;
  EXPECT_EQ(FolderWalk::Listing::kOpenFailed, refuse.EnterRoot(AT_FDCWD, Path("top-link").c_str(), &entries));
  FolderWalk follow({.follow_root_link = true, .with_times = false, .same_device = false});
  EXPECT_EQ(FolderWalk::Listing::kListed, follow.EnterRoot(AT_FDCWD, Path("top-link").c_str(), &entries));
  EXPECT_EQ(4u, entries.size());
}

// A chain deeper than the descriptor bound: at most kMaxOpen descriptors at
// the bottom, every closed parent reopened through ".." on the way up, all
// closed at the end. When a folder of the chain is moved away meanwhile,
// the Leave that meets a ".." which is another folder now says ESTALE; the
// folders above stay closed (EBADF), and nothing is entered below them.
TEST_F(FolderWalkTest, DeepChainReopensParentsAndSaysWhenOneMovedAway) {
  constexpr size_t kDepth = FolderWalk::kMaxOpen + 8;
  constexpr size_t kMoved = 5;  // the chain's folder at this depth moves away
  std::string rel = "chain";
  MakeDir(rel);
  std::string moved_rel;
  for (size_t i = 1; i <= kDepth; ++i) {
    rel += "/d";
    MakeDir(rel);
    if (i == kMoved) moved_rel = rel;
  }
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move);
    const size_t before = testsupport::OpenDescriptorCount(/*sockets=*/false);
    FolderWalk walk({.follow_root_link = false, .with_times = false, .same_device = true});
    std::vector<FolderEntry> entries;
    ASSERT_EQ(FolderWalk::Listing::kListed, walk.EnterRoot(AT_FDCWD, Path("chain").c_str(), &entries));
    for (size_t i = 1; i <= kDepth; ++i) {
      ASSERT_EQ(1u, entries.size());
      ASSERT_EQ(FolderWalk::Listing::kListed, walk.Enter("d", &entries)) << i;
    }
    EXPECT_TRUE(entries.empty());
    EXPECT_LE(testsupport::OpenDescriptorCount(/*sockets=*/false), before + FolderWalk::kMaxOpen + 1);
    if (move) {
      ASSERT_EQ(0, rename(Path(moved_rel).c_str(), Path("moved").c_str()));
    }
    // Leaving the folder at depth i (the root is depth 0).
    for (size_t i = kDepth + 1; i-- > 0;) {
      SCOPED_TRACE(i);
      int want = 0;
      if (move && i == kMoved) want = ESTALE;
      if (move && i > 0 && i < kMoved) want = EBADF;
      if (move && i == kMoved - 1) {
        EXPECT_EQ(-1, walk.fd());
        EXPECT_EQ(FolderWalk::Listing::kOpenFailed, walk.Enter("d", &entries));
        EXPECT_EQ(EBADF, walk.error());
        EXPECT_EQ(EBADF, walk.Leave());
      }
      EXPECT_EQ(want, walk.Leave());
    }
    EXPECT_EQ(0u, walk.depth());
    EXPECT_EQ(before, testsupport::OpenDescriptorCount(/*sockets=*/false));
    if (move) {
      ASSERT_EQ(0, rename(Path("moved").c_str(), Path(moved_rel).c_str()));
    }
  }
}

}  // namespace
