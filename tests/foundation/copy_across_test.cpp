// The one copy across file systems: the target gets the whole file with its
// mode and times, or nothing of the copy is left; its temporaries have one
// shape, which one test recognises, and only those an earlier run left are
// removed.
#include "foundation/copy_across.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "foundation/tmp_name_gen.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace {

class CopyAcrossTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(Path("to").c_str(), 0700));
    dir_.reset(open(Path("to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    if (DIR* d = opendir(Path("to").c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      closedir(d);
    }
    return out;
  }

  TmpNameGen names_;
  platform::UniqueFd dir_;
};

TEST_F(CopyAcrossTest, TheTargetGetsTheWholeFileOrNothingOfTheCopyIsLeft) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
  WriteFile("src", body);
  ASSERT_EQ(0, chmod(Path("src").c_str(), 0640));
  const struct timespec times[2] = {{1300000000, 5}, {1300000000, 5}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Path("src").c_str(), times, 0));
  ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0700));
  ASSERT_EQ(0, symlink(Path("src").c_str(), Path("link").c_str()));

  const struct {
    const char* name;
    const char* from;
    int refusal;  // the final step's answer
    int result;
  } cases[] = {
      {"placed", "src", 0, 0},
      {"final step refused", "src", EEXIST, EEXIST},
      {"a link is never followed", "link", 0, ELOOP},
      {"a folder is no file", "folder", 0, EINVAL},
      {"missing", "none", 0, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int started = 0;
    std::string made;
    const CopyAcrossSteps steps{names_, [&](const std::string& temp) { made = temp; }, [&] { ++started; }};
    std::string put_temp;
    const int rc = CopyAcross(Path(c.from).c_str(), dir_.get(), steps, [&](int dir, const char* temp) {
      put_temp = temp;
      // The temporary is whole and has the source's mode and times by now.
      struct stat st;
      EXPECT_EQ(0, fstatat(dir, temp, &st, AT_SYMLINK_NOFOLLOW));
      EXPECT_EQ(body.size(), static_cast<size_t>(st.st_size));
      EXPECT_EQ(0640u, st.st_mode & 07777);
      EXPECT_EQ(1300000000, st.st_mtim.tv_sec);
      EXPECT_EQ(5, st.st_mtim.tv_nsec);
      if (c.refusal != 0) return c.refusal;
      return renameat(dir, temp, dir, "target") == 0 ? 0 : errno;
    });
    EXPECT_EQ(c.result, rc);
    EXPECT_EQ(body, ReadFile("src"));  // the source is never changed
    if (c.result == 0) {
      EXPECT_TRUE(IsCopyTemporaryName(put_temp)) << put_temp;
      EXPECT_EQ(made, put_temp);
      EXPECT_EQ(1, started);
      EXPECT_EQ(body, ReadFile("to/target"));
      EXPECT_EQ(std::set<std::string>{"target"}, Names());
      ASSERT_EQ(0, unlink(Path("to/target").c_str()));
    } else {
      EXPECT_EQ(std::set<std::string>{}, Names());
    }
  }
}

TEST_F(CopyAcrossTest, OneShapeRecognised) {
  const std::string p = kCopyTemporaryPrefix;
  const struct {
    std::string name;
    bool temporary;
  } cases[] = {
      {CopyTemporaryName(names_), true},
      {p + "aZ09-_xy", true},
      {p + "aZ09-_x", false},     // too short
      {p + "aZ09-_xyz", false},   // too long
      {p + "aZ09-_x.", false},    // a character no name has
      {p + "aZ09/_xy", false},
      {p.substr(1) + "aZ09-_xy", false},  // not hidden
      {".zarqeloncopy-aZ09-_xy", false},  // other letters
      {".aZ09-_xy", false},               // a bare hidden name: the user's
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.temporary, IsCopyTemporaryName(c.name)) << c.name;
    EXPECT_EQ(c.temporary, IsCopyTemporaryPath("/any/folder/" + c.name)) << c.name;
  }
  EXPECT_FALSE(IsCopyTemporaryPath("/" + p + "aZ09-_xy/inside"));
}

TEST_F(CopyAcrossTest, OnlyTemporariesOfAnEarlierRunAreRemoved) {
  const std::string stale = CopyTemporaryName(names_);
  const std::string user = ".aZ09-_xy";
  const std::string folder = CopyTemporaryName(names_);
  WriteFile("to/" + stale, "half a copy");
  WriteFile("to/" + user, "the user's");
  ASSERT_EQ(0, mkdirat(dir_.get(), folder.c_str(), 0700));
  struct stat st;
  ASSERT_EQ(0, lstat(Path("to/" + stale).c_str(), &st));
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;

  // A start before the temporary was made: it may be a copy of this run.
  EXPECT_FALSE(RemoveStaleCopyTemporary(dir_.get(), stale.c_str(), changed));
  // A later start: a leftover.
  for (const std::string& n : {user, folder}) EXPECT_FALSE(RemoveStaleCopyTemporary(dir_.get(), n.c_str(), changed + 1));
  EXPECT_TRUE(RemoveStaleCopyTemporary(AT_FDCWD, Path("to/" + stale).c_str(), changed + 1));
  EXPECT_EQ((std::set<std::string>{user, folder}), Names());
}

}  // namespace
