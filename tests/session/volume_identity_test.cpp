// A kept mount point whose volume is not mounted at it is found moved only
// when that very volume is mounted over the very folder it covered, now at
// another path of the session folder (a folder above it renamed), with the
// volume's records found there; any other volume, or the same volume over
// another folder, leaves it away. Another volume mounted where the kept one
// was is told from it, and the kept one is given up. The cases with mounts
// run in a user and mount namespace of their own (a child process), with
// tmpfs volumes in a session folder whose name mountinfo escapes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "event_db_fixture.h"
#include "session/event.h"
#include "session/mount_points.h"
#include "session/volume_identity.h"
#include "support/temp_dir.h"
#include "support/user_namespace_child.h"

namespace event_db_test {
namespace {

constexpr char kChildVariable[] = "VOLUME_IDENTITY_CHILD";

// A pulled server change of the file `path`.
Event ServerChange(const char* path, uint64_t sync_id) {
  Event ev;
  ev.m_type = Event::EV_CREATE;
  ev.m_mode = Event::F_SERVER;
  ev.m_path = path;
  ev.m_sync_id = sync_id;
  ev.m_max_id = sync_id;
  ev.m_data_hash = "hash";
  return ev;
}

class VolumeIdentity : public EventDBTest {
 protected:
  void SetUp() override {
    if (testsupport::InChildRun(kChildVariable)) EventDBTest::SetUp();
  }
  void TearDown() override {
    if (!testsupport::InChildRun(kChildVariable)) return;
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) (void)umount2(it->c_str(), MNT_DETACH);
    EventDBTest::TearDown();
  }

  // Outside the child: runs the case again in a namespace of its own (or
  // skips where such a namespace is not allowed); the case goes on only in
  // the child (InChildRun).
  void RunInNamespace() {
    if (testsupport::InChildRun(kChildVariable)) return;
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
  }

