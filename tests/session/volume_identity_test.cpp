// A kept mount point whose volume is not mounted at it is found moved only
// when that very volume is mounted over the very folder it covered, now at
// another path of the session folder (a folder above it renamed); any other
// volume, or the same volume over another folder, leaves it away. The case
// runs in a user and mount namespace of its own (a child process), with
// tmpfs volumes bound into a session folder whose name mountinfo escapes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "event_db_fixture.h"
#include "session/mount_points.h"
#include "session/volume_identity.h"
#include "support/user_namespace_child.h"

namespace event_db_test {
namespace {

constexpr char kChildVariable[] = "VOLUME_IDENTITY_CHILD";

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

  void Mkdir(const std::string& rel) { ASSERT_EQ(0, mkdir(Path(rel).c_str(), 0755)) << rel; }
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
  if (!testsupport::InChildRun(kChildVariable)) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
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
  // Noted once mounted, the other volume is the one kept: its rename is a
  // move.
  Rename(sync + "/bm", sync + "/am");
  volume_identity::Keep(db, Path(kSync).c_str(), "/am/usb");
  Rename(sync + "/am", sync + "/bm");
  EXPECT_EQ("moved to /bm/usb", State());

  // A mount point kept by an older build (no volume with it) stays away.
  Rename(sync + "/bm", sync + "/am");
  ASSERT_EQ(0, db.rmEventInfo("/am"));
  Kept(false);
  Rename(sync + "/am", sync + "/bm");
  EXPECT_EQ("away", State());
}

}  // namespace
}  // namespace event_db_test
