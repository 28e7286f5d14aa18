// Examination and listing: FSStat, IsFileExist, FSReadDir, isFileLocked,
// volume and sync-folder checks, over real fixtures of every entry type.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/file_op.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The mtime every fixture entry is given, so stat and listing results can be checked against one
// known value.
constexpr time_t kTime = 1234567890;

class FileOpStatTest : public testsupport::TempDirTest {
 protected:
  void MakeDir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(0, mkdir(Path(rel).c_str(), mode)) << rel;
    // mkdir's mode is cut by the umask; the chmod sets the exact bits the permission tests rely
    // on.
    ASSERT_EQ(0, chmod(Path(rel).c_str(), mode)) << rel;  // past the umask
  }
  void MakeSocket(const std::string& rel) {
    // Binding a Unix socket to a path puts a socket entry on disk; closing the descriptor leaves
    // the entry in place.
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string p = Path(rel);
    // sun_path has fixed room; a longer temp path could not be bound, so the test stops here.
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    close(sock);
  }
  void SetMtime(const std::string& rel, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    // AT_SYMLINK_NOFOLLOW sets the link's own time rather than its target's.
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW)) << rel;
  }
  // One entry of every type under `folder`, each with mtime kTime.
  void MakeEveryType(const std::string& folder) {
    // An empty folder name puts the entries at the top of the temp folder.
    std::string f = folder.empty() ? "" : folder + "/";
    WriteFile(f + "file", "12345");
    MakeDir(f + "dir");
    // A relative target, so "link" points to "file" beside it.
    ASSERT_EQ(0, symlink("file", Path(f + "link").c_str()));
    ASSERT_EQ(0, mkfifo(Path(f + "fifo").c_str(), 0644));
    MakeSocket(f + "sock");
    // A name of raw bytes, to check that names are kept as bytes.
    WriteFile(f + "\xff\xfe", "abc");
    for (const char* n : {"file", "dir", "link", "fifo", "sock", "\xff\xfe"}) SetMtime(f + n, kTime);
  }
};

// Worked sizes: "file" holds "12345", so its size is 5. "link" reports FT_SLINK with size 0
// because only its own entry is read.
TEST_F(FileOpStatTest, StatClassifiesEveryEntryTypeWithOneLstat) {
  MakeEveryType("");
  struct Case {
    std::string path;
    bool exists;
    FILE_TYPE type;
    uint64_t size;
  } cases[] = {
      {Path("file"), true, FT_FILE, 5},
      {Path("dir"), true, FT_DIR, 0},
      {Path("link"), true, FT_SLINK, 0},  // the link itself, not "file"
      {Path("fifo"), true, FT_FIFO, 0},
      {Path("sock"), true, FT_SOCK, 0},
      {Path("\xff\xfe"), true, FT_FILE, 3},
      {"/dev/null", true, FT_ERR, 0},
      {Path("missing"), false, FT_ERR, 0},
      {Path("file/below"), false, FT_ERR, 0},  // ENOTDIR: missing as well
  };
  // Each case runs both without and with the case check; the answers must not differ.
  for (bool case_check : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (case_check ? " with case check" : ""));
      FILE_INFO info;
      // The name is set before the call; FSStat must leave it alone and fill only path, type, size
      // and mtime.
      info.name = "kept";
      CaptureStderr();
      ASSERT_EQ(0, FSStat(c.path.c_str(), info, case_check));
      // A missing path, or one below a regular file, returns 0 with isExist false and prints
      // nothing.
      EXPECT_EQ("", GetCapturedStderr());  // a missing path is not an error
      EXPECT_EQ(c.exists, info.isExist);
      EXPECT_EQ(c.exists, IsFileExist(c.path.c_str(), case_check));
      EXPECT_STREQ("kept", info.name.c_str_utf8());
      if (!c.exists) continue;
      EXPECT_STREQ(c.path.c_str(), info.path.c_str_utf8());
      EXPECT_EQ(c.type, info.type);
      EXPECT_EQ(c.size, info.size);
      // The test cannot set the time of /dev/null, so its mtime is not checked.
      if (c.path != "/dev/null") {
        EXPECT_EQ(static_cast<uint32_t>(kTime), info.mtime);
      }
    }
  }
  // The empty path never exists.
  EXPECT_FALSE(IsFileExist("", false));
}

