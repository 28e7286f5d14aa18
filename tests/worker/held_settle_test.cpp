// The worker's loop and the server changes held for a volume: the row of a
// held change stays while its released event waits, is given back, fails
// or is held again, and goes once a server event of its path (no older
// than it) is done; a folder's remove takes the rows below it. Operations
// are scripted: what counts is how the loop ends each event.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/event.h"
#include "session/file_event_db.h"
#include "support/temp_dir.h"
#include "support/worker_rig.h"
#include "transport/error_code.h"

namespace {

using testsupport::ScriptedWorker;
using testsupport::WorkerRig;
using namespace std::chrono_literals;

struct SettleCase {
  const char* name;
  bool server;
  Event::Type type;
  const char* path;
  bool is_dir;
  uint64_t sync_id;
  bool held_again;  // the operation holds its event again (the volume gone again)
  std::vector<std::string> left;  // the paths held afterwards
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kAll{"/m/d/f", "/m/d2/h", "/m/a", "/m/d/g"};

const SettleCase kSettleCases[] = {
    {"DownloadDone", true, Event::EV_MODIFY, "/m/a", false, 9, false, {"/m/d/f", "/m/d2/h", "/m/d/g"}},
    {"NewerDownloadDone", true, Event::EV_MODIFY, "/m/a", false, 12, false, {"/m/d/f", "/m/d2/h", "/m/d/g"}},
    {"OlderDownloadDone", true, Event::EV_MODIFY, "/m/a", false, 8, false, kAll},
    {"HeldAgain", true, Event::EV_MODIFY, "/m/a", false, 9, true, kAll},
    {"FileRemoveDone", true, Event::EV_REMOVE, "/m/a", false, 9, false, {"/m/d/f", "/m/d2/h", "/m/d/g"}},
    {"FolderRemoveDone", true, Event::EV_REMOVE, "/m/d", true, 9, false, {"/m/d2/h", "/m/a", "/m/d/g"}},
    {"FolderRemoveHeldAgain", true, Event::EV_REMOVE, "/m/d", true, 9, true, {"/m/d/f", "/m/d2/h", "/m/a", "/m/d/g", "/m/d"}},
    {"ForcedDownloadDone", true, Event::EV_MODIFY, "/m/a", false, MAX_SYNC_ID, false, kAll},
    {"LocalEditDone", false, Event::EV_MODIFY, "/m/a", false, 0, false, kAll},
};

class HeldSettle : public testsupport::TempDirTest, public ::testing::WithParamInterface<SettleCase> {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<WorkerRig>(Path());
    FileEventDB& db = rig_->eventDb();
    DBFileInfo folder;
    folder.path = "/m";
    folder.fileType = 1;
    folder.isExist = 1;
    folder.syncID = 1;
    folder.maxSyncID = 1;
    ASSERT_EQ(0, db.setEventInfo(folder));
    ASSERT_EQ(0, db.addMountPoint("/m"));
    for (const auto& [path, sync_id] : {std::pair{"/m/d/f", 5}, {"/m/d2/h", 5}, {"/m/a", 9}, {"/m/d/g", 11}}) {
      ASSERT_EQ(0, db.holdServerChange(Change(path, sync_id), "/m")) << path;
    }
  }
  void TearDown() override { rig_.reset(); }

  Event Change(const char* path, uint64_t sync_id, Event::Type type = Event::EV_MODIFY, bool is_dir = false) const {
    return rig_->serverEvent(type, path, sync_id, is_dir);
  }

  std::vector<std::string> Held() {
    std::vector<FileEventDB::HeldChange> held;
    EXPECT_EQ(0, rig_->eventDb().getHeldServerChanges("/m", held));
    std::vector<std::string> out;
    for (const FileEventDB::HeldChange& h : held) out.push_back(h.event.m_path.c_str_utf8());
    return out;
  }

  std::unique_ptr<WorkerRig> rig_;
};

TEST_P(HeldSettle, ARowGoesOnlyWithItsDoneChange) {
  const SettleCase& c = GetParam();
  ScriptedWorker& w = rig_->addWorker();
  const ScriptedWorker::Op op = !c.server ? ScriptedWorker::kUpload
                                : c.type == Event::EV_REMOVE ? ScriptedWorker::kRemoveLocal
                                                             : ScriptedWorker::kDownload;
  w.SetScript(op, [&c](ScriptedWorker& self) {
    if (c.held_again) {
      // As away_hold does: the change kept again, under a new row.
      const Event& ev = self.event_context().current_event;
      if (self.event_context().root_entry.event_db->holdServerChange(ev, "/m") != 0) return ERR_SYS;
      self.report().held = true;
    }
    return ERR_OK;
  });
  const Event ev = c.server ? Change(c.path, c.sync_id, c.type, c.is_dir) : rig_->localEvent(c.type, c.path);
  rig_->startWorkers();
  const WorkerRig::Outcome outcome = rig_->runOne(ev);
  ASSERT_EQ(ERR_OK, outcome.result) << rig_->log();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  rig_->stopWorkers();
  std::vector<std::string> want = c.left;
  std::vector<std::string> got = Held();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldSettle, ::testing::ValuesIn(kSettleCases),
                         [](const ::testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

// A released change whose first attempt fails (retried) or is given back
// keeps its row through both; done at last, it goes.
TEST_F(HeldSettle, AFailedOrGivenBackChangeKeepsItsRow) {
  ScriptedWorker& w = rig_->addWorker();
  int runs = 0;
  std::vector<bool> held_at_run;
  w.SetScript(ScriptedWorker::kDownload, [&](ScriptedWorker&) {
    const std::vector<std::string> held = Held();
    held_at_run.push_back(std::find(held.begin(), held.end(), "/m/a") != held.end());
    ++runs;
    return runs == 1 ? ERR_IO : runs == 2 ? ERR_INT : ERR_OK;
  });
  rig_->push(Change("/m/a", 9));
  rig_->startWorkers();
  ASSERT_TRUE(w.waitForCalls(3, 15s)) << rig_->log();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  rig_->stopWorkers();
  EXPECT_EQ((std::vector<bool>{true, true, true}), held_at_run);
  EXPECT_EQ((std::vector<std::string>{"/m/d/f", "/m/d2/h", "/m/d/g"}), Held());
}

}  // namespace
