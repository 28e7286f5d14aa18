// The recycle move of a file on another file system than the recycle
// folder (a tmpfs mounted inside the session) is a copy, then the source's
// removal: a save that lands once the copy is whole, right before that
// removal, is kept where it was with its records, and the copy goes. And a
// copy temporary that a kill left in the recycle folder, which no scan
// lists, goes at the next start; one of this run stays. The cases of the
// mount run in a user and mount namespace of their own (a child process).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "download_fixture.h"
#include "foundation/copy_across.h"
#include "support/command.h"
#include "support/user_namespace_child.h"

namespace downloadtest {
namespace {

using namespace std::chrono_literals;

constexpr char kChildVariable[] = "RECYCLE_ACROSS_CHILD";

bool InChild() { return testsupport::InChildRun(kChildVariable); }

std::string RecycleRows(WorkerRig& rig) {
  const auto rows = testsupport::RunSqlite3(
      {"-readonly", rig.eventDbPath(), "SELECT path, fileSize FROM recycle_bin_table ORDER BY path;"});
  EXPECT_EQ(0, rows.exit_code) << rows.err;
  return rows.out;
}

struct AcrossCase {
  const char* name;
  bool saved;  // a save lands once the copy is whole, before the source goes
};

void PrintTo(const AcrossCase& c, std::ostream* os) { *os << c.name; }

class RecycleAcross : public DownloadTest, public ::testing::WithParamInterface<AcrossCase> {
 protected:
  void SetUp() override {
    if (InChild()) DownloadTest::SetUp();
  }
  void TearDown() override {
    if (!InChild()) return;
    DownloadTest::TearDown();
    if (mounted_) (void)umount2(mnt_.c_str(), MNT_DETACH);
  }

  std::string mnt_;
  bool mounted_ = false;
};

const AcrossCase kCases[] = {
    {"Unchanged", false},
    {"SavedBeforeTheSourceGoes", true},
};

TEST_P(RecycleAcross, ASaveInTheMomentIsKept) {
  if (!InChild()) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  const AcrossCase& c = GetParam();
  RecordedDir("/mnt", 5);
  mnt_ = rig_->local("/mnt");
  ASSERT_EQ(0, mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=16m")) << strerror(errno);
  mounted_ = true;
  Recorded("/mnt/x.txt", "as recorded", 5);
  const std::string full = rig_->local("/mnt/x.txt");
  ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_REMOVE, "/mnt/x.txt", 9));
  int looks = 0;
  w.SetOnBeforeRecycleSourceLook([&](ScriptedWorker&) {
    ++looks;
    if (c.saved) Spill(full, "saved in the moment");
  });
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveLocal)) << rig_->log();
  ASSERT_EQ(1, looks) << "the move across was reached once\n" << rig_->log();
  if (!c.saved) {
    EXPECT_FALSE(IsFileExist(full.c_str(), false));
    EXPECT_NE("", RecycleRows(*rig_));
    EXPECT_EQ(0u, Record("/mnt/x.txt").syncID);
    return;
  }
  EXPECT_EQ("saved in the moment", Slurp(full)) << rig_->log();
  EXPECT_EQ(5u, Record("/mnt/x.txt").syncID);  // its records stay for its own event
  EXPECT_EQ("", RecycleRows(*rig_));
  EXPECT_EQ("", Leftovers(Working() + "/#ZarqRecycle")) << "the copy stayed";
}

INSTANTIATE_TEST_SUITE_P(Table, RecycleAcross, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AcrossCase>& info) { return info.param.name; });

// ---- Copy temporaries left in the recycle folder ----

using RecycleLeftovers = DownloadTest;

TEST_F(RecycleLeftovers, TheStartUpRescanRemovesThoseOfAnEarlierRun) {
  const std::string bin = Working() + "/#ZarqRecycle";
  const std::string stale = bin + "/" + kCopyTemporaryPrefix + "Ab3dE9xz";
  Spill(stale, "half a copy of a recycled file");
  Spill(bin + "/kept0001", "a recycled file");  // not a temporary's name
  // The next start: its worker is made once the clock that stamps file
  // times has passed the leftover's last change.
  ASSERT_NO_FATAL_FAILURE(WaitFileClockPast(stale));
  Event scan = rig_->localEvent(Event::EV_CREATE, "/", true);
  scan.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
  ScriptedWorker& w = rig_->holding(scan);
  // A copy of this run, on its way in.
  const std::string current = bin + "/" + kCopyTemporaryPrefix + "Qw7rTy2u";
  Spill(current, "a copy being made now");
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan)) << rig_->log();
  EXPECT_FALSE(IsFileExist(stale.c_str(), false)) << rig_->log();
  EXPECT_TRUE(rig_->logged("removed '" + stale + "', a copy an earlier run left unfinished")) << rig_->log();
  EXPECT_EQ("a copy being made now", Slurp(current));
  EXPECT_EQ("a recycled file", Slurp(bin + "/kept0001"));
}

}  // namespace
}  // namespace downloadtest
