// The same volume mounted at its kept place from a source spelled another
// way (a share's name in other case, a stick in another port, on another
// device node) is the kept one when an id of the volume's own says so; the
// source decides only where the two share no such id. The rule's table,
// and the rule met at a real mount (a tmpfs, whose file-system id is its
// own, in a user and mount namespace of the test's own) with the source
// the mount table gives spelled in by the identity's mount-table seam.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "event_db_fixture.h"
#include "session/mount_points.h"
#include "session/volume_identity.h"
#include "support/user_namespace_child.h"

namespace event_db_test {
namespace {

constexpr char kChildVariable[] = "VOLUME_SOURCE_CHILD";

// At the kept place, an id of the volume's own that both sides carry (a
// UUID, a file-system id that is more than the device number) decides
// before the mount's source: an equal one is the kept volume however its
// source is spelled now, one that differs is another. Only where the two
// share no such id do the source and the sample decide.
TEST(VolumeIdentityRule, TheVolumesOwnIdsDecideBeforeItsSource) {
  using V = FileEventDB::MountVolume;
  using S = volume_identity::Sampled;
  const V share{0x2f, 1234, 77, "//SERVER/share", "cifs", 0x5e6f00001a2b3c4d, ""};
  const V ext4{0x811, 2, 77, "/dev/sdb1", "ext4", 0x9d2a41c07be31f58, ""};
  const V fat{0x811, 1, 77, "/dev/sdb1", "vfat", 0, ""};
  V fat_serial = fat;
  fat_serial.uuid = "AB12-CD34";
  // An id a file system took from the device number (8:17 in the kernel's
  // own form), as a row may hold it: the same for any stick at that node.
  const V from_device{0x811, 2, 77, "/dev/sdb1", "ext4", 0x800011, ""};
  struct Case {
    const char* name;
    V kept;
    void (*change)(V&);
    S sample;
    bool another;
  };
  const Case cases[] = {
      {"a share's name spelled another way, the same id", share,
       [](V& v) { v.source = "//server/share", v.dev = 0x31; }, S{16, 16}, false},
      {"a share's name spelled another way, its files edited", share, [](V& v) { v.source = "//server/share"; },
       S{16, 2}, false},
      {"another share, the same source", share, [](V& v) { v.fsid = 0x5e6f00001a2b3c4e; }, S{16, 16}, true},
      {"a stick on another device node, the same id", ext4,
       [](V& v) { v.source = "/dev/sdc1", v.dev = 0x821; }, S{16, 16}, false},
      {"a stick on another device node, the same UUID, its files edited", fat_serial,
       [](V& v) { v.source = "/dev/sdc1", v.dev = 0x821; }, S{16, 2}, false},
      {"another stick on another device node, another UUID", fat_serial,
       [](V& v) { v.source = "/dev/sdc1", v.dev = 0x821, v.uuid = "EF56-7890"; }, S{16, 16}, true},
      {"another stick at the same node", ext4, [](V& v) { v.fsid = 0x1c44e0a93b7d2260; }, S{16, 16}, true},
      {"another stick on another node", ext4,
       [](V& v) { v.source = "/dev/sdc1", v.dev = 0x821, v.fsid = 0x1c44e0a93b7d2260; }, S{16, 16}, true},
      {"the same UUID, another id", ext4,
       [](V& v) { v.uuid = "AB12-CD34", v.fsid = 0x1c44e0a93b7d2260; }, S{16, 16}, true},
      // No id of the volume's own on both sides: the source, then the
      // sample.
      {"no id, another node", fat, [](V& v) { v.source = "/dev/sdc1", v.dev = 0x821; }, S{16, 16}, true},
      {"no id, the same node, its files found", fat, [](V&) {}, S{16, 9}, false},
      {"no id, the same node, its files gone", fat, [](V&) {}, S{16, 7}, true},
      {"an id on one side only, another source", ext4, [](V& v) { v.source = "/dev/sdc1", v.fsid = 0; },
       S{16, 16}, true},
      {"an id on one side only, its files gone", ext4, [](V& v) { v.fsid = 0; }, S{16, 7}, true},
      {"an id from the device number, another stick at that node", from_device, [](V&) {}, S{16, 0}, true},
      {"an id from the device number, the same stick", from_device, [](V&) {}, S{16, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V there = c.kept;
    c.change(there);
    EXPECT_EQ(c.another, volume_identity::IsAnother(c.kept, there, c.sample));
  }
}

// The mount point whose source the seam spells (as mountinfo writes it)
// and the source it gives it.
std::string spelled_point;
std::string spelled_source;

// The real mount table with spelled_source as the source of
// spelled_point's mounts.
bool SpelledTable(std::string& out) {
  std::string real;
  if (!volume_identity::ReadMountTable(real)) return false;
  std::istringstream lines(real);
  out.clear();
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ' ');) f.push_back(field);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() > 4 && f[4] == spelled_point && dash + 2 < f.size()) f[dash + 2] = spelled_source;
    for (size_t i = 0; i < f.size(); ++i) out += (i == 0 ? "" : " ") + f[i];
    out += '\n';
  }
  return true;
}

