// The look at the kept mount points: a volume found away is watched anew,
// rescanned and told to the user interface once, not at every look; how
// its files' times are kept is asked anew when a volume is there again.
#include "session/mount_look.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "event_queue_fixture.h"
#include "session/ui_ipc.h"
#include "session/ui_notifier.h"
#include "support/command.h"
#include "session/volume_times.h"
#include "support/recording_task.h"
#include "support/user_namespace_child.h"

namespace {

class MountLookTest : public EventQueueTest {};

// A kept mount point that is a plain folder now (its volume gone) is away:
// the first look watches its bare folder anew, rescans it and tells the
// user interface; the looks after it, while nothing changes, do none of it
// again. A folder that is not kept is never looked at.
TEST_F(MountLookTest, AVolumeAwayIsToldOnceAndItsBareFolderWatchedAndRescanned) {
  const std::string sync = Path("sync");
  ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/m").c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/plain").c_str(), 0755));
  Registry::Entry entry = AddSession(7, sync, true);
  DBFileInfo folder;
  folder.path = "/m";
  folder.fileType = 1;
  folder.syncID = folder.maxSyncID = 1;
  ASSERT_EQ(0, entry.event_db->setEventInfo(folder));
  folder.path = "/plain";
  ASSERT_EQ(0, entry.event_db->setEventInfo(folder));
  ASSERT_EQ(0, entry.event_db->addMountPoint("/m"));

  std::vector<PObject> told;
  UiNotifier notifier(16, [&](const PObject& msg, const std::atomic<int>*) {
    told.push_back(msg);
    return 0;
  });
  UiReporter ui(notifier);
  EventManager events;
  MountLook look(events, ui);
  std::vector<std::string> rewatched;
  look.set_rewatch([&](uint64_t sess_id, const ustring& path) {
    EXPECT_EQ(7u, sess_id);
    rewatched.push_back(path.c_str_utf8());
  });
  size_t released = 0;
  look.set_release([&](const Registry::Entry&, const ustring& mount_point, FileEventDB::Side present) {
    EXPECT_EQ(std::string("/m"), mount_point.c_str_utf8());
    // Away: only what waits for the bare folder is released.
    EXPECT_EQ(FileEventDB::Side::kBare, present);
    ++released;
  });

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    look.Look(entry);
    EXPECT_EQ(std::vector<std::string>{"/m"}, rewatched);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(std::string("/m"), told[0]["path"].asString().c_str_utf8());
    EXPECT_EQ(1u, told[0]["is_dir"].asUInt64());
    EXPECT_EQ(round + 1u, released);  // at every look, for the bare folder
  }
  notifier.Stop();
  // One rescan, of the bare folder.
  testsupport::RecordingTask task;
  Event out;
  ASSERT_EQ(0, events.PullEvent(&task, out));
  EXPECT_EQ(ustring("/m"), out.m_path);
  EXPECT_NE(0u, out.m_mode & Event::F_RESCAN);
  EXPECT_EQ(-1, events.PullEvent(&task, out));
}

constexpr char kChildVariable[] = "MOUNT_LOOK_CHILD";