TEST_F(FileOpStatTest, CaseCheckOnCaseSensitiveFileSystemNeedsExactName) {
  WriteFile("Foo", "");
  EXPECT_TRUE(IsFileExist(Path("Foo").c_str(), true));
  // With the case check only the name as written on disk counts, so "foo" does not find "Foo".
  EXPECT_FALSE(IsFileExist(Path("foo").c_str(), true));
  // A trailing "/" on an existing folder does not stop the case check from finding it.
  EXPECT_TRUE(IsFileExist((Path("") + "/").c_str(), true));
}

// The Windows text answered "missing" (0) for any path the existence test
// could not read; a worker would take an unreadable file for a deleted one.
TEST_F(FileOpStatTest, UnreadablePathIsAnErrorNotMissing) {
  MakeDir("locked", 0700);  // root's, closed to everyone else
  WriteFile("locked/f", "x");
  // Makes the temp folder searchable by others, so in the child only the 0700 folder stands
  // between it and the file.
  ASSERT_EQ(0, chmod(Path().c_str(), 0755));
  std::string path = Path("locked/f");
  // Each failed expectation in the child sets its own bit in the returned value, and 0 means all
  // held. Error code 13 is EACCES, permission denied.
  int r = testsupport::RunInChild(
      [&] {
        int bad = 0;
        FILE_INFO info;
        CaptureStderr();
        if (FSStat(path.c_str(), info, false) != -1) bad |= 1;
        std::string log = GetCapturedStderr();
        if (log.find("FSStat: Failed on " + path + ". Error code 13") == std::string::npos) bad |= 2;
        CaptureStderr();
        if (IsFileExist(path.c_str(), true)) bad |= 4;
        if (GetCapturedStderr().find("FindFirstFile: 13") == std::string::npos) bad |= 8;
        return bad;
      },
      true);
  EXPECT_EQ(0, r);
}

TEST_F(FileOpStatTest, ReadDirGivesEveryEntryWithItsOwnType) {
  MakeDir("list");
  MakeEveryType("list");
  struct Want {
    FILE_TYPE type;
    uint64_t size;
  };
  const std::map<std::string, Want> want = {
      {".", {FT_DIR, 0}},     {"..", {FT_DIR, 0}},    {"file", {FT_FILE, 5}},
      {"dir", {FT_DIR, 0}},   {"link", {FT_SLINK, 0}}, {"fifo", {FT_FIFO, 0}},
      {"sock", {FT_SOCK, 0}}, {"\xff\xfe", {FT_FILE, 3}},
  };
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    DIR_HANDLE dh;
    // Flag 0 gives names and types only, with size and mtime 0; flag 1 fills in size and mtime as
    // well.
    ASSERT_EQ(0, FSOpenDir(Path("list").c_str(), flag, dh));
    std::map<std::string, DIR_ENTRY> got;
    DIR_ENTRY e;
    int r;
    while ((r = FSReadDir(dh, e)) == 1) {
      // Raw bytes, also when they are not UTF-8.
      std::string name(e.name.c_str_utf8(), e.name.length());
      got[name] = e;
    }
    EXPECT_EQ(0, r);
    ASSERT_EQ(want.size(), got.size());
    for (const auto& [name, w] : want) {
      SCOPED_TRACE(name);
      ASSERT_EQ(1u, got.count(name));
      const DIR_ENTRY& g = got[name];
      EXPECT_EQ(w.type, g.type);
      EXPECT_EQ(flag ? w.size : 0, g.size);
      if (flag == 0) {
        EXPECT_EQ(0u, g.mtime);
      } else if (name != "." && name != "..") {
        EXPECT_EQ(static_cast<uint32_t>(kTime), g.mtime);
      }
    }
    EXPECT_EQ(0, FSCloseDir(dh));
    // FSReadDir on a closed handle returns -1.
    EXPECT_EQ(-1, FSReadDir(dh, e));  // closed: the path is gone
  }
}

TEST_F(FileOpStatTest, ReadDirOfEmptyAndMissingFolders) {
  MakeDir("empty");
  DIR_HANDLE dh;
  FSOpenDir(Path("empty").c_str(), 1, dh);
  DIR_ENTRY e;
  std::map<std::string, int> seen;
  // An empty folder yields "." and ".." in either order, then 0, and 0 again on every later call.
  ASSERT_EQ(1, FSReadDir(dh, e));
  seen[e.name.c_str_utf8()]++;
  ASSERT_EQ(1, FSReadDir(dh, e));
  seen[e.name.c_str_utf8()]++;
  EXPECT_EQ((std::map<std::string, int>{{".", 1}, {"..", 1}}), seen);
  EXPECT_EQ(0, FSReadDir(dh, e));
  EXPECT_EQ(0, FSReadDir(dh, e));

  // After opening a missing path or the empty path, reads on the same handle return -1, even
  // though that handle listed a folder before.
  FSOpenDir(Path("missing").c_str(), 0, dh);  // reuses the handle
  EXPECT_EQ(-1, FSReadDir(dh, e));
  FSOpenDir("", 0, dh);
  EXPECT_EQ(-1, FSReadDir(dh, e));
}

