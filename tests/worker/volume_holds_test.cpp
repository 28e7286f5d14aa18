// Whether a volume found over a recorded folder holds a file's record: by
// the volume's own time keeping, with the content read where the time alone
// differs (a copy of the recorded file keeps the time its file system gave
// it) or where size and time do not vouch for it. A read is seen by the
// abort word: set, a judgement that reads is broken off (kUnknown).
#include "worker/volume_holds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "download_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_rig.h"

namespace {

using platform::TimeKeeping;
using testsupport::WorkerRig;

constexpr uint32_t kT = 1700000000;  // even
constexpr char kRecorded[] = "recorded";

struct HoldsCase {
  const char* name;
  TimeKeeping times;       // the volume's
  uint32_t recorded_time;  // the record's time
  uint32_t read_at;        // the record's mark: a read that began then
  const char* found;       // the volume's file
  uint32_t found_time;
  LocalCheck with_read;  // the answer of a judge that may read
  bool reads;            // whether that judge reads
  LocalCheck size_and_time;  // the answer of a judge that reads nothing
};

void PrintTo(const HoldsCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kLongAfter = kT + 600;  // a mark that vouches on any volume

const HoldsCase kCases[] = {
    {"ExactTime", TimeKeeping::kExact, kT, kLongAfter, kRecorded, kT, LocalCheck::kAsRecorded, false,
     LocalCheck::kAsRecorded},
    // FAT keeps the even second of a time recorded elsewhere.
    {"RoundedTimeOnATwoSecondVolume", TimeKeeping::kEvenSeconds, kT + 1, kLongAfter, kRecorded, kT,
     LocalCheck::kAsRecorded, false, LocalCheck::kAsRecorded},
    {"OddTimeOnAnExactVolume", TimeKeeping::kExact, kT + 1, kLongAfter, kRecorded, kT, LocalCheck::kAsRecorded, true,
     LocalCheck::kModified},
    {"TimeDiffersContentEqual", TimeKeeping::kExact, kT, kLongAfter, kRecorded, kT + 100, LocalCheck::kAsRecorded,
     true, LocalCheck::kModified},
    {"TimeDiffersContentDiffers", TimeKeeping::kExact, kT, kLongAfter, "REcorded", kT + 100, LocalCheck::kModified,
     true, LocalCheck::kModified},
    {"SizeDiffers", TimeKeeping::kExact, kT, kLongAfter, "recorded!", kT, LocalCheck::kModified, false,
     LocalCheck::kModified},
    // Saved again in the even second of a confirming read: the mark does
    // not vouch on FAT, the content decides.
    {"SavedWithinTheStepOfAConfirmingRead", TimeKeeping::kEvenSeconds, kT, kT + 1, "REcorded", kT,
     LocalCheck::kModified, true, LocalCheck::kAsRecorded},
};

class VolumeHolds : public testsupport::TempDirTest, public ::testing::WithParamInterface<HoldsCase> {
 protected:
  void SetUp() override { rig_ = std::make_unique<WorkerRig>(Path()); }
  void TearDown() override { rig_.reset(); }

  LocalCheck Judge(bool abort, bool with_reader) {
    const HoldsCase& c = GetParam();
    std::atomic<int> abort_flag{abort ? 1 : 0};
    const ustring path = "/f";
    const ustring full = rig_->local("/f").c_str();
    const ustring session = rig_->local().c_str();
    const LocalState reader({path, full, &rig_->eventDb(), false, c.times, c.times, session, {}, {}}, abort_flag, 0);
    return volume_holds::Holds(rig_->eventDb(), session, path, false, c.times, with_reader ? &reader : nullptr);
  }

  std::unique_ptr<WorkerRig> rig_;
};

TEST_P(VolumeHolds, JudgesByTheVolumesTimeKeepingAndReadsWhereTheTimeAloneDiffers) {
  const HoldsCase& c = GetParam();
  const std::string full = rig_->local("/f");
  downloadtest::Spill(full, kRecorded);
  DBFileInfo rec;
  rec.path = "/f";
  rec.isExist = 1;
  rec.syncID = rec.maxSyncID = 2;
  rec.fileSize = sizeof kRecorded - 1;
  rec.fileModTime = c.recorded_time;
  rec.fileCheckSum = downloadtest::OpensslMd4(full).c_str();
  rec.taken = RecordTaken{RecordTaken::How::kRead, c.read_at};
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
  downloadtest::Spill(full, c.found);
  ASSERT_EQ(0, FSUTime(full.c_str(), c.found_time, c.found_time));

  EXPECT_EQ(c.with_read, Judge(false, true));
  EXPECT_EQ(c.reads ? LocalCheck::kUnknown : c.with_read, Judge(true, true));
  EXPECT_EQ(c.size_and_time, Judge(true, false));
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeHolds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HoldsCase>& info) { return std::string(info.param.name); });

}  // namespace