  void Mkdir(const std::string& rel) { ASSERT_EQ(0, mkdir(Path(rel).c_str(), 0755)) << rel; }
  // A tmpfs of its own mounted straight at the test folder's `rel` (an
  // existing folder).
  void MountHere(const std::string& rel) {
    ASSERT_EQ(0, mount("tmpfs", Path(rel).c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
    mounts_.push_back(Path(rel));
  }
  // A file of `content` at the test folder's `rel` and its record, as the
  // disk has it.
  void RecordedFile(const std::string& rel, const std::string& session_path, const std::string& content) {
    WriteFile(rel, content);
    struct stat st;
    ASSERT_EQ(0, stat(Path(rel).c_str(), &st));
    DBFileInfo e = FileRecord(session_path);
    e.fileSize = static_cast<uint64_t>(st.st_size);
    e.fileModTime = static_cast<uint32_t>(st.st_mtime);
    Write(e);
  }
  uint64_t DevOf(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(0, stat(Path(rel).c_str(), &st));
    return st.st_dev;
  }
  // A tmpfs of its own at the test folder's `rel`.
  void Volume(const std::string& rel) {
    Mkdir(rel);
    ASSERT_EQ(0, mount("tmpfs", Path(rel).c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
    mounts_.push_back(Path(rel));
  }
  void Bind(const std::string& from, const std::string& to) {
    ASSERT_EQ(0, mount(Path(from).c_str(), Path(to).c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    mounts_.push_back(Path(to));
  }
  // Volume "one" bound at the session's /am/usb, both folders recorded,
  // and its a.txt recorded as the disk has it.
  void VolumeAtAmUsb() {
    const std::string sync = kSync;
    Volume("one");
    for (const char* d : {"", "/am", "/am/usb"}) Mkdir(sync + d);
    Bind("one", sync + "/am/usb");
    Write(FolderRecord("/am"));
    Write(FolderRecord("/am/usb"));
    RecordedFile("one/a.txt", "/am/usb/a.txt", "on the volume");
  }
  void Unmount(const std::string& rel) { ASSERT_EQ(0, umount2(Path(rel).c_str(), MNT_DETACH)) << strerror(errno); }
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(0, rename(Path(from).c_str(), Path(to).c_str())) << strerror(errno);
  }
  // The state KeptNow gives the one kept mount point: "away", "mounted" or
  // "moved to <path>".
  std::string State() {
    std::vector<mount_points::Kept> kept;
    EXPECT_EQ(0, mount_points::KeptNow(db, Path(kSync).c_str(), kept));
    if (kept.size() != 1) return "kept " + std::to_string(kept.size());
    if (!kept[0].moved_to.empty()) return std::string("moved to ") + kept[0].moved_to.c_str_utf8();
    return kept[0].away ? "away" : "mounted";
  }
  // The records of /am and /am/usb, /am/usb kept with the volume there now
  // (`keep`: else as an older build kept it).
  void Kept(bool keep) {
    Write(FolderRecord("/am"));
    Write(FolderRecord("/am/usb"));
    ASSERT_EQ(0, db.addMountPoint("/am/usb"));
    if (keep) volume_identity::Keep(db, Path(kSync).c_str(), "/am/usb");
  }

  static constexpr char kSync[] = "sync folder";
  std::vector<std::string> mounts_;
};

TEST_F(VolumeIdentity, OnlyTheVolumeOverItsOwnFolderElsewhereIsMoved) {
  RunInNamespace();
  if (!testsupport::InChildRun(kChildVariable)) return;
  Open();
  const std::string sync = kSync;
  Volume("one");
  Volume("two");
  for (const char* d : {"", "/am", "/am/usb", "/cm", "/cm/usb"}) Mkdir(sync + d);
  Bind("one", sync + "/am/usb");
  Kept(true);
  EXPECT_EQ("mounted", State());

  enum Act { kRename, kBind, kUnmount };
  struct Step {
    const char* name;
    Act act;
    const char* from;  // below the session folder, or a volume's folder ("one")
    const char* to;
    const char* state;
  };
  const Step steps[] = {
      // The folder above renamed: the mount goes along.
      {"renamed", kRename, "/am", "/bm", "moved to /bm/usb"},
      {"renamed back", kRename, "/bm", "/am", "mounted"},
      // The same volume bound over another folder, and unmounted here.
      {"bound elsewhere too", kBind, "one", "/cm/usb", "mounted"},
      {"unmounted here", kUnmount, "/am/usb", "", "away"},
      // The bare folder left behind moves: the volume is not over it.
      {"bare folder renamed", kRename, "/am", "/bm", "away"},
      {"bare folder back", kRename, "/bm", "/am", "away"},
      // Another volume over the kept folder is mounted (its files are that
      // folder's content); not noted yet, its rename is no move of the
      // volume kept.
      {"another volume", kBind, "two", "/am/usb", "mounted"},
      {"another volume renamed", kRename, "/am", "/bm", "away"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    switch (s.act) {
      case kRename:
        Rename(sync + s.from, sync + s.to);
        break;
      case kBind:
        Bind(s.from, sync + s.to);
        break;
      case kUnmount:
        Unmount(sync + s.from);
        break;
    }
    EXPECT_EQ(s.state, State());
  }
  // Met as another volume once mounted, the other volume is the one kept:
  // its rename is a move.
  Rename(sync + "/bm", sync + "/am");
  std::vector<mount_points::Kept> kept;
  ASSERT_EQ(0, mount_points::KeptNow(db, Path(kSync).c_str(), kept));
  volume_identity::MeetAnother(db, Path(kSync).c_str(), kept, "/");
  Rename(sync + "/am", sync + "/bm");
  EXPECT_EQ("moved to /bm/usb", State());

  // A mount point kept by an older build (no volume with it) stays away.
  Rename(sync + "/bm", sync + "/am");
  ASSERT_EQ(0, db.rmEventInfo("/am"));
  Kept(false);
  Rename(sync + "/am", sync + "/bm");
  EXPECT_EQ("away", State());
}

// A volume moved along with its folder is taken as moved only while its
// records are found at the new place: a sampled file changed there (its
// size, or its time) leaves it away, put back it is moved.
TEST_F(VolumeIdentity, AMovedVolumeIsFoundByItsRecordsAtTheNewPlace) {
  RunInNamespace();
  if (!testsupport::InChildRun(kChildVariable)) return;
  Open();
  const std::string sync = kSync;
  ASSERT_NO_FATAL_FAILURE(VolumeAtAmUsb());
  ASSERT_NO_FATAL_FAILURE(RecordedFile("one/b.txt", "/am/usb/b.txt", "also on the volume"));
  ASSERT_EQ(0, db.addMountPoint("/am/usb"));
  volume_identity::Keep(db, Path(kSync).c_str(), "/am/usb");
  Rename(sync + "/am", sync + "/bm");
  ASSERT_EQ("moved to /bm/usb", State());

  struct stat st;
  ASSERT_EQ(0, stat(Path("one/a.txt").c_str(), &st));
  const struct timeval kept_time[2] = {{st.st_atime, 0}, {st.st_mtime, 0}};
  const struct timeval other_time[2] = {{st.st_atime, 0}, {st.st_mtime - 10, 0}};
  WriteFile("one/a.txt", "on the volumE");  // the same size
  ASSERT_EQ(0, utimes(Path("one/a.txt").c_str(), other_time));
  EXPECT_EQ("away", State()) << "another time";
  WriteFile("one/a.txt", "on the volume, longer");
  ASSERT_EQ(0, utimes(Path("one/a.txt").c_str(), kept_time));
  EXPECT_EQ("away", State()) << "another size";
  WriteFile("one/a.txt", "on the volume");
  ASSERT_EQ(0, utimes(Path("one/a.txt").c_str(), kept_time));
  EXPECT_EQ("moved to /bm/usb", State());
}

// The database to forget /am/usb in, once, at the next read of the mount
// table (ForgetThenReadMountTable).
FileEventDB* forget_at_table_read = nullptr;

bool ForgetThenReadMountTable(std::string& out) {
  if (FileEventDB* db = std::exchange(forget_at_table_read, nullptr); db != nullptr) {
    EXPECT_EQ(0, db->forgetMountPoint("/am/usb"));
  }
  return volume_identity::ReadMountTable(out);
}

// The remove of a moved volume's old path (a rescan at the start, on a
// worker's thread) forgets the kept mount point, and the bare folder's
// marks below it, while a look judges it: between its read of the kept
// volumes and its sample (here at the read of the mount table, which falls
// between the two). The bare folder's file, unmarked by then, is sampled as
// the volume's and is not at the new place; the mount point, no longer
// kept, is neither away nor moved.
TEST_F(VolumeIdentity, AMovedVolumeForgottenWhileItIsJudgedIsNoLongerKept) {
  RunInNamespace();
  if (!testsupport::InChildRun(kChildVariable)) return;
  Open();
  const std::string sync = kSync;
  ASSERT_NO_FATAL_FAILURE(VolumeAtAmUsb());
  Write(FileRecord("/am/usb/bare.txt"));
  ASSERT_EQ(0, db.addMountPoint("/am/usb"));
  ASSERT_EQ(0, db.setSide("/am/usb/bare.txt", FileEventDB::Side::kBare));
  volume_identity::Keep(db, Path(kSync).c_str(), "/am/usb");
  Rename(sync + "/am", sync + "/bm");
  ASSERT_EQ("moved to /bm/usb", State()) << "the bare folder's file is not the volume's";

  forget_at_table_read = &db;
  volume_identity::SetMountTableReaderForTest(&ForgetThenReadMountTable);
  const std::string state = State();
  volume_identity::SetMountTableReaderForTest(nullptr);
  ASSERT_EQ(nullptr, forget_at_table_read) << "the mount table was not read";
  EXPECT_EQ("kept 0", state);
  EXPECT_EQ("", Paths("mount_point_table"));
}

// Two volumes of the same kind, one after the other with the same device
// number and root inode, the second holding the first's files with their
// sizes and times: only the id each gives of its own tells them. The
// second, mounted at the renamed place of the first's mount point, is not
// the first moved; mounted at the kept place itself, it is met as another:
// the kept one's records go (its objects stay on the server), its mount
// point's record is kept for them, what was held for it goes, and the
// mount point is kept for the one there now. The bare folder's record and
// what waits for it stay. Met once, the one there is the one kept.
TEST_F(VolumeIdentity, AnotherVolumeOfTheSameKindIsNotTheKeptOne) {
  RunInNamespace();
  if (!testsupport::InChildRun(kChildVariable)) return;
  Open();
  const std::string sync = kSync;
  for (const char* d : {"", "/am", "/am/usb"}) Mkdir(sync + d);
  MountHere(sync + "/am/usb");
  const auto files = [&](const std::string& at) {
    Mkdir(at + "/d");
    WriteFile(at + "/a.txt", "a volume's a.txt");
    WriteFile(at + "/d/c.txt", "deeper on a volume");
    const struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* f : {"/a.txt", "/d/c.txt"}) ASSERT_EQ(0, utimes(Path(at + f).c_str(), times));
  };
  ASSERT_NO_FATAL_FAILURE(files(sync + "/am/usb"));
  Write(FolderRecord("/am"));
  Write(FolderRecord("/am/usb"));
  Write(FolderRecord("/am/usb/d"));
  for (const char* f : {"/am/usb/a.txt", "/am/usb/d/c.txt"}) {
    DBFileInfo e = FileRecord(f);
    e.fileSize = std::string(f) == "/am/usb/a.txt" ? 16 : 18;
    e.fileModTime = 1600000000;
    Write(e);
  }
  Write(FileRecord("/am/usb/bare.txt"));
  ASSERT_EQ(0, db.addMountPoint("/am/usb"));
  ASSERT_EQ(0, db.setSide("/am/usb/bare.txt", FileEventDB::Side::kBare));
  volume_identity::Keep(db, Path(kSync).c_str(), "/am/usb");
  ASSERT_EQ(0, db.holdServerChange(ServerChange("/am/usb/a.txt", 5), "/am/usb"));
  ASSERT_EQ(0, db.holdServerChange(ServerChange("/am/usb/bare.txt", 6), "/am/usb", FileEventDB::Side::kBare));

  // The first goes whole, the folder above is renamed, and the second
  // comes at the new place. The kernel hands the first's device number to
  // the next mount, which under parallel runs may be another test's: the
  // kept volume is given the second's number (and root inode) here.
  Unmount(sync + "/am/usb");
  mounts_.pop_back();
  Rename(sync + "/am", sync + "/bm");
  MountHere(sync + "/bm/usb");
  ASSERT_NO_FATAL_FAILURE(files(sync + "/bm/usb"));
  std::map<ustring, FileEventDB::MountVolume> volumes;
  ASSERT_EQ(0, db.getMountVolumes(volumes));
  FileEventDB::MountVolume first = volumes["/am/usb"];
  FileEventDB::MountVolume second;
  ASSERT_TRUE(volume_identity::Read(Path(sync + "/bm/usb").c_str(), second));
  ASSERT_EQ(first.root, second.root);
  ASSERT_EQ(first.covered, second.covered);
  ASSERT_NE(0u, second.fsid) << "this kernel gives tmpfs no id of its own";
  first.dev = second.dev;
  ASSERT_EQ(0, db.setMountVolume("/am/usb", first));
  EXPECT_EQ("away", State());

  // At the kept place itself.
  Rename(sync + "/bm", sync + "/am");
  ASSERT_EQ("mounted", State());
  std::vector<mount_points::Kept> kept;
  ASSERT_EQ(0, mount_points::KeptNow(db, Path(kSync).c_str(), kept));
  EXPECT_EQ(std::vector<ustring>{"/am/usb"}, volume_identity::MeetAnother(db, Path(kSync).c_str(), kept, "/"));
  EXPECT_EQ("/\n/am\n/am/usb\n/am/usb/bare.txt\n", Paths());
  EXPECT_EQ("/am/usb|2\n/am/usb/bare.txt|1\n", Shell("SELECT path, kind FROM mount_side_table ORDER BY path;"))
      << "(1: the bare folder's, 2: kept for the server's objects)";
  EXPECT_EQ("/am/usb\n", Paths("mount_point_table"));
  EXPECT_EQ("/am/usb/bare.txt\n", Shell("SELECT path FROM held_change_table;"));
  ASSERT_EQ(0, db.getMountVolumes(volumes));
  FileEventDB::MountVolume now;
  ASSERT_TRUE(volume_identity::Read(Path(sync + "/am/usb").c_str(), now));
  EXPECT_EQ(now, volumes["/am/usb"]);

  // Met once: the one there is the one kept now, and nothing more goes.
  Write(FileRecord("/am/usb/new.txt"));
  ASSERT_EQ(0, mount_points::KeptNow(db, Path(kSync).c_str(), kept));
  EXPECT_EQ(std::vector<ustring>{}, volume_identity::MeetAnother(db, Path(kSync).c_str(), kept, "/am"));
  EXPECT_EQ("/\n/am\n/am/usb\n/am/usb/bare.txt\n/am/usb/new.txt\n", Paths());
}

// What tells a kept volume from the one read now, field by field: moved
// takes everything the same and every sampled record found; another at the
// kept place takes a difference the volume itself carries, or, with no id
// of its own on both sides, fewer than half the sample found. A volume
// kept by an older build (nothing carried) is neither.
TEST(VolumeIdentityRule, WhatTellsAVolumeFromAnother) {
  FileEventDB::MountVolume kept;
  kept.dev = 0x801;
  kept.root = 1;
  kept.covered = 77;
  kept.source = "/dev/sdb1";
  kept.fstype = "vfat";
  kept.uuid = "AB12-CD34";
  using V = FileEventDB::MountVolume;
  using S = volume_identity::Sampled;
  struct Case {
    const char* name;
    void (*change)(V&);
    S sample;
    bool moved;    // there over another folder
    bool another;  // there at the kept place
  };
  const Case cases[] = {
      {"all the same", [](V&) {}, S{16, 16}, true, false},
      {"nothing sampled", [](V&) {}, S{0, 0}, true, false},
      {"one sampled file differs", [](V&) {}, S{16, 15}, false, false},
      {"most sampled files differ, no UUID known there", [](V& v) { v.uuid = ""; }, S{16, 7}, false, true},
      {"another device number", [](V& v) { v.dev = 0x821; }, S{16, 16}, false, false},
      {"another root", [](V& v) { v.root = 2; }, S{16, 16}, false, true},
      {"another covered folder", [](V& v) { v.covered = 78; }, S{16, 16}, false, false},
      {"another type", [](V& v) { v.fstype = "exfat"; }, S{16, 16}, false, true},
      {"another UUID", [](V& v) { v.uuid = "EF56-7890"; }, S{16, 16}, false, true},
      {"no UUID known there", [](V& v) { v.uuid = ""; }, S{16, 16}, false, false},
      {"another source, the same UUID", [](V& v) { v.source = "/dev/sdc1"; }, S{16, 16}, false, false},
      {"another source, no UUID", [](V& v) { v.source = "/dev/sdc1", v.uuid = ""; }, S{16, 16}, false, true},
      {"another id from the volume", [](V& v) { v.fsid = 5; }, S{16, 16}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V there = kept;
    c.change(there);
    EXPECT_EQ(c.moved, volume_identity::IsMoved(kept, there, c.sample));
    EXPECT_EQ(c.another, volume_identity::IsAnother(kept, there, c.sample));
  }
  // Ids from the volume on both sides that differ tell another one.
  V with_id = kept;
  with_id.fsid = 4;
  V other_id = with_id;
  other_id.fsid = 5;
  EXPECT_TRUE(volume_identity::IsAnother(with_id, other_id, S{16, 16}));
  EXPECT_FALSE(volume_identity::IsMoved(with_id, other_id, S{16, 16}));
  // Kept by an older build: only device, root and covered folder.
  V older{kept.dev, kept.root, kept.covered, "", "", 0, ""};
  V other = kept;
  other.root = 9;
  EXPECT_FALSE(volume_identity::IsMoved(older, kept, S{16, 16}));
  EXPECT_FALSE(volume_identity::IsAnother(older, other, S{16, 0}));
}

// A block device's UUID is the name of its link in the folder udev keeps.
TEST(VolumeIdentityRule, TheUuidIsTheNameOfTheDevicesLink) {
  testsupport::TempDir dir;
  const std::string devs = dir.path() + "/dev";
  const std::string links = dir.path() + "/by-uuid";
  ASSERT_EQ(0, mkdir(devs.c_str(), 0755));
  ASSERT_EQ(0, mkdir(links.c_str(), 0755));
  for (const char* d : {"sdb1", "sdc1", "sdd1"}) std::ofstream(devs + "/" + d) << "";
  ASSERT_EQ(0, symlink("../dev/sdb1", (links + "/AB12-CD34").c_str()));
  ASSERT_EQ(0, symlink((devs + "/sdc1").c_str(), (links + "/0f1e2d3c-aaaa-bbbb-cccc-123456789abc").c_str()));
  ASSERT_EQ(0, symlink((devs + "/sdb1").c_str(), (dir.path() + "/alias").c_str()));
  EXPECT_EQ(ustring("AB12-CD34"), volume_identity::UuidIn(links.c_str(), (devs + "/sdb1").c_str()));
  EXPECT_EQ(ustring("AB12-CD34"), volume_identity::UuidIn(links.c_str(), (dir.path() + "/alias").c_str()));
  EXPECT_EQ(ustring("0f1e2d3c-aaaa-bbbb-cccc-123456789abc"),
            volume_identity::UuidIn(links.c_str(), (devs + "/sdc1").c_str()));
  EXPECT_EQ(ustring(), volume_identity::UuidIn(links.c_str(), (devs + "/sdd1").c_str()));
  EXPECT_EQ(ustring(), volume_identity::UuidIn((dir.path() + "/none").c_str(), (devs + "/sdb1").c_str()));
}

}  // namespace
}  // namespace event_db_test
