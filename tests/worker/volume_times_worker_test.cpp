// A file is judged by the file system it is on: below a kept mount point
// whose volume keeps even seconds (MS-DOS) or takes its times from another
// clock (a network share), a record marked by a read in the second after
// the file's time (or, on a share, a little later) does not vouch for the
// file, so a save that left size and time as recorded is found on every
// road: the upload's check sends it, a server delete of its folder keeps
// it, the rescan and the expansion queue it, a local delete that finds it
// standing again at its name sends it after the delete. On the session
// folder's own file system the
// same mark vouches, and nothing is read. A tmpfs cannot be FAT or a
// share: the file-system type of the mount point is the test's answer
// (platform::SetFsTypeOfPathForTest). Each case runs in a user and mount
// namespace of its own (a child process), where the tmpfs can be mounted
// without privileges.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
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
using How = RecordTaken::How;

constexpr char kChildVariable[] = "VOLUME_TIMES_CHILD";
constexpr uint32_t kT = 1600000000;  // the file's time, even
constexpr char kRecorded[] = "as recorded";
constexpr char kEdited[] = "as REcorded";  // the same size
constexpr char kReadLine[] = "is read: size and time do not vouch for it";
constexpr unsigned long kMsdosType = 0x4d44;
constexpr unsigned long kNfsType = 0x6969;
constexpr unsigned long kFuseType = 0x65735546;

bool InChild() { return testsupport::InChildRun(kChildVariable); }

// The ways a file found with its record's size and time is judged.
enum class Road { kUpload, kFolderDelete, kRescan, kExpand, kRemoveFound };

struct VolumeCase {
  const char* name;
  const unsigned long* f_type;  // the mount point's answer; null: the tmpfs's own (exact seconds)
  uint32_t read_at;             // the record's mark: a read that began then
  bool edited;                  // saved again, size and time as recorded
};

const VolumeCase kCases[] = {
    // The confirming read in the second after the file's even second, the
    // save in that same second: the volume keeps the even second.
    {"MsdosEditedAfterAReadInTheNextSecond", &kMsdosType, kT + 1, true},
    // The share's clock lags: a save after a local read keeps the time.
    {"NfsEditedAfterAReadHalfAMinuteOn", &kNfsType, kT + 30, true},
    {"FuseEditedAfterAReadHalfAMinuteOn", &kFuseType, kT + 30, true},
    // Read well past the file's time: the mark vouches there too.
    {"NfsReadMinutesOn", &kNfsType, kT + 600, false},
    {"MsdosReadTwoSecondsOn", &kMsdosType, kT + 2, false},
    // Exact seconds on the volume: a read in the next second vouches.
    {"ExactReadInTheNextSecond", nullptr, kT + 1, false},
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class VolumeTimes : public DownloadTest, public ::testing::WithParamInterface<std::tuple<VolumeCase, Road>> {
 protected:
  // The rig exists only in the child; the test itself starts that child.
  void SetUp() override {
    if (InChild()) DownloadTest::SetUp();
  }
  void TearDown() override {
    if (!InChild()) return;
    if (answered_) platform::SetFsTypeOfPathForTest(mnt_, nullptr);
    volume_times::Forget(mnt_.c_str());
    DownloadTest::TearDown();
    if (mounted_) (void)umount2(mnt_.c_str(), MNT_DETACH);
  }

  // A tmpfs at <session>/mnt, kept as a mount point, answering `f_type`.
  void MountVolume(const unsigned long* f_type) {
    mnt_ = rig_->local("/mnt");
    ASSERT_NO_FATAL_FAILURE(RecordedDir("/mnt", 2));
    ASSERT_EQ(0, mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m")) << strerror(errno);
    mounted_ = true;
    ASSERT_EQ(0, rig_->eventDb().addMountPoint("/mnt"));
    if (f_type != nullptr) {
      platform::SetFsTypeOfPathForTest(mnt_, f_type);
      answered_ = true;
    }
    ASSERT_EQ(0, mkdir(rig_->local("/mnt/d").c_str(), 0700));
    DBFileInfo dir;
    dir.isExist = 1;
    dir.syncID = dir.maxSyncID = 3;
    dir.fileType = 1;
    dir.path = "/mnt/d";
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(dir));
  }

  // `rel` holding kRecorded at time kT, on the server and in the records,
  // marked read at `read_at`.
  void ReadAt(const std::string& rel, uint32_t read_at) {
    const uint64_t version = rig_->server().Put(rel, kRecorded, kT);
    ASSERT_NO_FATAL_FAILURE(Recorded(rel, kRecorded, version, kT));
    DBFileInfo rec = Record(rel);
    rec.taken = RecordTaken{How::kRead, read_at};
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
  }

  size_t Reads() { return rig_->countLogged(kReadLine); }

  // Whether a file on the volume holds `bytes`.
  bool VolumeHolds(const std::string& bytes) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(mnt_)) {
      if (e.is_regular_file() && Slurp(e.path().string()) == bytes) return true;
    }
    return false;
  }

  std::string mnt_;
  bool mounted_ = false;
  bool answered_ = false;
};