struct Visits {
  std::vector<std::string> paths;
  std::string stop_at;
};

// Records every path it is given, and returns 1, asking the walk to stop, once it reaches stop_at.
int Visit(const ustring& path, void* priv) {
  auto* v = static_cast<Visits*>(priv);
  v->paths.push_back(path.c_str_utf8());
  return v->paths.back() == v->stop_at ? 1 : 0;
}

TEST_F(FileOpStatTest, TraverseVisitsEverythingBelowWithoutFollowingLinks) {
  MakeDir("top");
  MakeDir("top/sub");
  WriteFile("top/sub/f", "");
  WriteFile("top/g", "");
  MakeDir("elsewhere");
  WriteFile("elsewhere/hidden", "");
  // A link inside "top" to a folder outside it; "elsewhere/hidden" must not be visited through it.
  ASSERT_EQ(0, symlink(Path("elsewhere").c_str(), Path("top/link").c_str()));
  Visits v;
  EXPECT_EQ(0, TraverseDir(Path("top").c_str(), &Visit, &v));
  // Sorted, because the visiting order is not checked.
  std::sort(v.paths.begin(), v.paths.end());
  EXPECT_EQ((std::vector<std::string>{Path("top"), Path("top/g"), Path("top/link"), Path("top/sub"),
                                      Path("top/sub/f")}),
            v.paths);

  Visits stop;
  stop.stop_at = Path("top");
  // The walk visits "top" itself first; stopping there makes TraverseDir return -2 after that
  // single visit.
  EXPECT_EQ(-2, TraverseDir(Path("top").c_str(), &Visit, &stop));
  EXPECT_EQ(1u, stop.paths.size());
  Visits file;
  // Given a regular file, TraverseDir calls the visitor once for it and returns 0.
  EXPECT_EQ(0, TraverseDir(Path("top/g").c_str(), &Visit, &file));  // not a folder: visited alone
  EXPECT_EQ(1u, file.paths.size());
}

// A FIFO that anything opened would block the thread until a writer comes:
// none of the layer's functions may open one.
TEST_F(FileOpStatTest, NothingBlocksOnFifo) {
  MakeDir("d");
  ASSERT_EQ(0, mkfifo(Path("d/fifo").c_str(), 0666));
  std::string dir = Path("d"), fifo = Path("d/fifo"), copy = Path("copy");
  // Runs in a child under a time limit, so a blocked open ends as kTimedOut instead of hanging the
  // suite; each nonzero return names the step that failed.
  int r = testsupport::RunInChild(
      [&] {
        FILE_INFO info;
        if (FSStat(fifo.c_str(), info, true) != 0 || info.type != FT_FIFO) return 1;
        DIR_HANDLE dh;
        FSOpenDir(dir.c_str(), 1, dh);
        DIR_ENTRY e;
        // Reads the listing, which holds the FIFO, to its end.
        while (FSReadDir(dh, e) == 1) {
        }
        for (uint32_t mask : {GENERIC_READ, GENERIC_WRITE | DELETE, GENERIC_READ | GENERIC_WRITE | DELETE}) {
          if (isFileLocked(fifo.c_str(), mask)) return 2;
        }
        // Copying from or onto a FIFO fails with -1 rather than opening it.
        if (FSCopy(fifo.c_str(), copy.c_str(), false) != -1) return 3;
        if (FSCopy(copy.c_str(), fifo.c_str(), false) != -1) return 4;
        if (FSRemove(fifo.c_str(), false) != -1) return 5;
        // Removing the FIFO alone fails with -1, yet removing its folder, with the FIFO still
        // inside, returns 0.
        if (FSRemove(dir.c_str(), false) != 0) return 6;
        return 0;
      },
      false, 20);
  EXPECT_EQ(0, r) << "timed out: " << (r == testsupport::kTimedOut);
}

class FileLockTest : public FileOpStatTest {};

