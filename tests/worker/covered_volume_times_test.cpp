// A volume found mounted over a recorded folder that is not a kept mount
// point: whether it holds each record below is judged by the volume's own
// time keeping, and where only the time differs, by the content. The
// records were taken in the folder it covers, on the session folder's file
// system (exact seconds, here): a FAT volume keeps the even second of an
// odd recorded time, and a copy of a file keeps the time its file system
// gave it. Either is the recorded file, not the covered folder's: its
// record stays the volume's. Met by the rescan (FolderScan::
// KeepCoveringVolumes) and by a record written on the volume first
// (kept_mounts::Note). A tmpfs cannot be FAT: the file-system type of the
// mount point is the test's answer (platform::SetFsTypeOfPathForTest). Each
// case runs in a user and mount namespace of its own (a child process),
// where the tmpfs can be mounted without privileges.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "download_fixture.h"
#include "platform/fs_type.h"
#include "session/event_manager.h"
#include "session/volume_times.h"
#include "support/command.h"
#include "support/queued_events.h"
#include "support/user_namespace_child.h"

namespace {

using namespace downloadtest;

constexpr char kChildVariable[] = "COVERED_VOLUME_TIMES_CHILD";
constexpr uint32_t kT = 1600000000;  // even
constexpr char kRecorded[] = "as recorded";
constexpr unsigned long kMsdosType = 0x4d44;

enum class Road { kRescan, kWrite };

class CoveredVolumeTimes : public DownloadTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    if (testsupport::InChildRun(kChildVariable)) DownloadTest::SetUp();
  }
  void TearDown() override {
    if (!testsupport::InChildRun(kChildVariable)) return;
    platform::SetFsTypeOfPathForTest(mnt_, nullptr);
    volume_times::Forget(mnt_.c_str());
    DownloadTest::TearDown();
    if (mounted_) (void)umount2(mnt_.c_str(), MNT_DETACH);
  }

  // `rel` holding kRecorded at `mtime` in the records, taken in the
  // covered folder and marked by a read long after.
  void RecordedAt(const std::string& rel, uint32_t mtime) {
    ASSERT_NO_FATAL_FAILURE(Recorded(rel, kRecorded, 3, mtime));
    DBFileInfo rec = Record(rel);
    rec.taken = RecordTaken{RecordTaken::How::kRead, kT + 600};
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
  }
  // The volume's copy of `rel`: `bytes` at `mtime`.
  void OnVolume(const std::string& rel, const std::string& bytes, uint32_t mtime) {
    Spill(rig_->local(rel), bytes);
    ASSERT_EQ(0, FSUTime(rig_->local(rel).c_str(), mtime, mtime));
  }
  std::vector<std::string> Bare() {
    std::vector<ustring> marked;
    EXPECT_EQ(0, rig_->eventDb().listSide(FileEventDB::Side::kBare, marked));
    std::vector<std::string> out;
    for (const ustring& p : marked) out.push_back(p.c_str_utf8());
    return out;
  }

  std::string mnt_;
  bool mounted_ = false;
};

TEST_P(CoveredVolumeTimes, TheVolumeIsJudgedByItsOwnTimeKeepingAndItsContent) {
  if (!testsupport::InChildRun(kChildVariable)) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  mnt_ = rig_->local("/mnt");
  ASSERT_NO_FATAL_FAILURE(RecordedDir("/mnt", 2));
  ASSERT_NO_FATAL_FAILURE(RecordedAt("/mnt/odd.txt", kT + 1));
  ASSERT_NO_FATAL_FAILURE(RecordedAt("/mnt/copied.txt", kT));
  ASSERT_NO_FATAL_FAILURE(RecordedAt("/mnt/edited.txt", kT));
  ASSERT_EQ(0, mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m")) << strerror(errno);
  mounted_ = true;
  platform::SetFsTypeOfPathForTest(mnt_, &kMsdosType);
  ASSERT_NO_FATAL_FAILURE(OnVolume("/mnt/odd.txt", kRecorded, kT));              // the even second kept
  ASSERT_NO_FATAL_FAILURE(OnVolume("/mnt/copied.txt", kRecorded, kT + 100));     // copied later
  ASSERT_NO_FATAL_FAILURE(OnVolume("/mnt/edited.txt", "as REcorded", kT + 100));  // the same size, edited
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  if (GetParam() == Road::kRescan) {
    Event ev = rig_->localEvent(Event::EV_CREATE, "/", true);
    ev.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
    EXPECT_EQ(ERR_OK, rig_->holding(ev).RealOperation(ScriptedWorker::kRescan)) << rig_->log();
  } else {
    ASSERT_NO_FATAL_FAILURE(OnVolume("/mnt/new.txt", "new", kT));
    ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_CREATE, "/mnt/new.txt"));
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kUpload)) << rig_->log();
  }
  std::vector<ustring> kept;
  ASSERT_EQ(0, rig_->eventDb().getMountPoints(kept));
  EXPECT_EQ(std::vector<ustring>{"/mnt"}, kept) << rig_->log();
  EXPECT_EQ(std::vector<std::string>{"/mnt/edited.txt"}, Bare()) << rig_->log();
}

INSTANTIATE_TEST_SUITE_P(Roads, CoveredVolumeTimes, ::testing::Values(Road::kRescan, Road::kWrite),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param == Road::kRescan ? "Rescan" : "Write");
                         });

}  // namespace