// A full path as mountinfo writes a mount point.
std::string Escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(c));
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

class VolumeSource : public EventDBTest {
 protected:
  void SetUp() override {
    if (testsupport::InChildRun(kChildVariable)) EventDBTest::SetUp();
  }
  void TearDown() override {
    if (!testsupport::InChildRun(kChildVariable)) return;
    volume_identity::SetMountTableReaderForTest(nullptr);
    if (!mounted_.empty()) (void)umount2(mounted_.c_str(), MNT_DETACH);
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
  // The volume kept at /am/usb of the session folder, as read now (with
  // the seam's spelling).
  FileEventDB::MountVolume KeptVolume() {
    std::map<ustring, FileEventDB::MountVolume> volumes;
    EXPECT_EQ(0, db.getMountVolumes(volumes));
    return volumes["/am/usb"];
  }
  std::vector<ustring> Meet() {
    std::vector<mount_points::Kept> kept;
    EXPECT_EQ(0, mount_points::KeptNow(db, Path(kSync).c_str(), kept));
    return volume_identity::MeetAnother(db, Path(kSync).c_str(), kept, "/");
  }

  static constexpr char kSync[] = "sync folder";
  std::string mounted_;
};

// A tmpfs at /am/usb with a file and its record, kept while the mount
// table gives its source as one spelling, then met while it gives
// another: the kept volume stays with its records and is kept as it is
// read now (its new source, and the device number of the other node). A
// volume kept without an id of its own (as a FAT stick is) and met from
// another source is another one.
TEST_F(VolumeSource, TheKeptVolumeFromAnotherSourceIsTheKeptOne) {
  RunInNamespace();
  if (!testsupport::InChildRun(kChildVariable)) return;
  Open();
  const std::string sync = kSync;
  for (const char* d : {"", "/am", "/am/usb"}) ASSERT_EQ(0, mkdir(Path(sync + d).c_str(), 0755)) << d;
  mounted_ = Path(sync + "/am/usb");
  ASSERT_EQ(0, mount("tmpfs", mounted_.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
  WriteFile(sync + "/am/usb/a.txt", "on the volume");
  struct stat st;
  ASSERT_EQ(0, stat(Path(sync + "/am/usb/a.txt").c_str(), &st));
  Write(FolderRecord("/am"));
  Write(FolderRecord("/am/usb"));
  DBFileInfo a = FileRecord("/am/usb/a.txt");
  a.fileSize = static_cast<uint64_t>(st.st_size);
  a.fileModTime = static_cast<uint32_t>(st.st_mtime);
  Write(a);
  ASSERT_EQ(0, db.addMountPoint("/am/usb"));
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(mounted_.c_str(), real));
  spelled_point = Escaped(real);
  volume_identity::SetMountTableReaderForTest(&SpelledTable);
  const std::string records = "/\n/am\n/am/usb\n/am/usb/a.txt\n";

  struct Case {
    const char* name;
    const char* kept_as;
    const char* there_as;
    bool other_node;  // the kept one had another device number
  };
  const Case cases[] = {
      {"a share's name spelled another way", "//SERVER/share", "//server/share", false},
      {"a stick on another device node", "/dev/by-test/sdb1", "/dev/by-test/sdc1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spelled_source = c.kept_as;
    FileEventDB::MountVolume kept;
    ASSERT_TRUE(volume_identity::Read(mounted_.c_str(), kept));
    ASSERT_NE(0u, kept.fsid) << "this kernel gives tmpfs no id of its own";
    if (c.other_node) kept.dev ^= 0x10;
    ASSERT_EQ(0, db.setMountVolume("/am/usb", kept));

    spelled_source = c.there_as;
    EXPECT_EQ(std::vector<ustring>{}, Meet());
    EXPECT_EQ(records, Paths());
    FileEventDB::MountVolume now;
    ASSERT_TRUE(volume_identity::Read(mounted_.c_str(), now));
    EXPECT_EQ(ustring(c.there_as), now.source);
    EXPECT_EQ(now, KeptVolume());
  }

  // Without an id of its own kept, the source decides: another volume.
  FileEventDB::MountVolume no_id = KeptVolume();
  no_id.fsid = 0;
  ASSERT_EQ(0, db.setMountVolume("/am/usb", no_id));
  spelled_source = "/dev/by-test/sdd1";
  EXPECT_EQ(std::vector<ustring>{"/am/usb"}, Meet());
  EXPECT_EQ("/\n/am\n/am/usb\n", Paths());
}

}  // namespace
}  // namespace event_db_test