TEST_F(FileLockTest, OnlyRegularFilesAndFoldersAreProbed) {
  MakeEveryType("");
  // Missing paths, links, FIFOs, sockets and devices are never reported as locked, for any of the
  // masks.
  for (const std::string& p : {Path("missing"), Path("link"), Path("fifo"), Path("sock"), std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    for (uint32_t mask : {GENERIC_READ, GENERIC_WRITE | DELETE, GENERIC_READ | GENERIC_WRITE | DELETE}) {
      EXPECT_FALSE(isFileLocked(p.c_str(), mask));
    }
  }
  // A regular file and a folder that nobody holds are not locked.
  EXPECT_FALSE(isFileLocked(Path("file").c_str(), 0xC0010000u));
  EXPECT_FALSE(isFileLocked(Path("dir").c_str(), 0xC0010000u));
}

// A record lock held through a second descriptor is the lock violation.
TEST_F(FileLockTest, ConflictingRecordLockIsALock) {
  WriteFile("f", "data");
  int holder = open(Path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct Case {
    short held;
    uint32_t mask;
    bool locked;
  } cases[] = {
      {F_WRLCK, GENERIC_READ, true},
      {F_WRLCK, GENERIC_READ | GENERIC_WRITE | DELETE, true},
      {F_RDLCK, GENERIC_READ, false},
      {F_RDLCK, GENERIC_READ | GENERIC_WRITE | DELETE, true},
      {F_UNLCK, GENERIC_READ | GENERIC_WRITE | DELETE, false},
  };
  // A read lock stops only probes that also ask to write or delete; a write lock stops a read
  // probe too.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " mask " << std::hex << c.mask);
    struct flock fl = {};
    fl.l_type = c.held;
    fl.l_whence = SEEK_SET;
    // F_OFD_SETLK locks through the holder's own open file description, so the probe's separate
    // open of the same file meets the lock even within this process. Each case replaces the
    // previous lock, and F_UNLCK drops it.
    ASSERT_EQ(0, fcntl(holder, F_OFD_SETLK, &fl));
    EXPECT_EQ(c.locked, isFileLocked(Path("f").c_str(), c.mask));
  }
  close(holder);
}

TEST_F(FileLockTest, PermissionDeniedIsALockForTheAccessAsked) {
  // Opens the temp folder to others, so in the child only the modes set below decide access.
  ASSERT_EQ(0, chmod(Path().c_str(), 0755));
  MakeDir("closed", 0755);  // not writable for others: no delete inside
  MakeDir("open", 0777);
  struct Case {
    std::string path;
    mode_t mode;
    uint32_t mask;
    bool locked;
  } cases[] = {
      {"closed/private", 0600, GENERIC_READ, true},
      {"closed/readable", 0644, GENERIC_READ, false},
      {"closed/readable", 0644, GENERIC_WRITE | DELETE, true},
      {"closed/writable", 0666, GENERIC_WRITE | DELETE, true},  // the folder refuses the delete
      {"open/writable", 0666, GENERIC_READ | GENERIC_WRITE | DELETE, false},
      {"open/readable", 0644, GENERIC_WRITE, true},
      {"closed", 0755, GENERIC_READ, false},
      {"closed", 0755, GENERIC_WRITE, true},
      // Below a folder that may not be searched: out of reach for anything.
      {"shut/inside", 0666, GENERIC_READ, true},
      {"shut/inside", 0666, GENERIC_READ | GENERIC_WRITE | DELETE, true},
      {"shut", 0, GENERIC_READ, true},
  };
  // "shut" is 0777 while the cases are set up, so "shut/inside" is made before the later "shut"
  // case closes the folder to mode 0. The order of the cases list matters here.
  MakeDir("shut", 0777);
  for (const Case& c : cases) {
    struct stat st;
    // Entries not yet there are made as files; "closed", "open" and "shut" already exist as
    // folders.
    if (lstat(Path(c.path).c_str(), &st) != 0) WriteFile(c.path, "x");
    ASSERT_EQ(0, chmod(Path(c.path).c_str(), c.mode));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " mask " << std::hex << c.mask);
    std::string p = Path(c.path);
    uint32_t mask = c.mask;
    // Probed in a child, which returns 1 when the path reads as locked.
    EXPECT_EQ(c.locked ? 1 : 0, testsupport::RunInChild([&] { return isFileLocked(p.c_str(), mask) ? 1 : 0; }, true));
  }
  // Nor can a file be made there: a path not there yet is out of reach too.
  const std::string unmade = Path("shut/unmade");
  EXPECT_EQ(1, testsupport::RunInChild(
                   [&] { return isFileLocked(unmade.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE) ? 1 : 0; }, true));
}

