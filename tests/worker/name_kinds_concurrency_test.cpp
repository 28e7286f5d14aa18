// A server delete of a file and the server's new folder at its name, on two
// workers: the folder's download waits until the delete is done, so the
// delete recycles the file it judged and the folder arrives after it, with
// its record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>

#include "download_fixture.h"
#include "session/event_manager.h"

namespace downloadtest {
namespace {

using namespace std::chrono_literals;

using NameKinds = DownloadTest;

TEST_F(NameKinds, AServerFileDeleteAndTheServersFolderAtItsNameNeverCross) {
  Recorded("/x", "the old file", rig_->server().Put("/x", "the old file", 1600000000));
  rig_->server().Remove("/x");
  Event remove = rig_->serverEvent(Event::EV_REMOVE, "/x", rig_->server().Head());
  remove.m_max_id = rig_->server().Head();
  const uint64_t folder_version = rig_->server().Mkdir("/x", 1600000100);

  // Both workers carry events out for real; a download begun while the
  // delete runs is the fault.
  std::atomic<bool> removing{false};
  std::atomic<bool> crossed{false};
  std::atomic<bool> in_recycle_move{false};
  std::atomic<bool> waited_out{false};
  const auto wrap = [&](ScriptedWorker& w) {
    w.UseRealOperations();
    w.SetScript(ScriptedWorker::kRemoveLocal, [&](ScriptedWorker& self) {
      removing = true;
      const ErrorCode r = self.RealOperation(ScriptedWorker::kRemoveLocal);
      removing = false;
      return r;
    });
    w.SetScript(ScriptedWorker::kDownload, [&](ScriptedWorker& self) {
      if (removing) crossed = true;
      return self.RealOperation(ScriptedWorker::kDownload);
    });
  };
  const std::string held_back = "'/x' waits: its other kind is with a task";
  ScriptedWorker& first = rig_->addWorker();
  wrap(first);
  // The delete has judged the file unchanged: it goes on once the folder's
  // event was held back, or the folder stands at the path.
  first.SetOnBeforeRecycleMove([&](ScriptedWorker&) {
    in_recycle_move = true;
    struct stat st;
    const bool seen = testsupport::ServerStandIn::WaitFor(
        [&] {
          return rig_->logged(held_back) || (lstat(rig_->local("/x").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        },
        20s);
    if (!seen) waited_out = true;
  });
  rig_->push(remove);
  rig_->startWorkers();
  ASSERT_TRUE(testsupport::ServerStandIn::WaitFor([&] { return in_recycle_move.load(); }, 20s)) << rig_->log();

  rig_->push(ServerChange("/x"));
  wrap(rig_->addWorker());
  rig_->startWorkers();
  ASSERT_TRUE(testsupport::ServerStandIn::WaitFor(
      [&] {
        struct stat st;
        return lstat(rig_->local("/x").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Record("/x").fileType != 0;
      },
      20s))
      << "the server's folder never arrived\n"
      << rig_->log();
  ASSERT_TRUE(rig_->drain());
  EXPECT_FALSE(waited_out) << "neither held back nor put in place\n" << rig_->log();
  EXPECT_FALSE(crossed) << "the folder's download ran beside the file's delete\n" << rig_->log();
  EXPECT_EQ(folder_version, Record("/x").syncID);
  // The judged file went into the recycle folder, and nothing else did.
  const TreeSnapshot recycled = TreeSnapshot::Take(Working() + "/#ZarqRecycle");
  ASSERT_EQ(1u, recycled.entries().size()) << rig_->log();
  EXPECT_EQ("the old file", Slurp(Working() + "/#ZarqRecycle" + recycled.entries().begin()->first));
  for (const std::string& a : rig_->actions()) EXPECT_NE("remove", a);
  EXPECT_TRUE(rig_->server().Get("/x").has_value());
}

}  // namespace
}  // namespace downloadtest