TEST_P(VolumeTimes, ASaveLeftWithTheRecordedTimeIsFound) {
  if (!InChild()) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  const auto& [c, road] = GetParam();
  ASSERT_NO_FATAL_FAILURE(MountVolume(c.f_type));
  ASSERT_NO_FATAL_FAILURE(ReadAt("/mnt/d/f.txt", c.read_at));
  // Beside the volume, on the session folder's file system, the same mark
  // vouches: the file is never read.
  ASSERT_NO_FATAL_FAILURE(RecordedDir("/top", 4));
  ASSERT_NO_FATAL_FAILURE(ReadAt("/top/g.txt", kT + 1));
  if (c.edited) {
    Spill(rig_->local("/mnt/d/f.txt"), kEdited);
    ASSERT_EQ(0, FSUTime(rig_->local("/mnt/d/f.txt").c_str(), kT, kT));
  }
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  const uint64_t version = rig_->server().Get("/mnt/d/f.txt")->version;
  switch (road) {
    case Road::kUpload: {
      ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/mnt/d/f.txt"));
      EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kUpload)) << rig_->log();
      EXPECT_EQ(c.edited ? kEdited : kRecorded, Content("/mnt/d/f.txt")) << rig_->log();
      EXPECT_EQ(c.edited, rig_->server().Get("/mnt/d/f.txt")->version != version) << rig_->log();
      ScriptedWorker& beside = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/top/g.txt"));
      EXPECT_EQ(ERR_OK, beside.RealOperation(ScriptedWorker::kUpload)) << rig_->log();
      break;
    }
    case Road::kFolderDelete: {
      for (const char* folder : {"/mnt/d", "/top"}) {
        ScriptedWorker& w =
            rig_->holding(rig_->serverEvent(Event::EV_REMOVE, folder, rig_->server().Head() + 1, true));
        EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveLocal)) << rig_->log();
      }
      // The edit is met as the user's change, and stays on the volume (a
      // folder on another file system than the recycle folder is left in
      // place either way: the decision shows in the check).
      EXPECT_EQ(c.edited, rig_->logged("RemoveLocal: Detect local modification to '" + mnt_ + "/d'")) << rig_->log();
      EXPECT_EQ(c.edited, VolumeHolds(kEdited)) << rig_->log();
      EXPECT_FALSE(IsFileExist(rig_->local("/top").c_str(), false));
      break;
    }
    case Road::kRescan:
    case Road::kExpand: {
      // The expansion reads nothing: a file whose size and time do not
      // vouch for it goes to the upload's check.
      for (const char* folder : {"/mnt/d", "/top"}) {
        Event ev = rig_->localEvent(Event::EV_CREATE, folder, true);
        ev.m_mode |= road == Road::kRescan ? Event::F_EXPAND | Event::F_RESCAN : Event::F_EXPAND;
        ScriptedWorker& w = rig_->holding(ev);
        EXPECT_EQ(ERR_OK, w.RealOperation(road == Road::kRescan ? ScriptedWorker::kRescan : ScriptedWorker::kExpand))
            << rig_->log();
      }
      const std::vector<std::string> pushed = testsupport::TakeQueued(*EventManager::getInstance());
      EXPECT_EQ(c.edited ? 1 : 0, std::count(pushed.begin(), pushed.end(), "local modify /mnt/d/f.txt"))
          << rig_->log();
      EXPECT_EQ(0, std::count(pushed.begin(), pushed.end(), "local modify /top/g.txt")) << rig_->log();
      break;
    }
    case Road::kRemoveFound: {
      // The delete asks nothing of the gate: the file found is judged by
      // the volume it is on all the same.
      for (const std::string file : {"/mnt/d/f.txt", "/top/g.txt"}) {
        ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_REMOVE, file));
        EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveRemote)) << rig_->log();
        EXPECT_EQ(c.edited && file == "/mnt/d/f.txt", w.report().upload_when_done) << file << rig_->log();
      }
      EXPECT_EQ(version, rig_->server().Get("/mnt/d/f.txt")->version) << rig_->log();
      EXPECT_TRUE(rig_->server().Get("/top/g.txt").has_value()) << rig_->log();
      break;
    }
  }
  // Only the file whose mark does not vouch on its volume was read.
  EXPECT_EQ(c.edited && road != Road::kExpand ? 1u : 0u, Reads()) << rig_->log();
}

std::string CaseName(const ::testing::TestParamInfo<VolumeTimes::ParamType>& info) {
  static const char* const kRoads[] = {"Upload", "FolderDelete", "Rescan", "Expand", "RemoveFound"};
  return std::string(std::get<0>(info.param).name) + "_" + kRoads[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeTimes,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Road::kUpload, Road::kFolderDelete, Road::kRescan,
                                                              Road::kExpand, Road::kRemoveFound)),
                         CaseName);

}  // namespace