TEST_F(FileOpStatTest, VolumeChecksOnANonFatFileSystem) {
  CaptureStderr();
  // The temp folder is on a non-FAT file system: IsMSDOS is false, and FSInit returns 0, leaves
  // is_fat false and logs nothing.
  EXPECT_FALSE(IsMSDOS(Path().c_str()));
  EXPECT_EQ(0, FSInit(Path().c_str()));
  EXPECT_FALSE(is_fat);
  EXPECT_EQ("", GetCapturedStderr());

  CaptureStderr();
  EXPECT_FALSE(IsMSDOS(Path("missing").c_str()));
  // A missing path makes FSInit fail with -1 and log error code 2, ENOENT.
  EXPECT_EQ(-1, FSInit(Path("missing").c_str()));
  std::string log = GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("[ERROR] file-op-win(")) << log;
  EXPECT_NE(std::string::npos, log.find("): GetVolumeInformation: Error code 2\n")) << log;
}

TEST_F(FileOpStatTest, FatTimesCompareWithinTwoSeconds) {
  EXPECT_TRUE(FSTimeEqual(100, 100));
  EXPECT_FALSE(FSTimeEqual(100, 101));
  // is_fat is a global the layer reads. With it set, times one second apart compare equal but two
  // apart do not. It is reset so later tests see the non-FAT rule.
  is_fat = true;
  EXPECT_TRUE(FSTimeEqual(100, 101));
  EXPECT_TRUE(FSTimeEqual(101, 100));
  EXPECT_FALSE(FSTimeEqual(100, 102));
  is_fat = false;
}

TEST_F(FileOpStatTest, SyncFolderMustBeARealFolder) {
  MakeEveryType("");
  struct Case {
    std::string path;
    bool valid;
    const char* log;
  } cases[] = {
      {Path("dir"), true, ""},
      {Path("file"), false, "[ERROR] policy(%): cannot accept File Attributes = 33188"},
      {Path("link"), false, "[ERROR] policy(%): cannot accept DEVICE REPARSE.\n"},
      {"/dev/null", false, "[ERROR] policy(%): cannot accept DEVICE ATTRIBE.\n"},
      {Path("missing"), false, "[ERROR] policy(%): get file attributes fail, error code [2]\n"},
  };
  // Pins the file's mode so the logged attribute value is fixed: S_IFREG | 0644 is octal 0100644,
  // decimal 33188.
  ASSERT_EQ(0, chmod(Path("file").c_str(), 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CaptureStderr();
    // Only a real folder is accepted; a file, a link, a device or a missing path is refused, each
    // with its own ERROR line.
    EXPECT_EQ(c.valid, IsValidSyncFolder(c.path.c_str()));
    std::string log = GetCapturedStderr();
    std::string want = c.log;
    if (want.empty()) {
      EXPECT_EQ("", log);
      continue;
    }
    // The line number stands where "%" is.
    size_t pct = want.find('%');
    EXPECT_NE(std::string::npos, log.find(want.substr(0, pct))) << log;
    EXPECT_NE(std::string::npos, log.find(want.substr(pct + 1))) << log;
  }
}

TEST_F(FileOpStatTest, RealPathLosesTrailingSlashes) {
  MakeDir("d");
  // FSGetRealPath writes its result back into p, with the three trailing slashes dropped.
  ustring p = (Path("d") + "///").c_str();
  ASSERT_EQ(0, FSGetRealPath(p));
  EXPECT_STREQ(Path("d").c_str(), p.c_str_utf8());
  ustring missing = Path("missing").c_str();
  CaptureStderr();
  // A missing path fails with -1 and a logged error naming it.
  EXPECT_EQ(-1, FSGetRealPath(missing));
  EXPECT_NE(std::string::npos, GetCapturedStderr().find("Cannot Get Short Path name for [" + Path("missing") + "]."));
  ustring root = "/";
  CaptureStderr();
  // "/" is refused as well, returning -1 with an "Unexpected error" line.
  EXPECT_EQ(-1, FSGetRealPath(root));
  EXPECT_NE(std::string::npos, GetCapturedStderr().find("Unexpected error, Null path is resolved. path = [/]"));
}

}  // namespace