// The same in a user and mount namespace of its own (a child process), so
// that the case can mount volumes.
class MountLookMounts : public MountLookTest {
 protected:
  void SetUp() override {
    if (testsupport::InChildRun(kChildVariable)) MountLookTest::SetUp();
  }
  void TearDown() override {
    if (!testsupport::InChildRun(kChildVariable)) return;
    for (const std::string& m : mounts_) (void)umount2(m.c_str(), MNT_DETACH);
    MountLookTest::TearDown();
  }
  void Mount(const std::string& at) {
    ASSERT_EQ(0, mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
    mounts_.push_back(at);
  }
  std::vector<std::string> mounts_;
};

// A volume mounted over a folder of the session that is not a kept mount
// point raises no watcher event: the look meets it by the mount table, and
// watches and rescans it once, and again once it was unmounted and mounted
// anew. What is mounted at a session's first look is only noted: the
// rescan at the start follows that look.
TEST_F(MountLookMounts, AVolumeMountedOverAFolderIsWatchedAndRescannedOnce) {
  if (!testsupport::InChildRun(kChildVariable)) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  const std::string sync = Path("sync");
  for (const std::string d : {"", "/m", "/early"}) ASSERT_EQ(0, mkdir((sync + d).c_str(), 0755)) << d;
  Registry::Entry entry = AddSession(7, sync, true);
  UiNotifier notifier(16, [&](const PObject&, const std::atomic<int>*) { return 0; });
  UiReporter ui(notifier);
  EventManager events;
  MountLook look(events, ui);
  std::vector<std::string> rewatched;
  look.set_rewatch([&](uint64_t, const ustring& path) { rewatched.push_back(path.c_str_utf8()); });
  const auto rescans = [&] {
    std::vector<std::string> out;
    testsupport::RecordingTask task;
    Event ev;
    while (events.PullEvent(&task, ev) == 0) {
      EXPECT_NE(0u, ev.m_mode & Event::F_RESCAN) << ev.m_path.c_str_utf8();
      out.push_back(ev.m_path.c_str_utf8());
      (void)events.DoneEvent(&task, ev);
    }
    return out;
  };

  Mount(sync + "/early");
  look.Look(entry);
  EXPECT_EQ(std::vector<std::string>{}, rewatched);
  Mount(sync + "/m");
  for (int round = 0; round < 3; ++round) look.Look(entry);
  EXPECT_EQ(std::vector<std::string>{"/m"}, rewatched);
  EXPECT_EQ(std::vector<std::string>{"/m"}, rescans());

  ASSERT_EQ(0, umount2((sync + "/m").c_str(), MNT_DETACH)) << strerror(errno);
  look.Look(entry);
  Mount(sync + "/m");
  look.Look(entry);
  EXPECT_EQ((std::vector<std::string>{"/m", "/m"}), rewatched);
  EXPECT_EQ(std::vector<std::string>{"/m"}, rescans());
  notifier.Stop();
}

// The time keeping found for a mounted volume is forgotten once the look
// finds it away: a volume mounted there next (another kind, say) is asked
// for its own.
TEST_F(MountLookTest, AVolumesTimeKeepingIsAskedAnewOnceItWasAway) {
  const std::string sync = Path("sync");
  ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/m").c_str(), 0755));
  Registry::Entry entry = AddSession(7, sync, true);
  DBFileInfo folder;
  folder.path = "/m";
  folder.fileType = 1;
  folder.syncID = folder.maxSyncID = 1;
  ASSERT_EQ(0, entry.event_db->setEventInfo(folder));
  ASSERT_EQ(0, entry.event_db->addMountPoint("/m"));
  const std::string m = sync + "/m";
  const unsigned long msdos = 0x4d44;
  const unsigned long nfs = 0x6969;
  platform::SetFsTypeOfPathForTest(m, &msdos);
  ASSERT_EQ(platform::TimeKeeping::kEvenSeconds, volume_times::Of(m.c_str()));  // as while it was mounted
  platform::SetFsTypeOfPathForTest(m, &nfs);

  UiNotifier notifier(16, [](const PObject&, const std::atomic<int>*) { return 0; });
  UiReporter ui(notifier);
  EventManager events;
  MountLook look(events, ui);
  look.set_release([](const Registry::Entry&, const ustring&, FileEventDB::Side) {});
  look.Look(entry);
  notifier.Stop();
  EXPECT_EQ(platform::TimeKeeping::kOtherClock, volume_times::Of(m.c_str()));
  platform::SetFsTypeOfPathForTest(m, nullptr);
  volume_times::Forget(m.c_str());
}

}  // namespace

namespace {

// A session removed: what the look kept of it goes, its folders' time
// keeping among it, so that a session made at that folder later asks
// anew; a session still there keeps its own.
TEST_F(MountLookTest, ARemovedSessionsTimeKeepingIsForgotten) {
  const std::string gone = Path("gone");
  const std::string stays = Path("stays");
  for (const std::string& f : {gone, stays}) {
    ASSERT_EQ(0, mkdir(f.c_str(), 0755));
    ASSERT_EQ(0, mkdir((f + "/m").c_str(), 0755));
  }
  const Registry::Entry removed = AddSession(7, gone, true);
  const Registry::Entry kept = AddSession(8, stays, true);
  const unsigned long msdos = 0x4d44;
  const unsigned long nfs = 0x6969;
  for (const std::string& f : {gone, stays}) {
    platform::SetFsTypeOfPathForTest(f + "/m", &msdos);
    ASSERT_EQ(platform::TimeKeeping::kEvenSeconds, volume_times::Of((f + "/m").c_str()));
    platform::SetFsTypeOfPathForTest(f + "/m", &nfs);
  }

  UiNotifier notifier(16, [](const PObject&, const std::atomic<int>*) { return 0; });
  UiReporter ui(notifier);
  EventManager events;
  MountLook look(events, ui);
  look.Look(removed);
  look.Look(kept);
  look.ForgetRemoved(Registry::getInstance());
  EXPECT_EQ(platform::TimeKeeping::kEvenSeconds, volume_times::Of((gone + "/m").c_str()));
  Registry::getInstance().Clear(7);
  look.ForgetRemoved(Registry::getInstance());
  notifier.Stop();
  EXPECT_EQ(platform::TimeKeeping::kOtherClock, volume_times::Of((gone + "/m").c_str()));
  EXPECT_EQ(platform::TimeKeeping::kEvenSeconds, volume_times::Of((stays + "/m").c_str()));
  for (const std::string& f : {gone, stays}) {
    platform::SetFsTypeOfPathForTest(f + "/m", nullptr);
    volume_times::Forget((f + "/m").c_str());
  }
}

}  // namespace
