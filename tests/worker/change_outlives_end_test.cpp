// A local change of a path outlives the end of another event of that path:
// a remove that finds its path standing again with no record sends what
// stands there; a change pushed while an event of its path is in hand, or
// right as that event ends, is what the queue carries next, whatever the
// ended event left to queue.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "download_fixture.h"

namespace downloadtest {
namespace {

using Op = ScriptedWorker::Op;

class ChangeOutlivesEndTest : public DownloadTest {
 protected:
  size_t Requests(const std::string& action, const std::string& rel) {
    size_t n = 0;
    for (const json& e : rig_->requests()) {
      n += e.value("action", "") == action && e["request"].value("path", "") == rel ? 1 : 0;
    }
    return n;
  }

  // The operations the worker ran, as "<op> <path>" with the event's type.
  static std::vector<std::string> Ran(const ScriptedWorker& w) {
    static const char* const kOps[] = {"upload", "download", "remove-local", "remove-remote",
                                       "expand", "rescan",   "expand-delete"};
    std::vector<std::string> out;
    for (const ScriptedWorker::Call& c : w.calls()) {
      out.push_back(std::string(kOps[c.op]) + " " + c.event.m_path.c_str_utf8() +
                    (c.event.m_type == Event::EV_REMOVE ? " (remove)" : ""));
    }
    return out;
  }
};

// The user's delete reaches the queue as a remove of a path that has no
// record (a file never sent, or one whose record an upload refused by the
// server dropped), and by the time the remove runs the user has saved the
// path again: the save's own event came before the remove or merged into
// it. What stands there goes up, as new; nothing is removed. A path still
// gone sends nothing.
TEST_F(ChangeOutlivesEndTest, ARemoveWithoutARecordSendsWhatStandsThereAgain) {
  const std::string file = "/again-f.txt";
  const std::string folder = "/again-d";
  const std::string saved = "the user's save after the delete";
  Spill(rig_->local(file), saved);
  ASSERT_EQ(0, mkdir(rig_->local(folder).c_str(), 0700));
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  rig_->push(rig_->localEvent(Event::EV_REMOVE, file));
  rig_->push(rig_->localEvent(Event::EV_REMOVE, folder, true));
  // Nothing stands there: nothing is sent.
  rig_->push(rig_->localEvent(Event::EV_REMOVE, "/never.txt"));
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain());

  for (const std::string& rel : {file, folder}) {
    SCOPED_TRACE(rel);
    const auto obj = rig_->server().Get(rel);
    ASSERT_TRUE(obj.has_value()) << "what stands at the path again was not sent";
    EXPECT_EQ(rel == folder, obj->is_dir);
    EXPECT_NE(0u, Record(rel).syncID);
    EXPECT_EQ(0u, Requests("remove", rel));
  }
  EXPECT_EQ(saved, Content(file));
  EXPECT_EQ(0u, Requests("upload", "/never.txt"));
  EXPECT_EQ(0u, Requests("remove", "/never.txt"));
}

// A remove finds the file standing again, unlike its record, and leaves an
// upload to queue once it ends; right as it ends, the user deletes the file
// and the watcher pushes that delete. The delete is the path's last word:
// it goes up as a remove, and no upload of a vanished file takes its place.
TEST_F(ChangeOutlivesEndTest, ADeletePushedAsAnEventEndsOutlivesTheUploadItLeft) {
  const std::string rel = "/late-delete.txt";
  const uint64_t v = rig_->server().Put(rel, "as synced");
  Recorded(rel, "as synced", v);
  Spill(rig_->local(rel), "saved again, unlike the record");
  std::atomic<bool> deleted{false};
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  w.SetOnEventDone([&](ScriptedWorker& self) {
    if (deleted.exchange(true)) return;
    EXPECT_TRUE(self.event_context().current_event.m_type == Event::EV_REMOVE);
    ASSERT_EQ(0, unlink(rig_->local(rel).c_str()));
    rig_->push(rig_->localEvent(Event::EV_REMOVE, rel));
  });
  rig_->push(rig_->localEvent(Event::EV_REMOVE, rel));
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain());
  ASSERT_TRUE(deleted);

  EXPECT_FALSE(rig_->server().Get(rel).has_value()) << "the user's delete was lost";
  EXPECT_EQ(1u, Requests("remove", rel));
  EXPECT_EQ(0u, Requests("upload", rel));
  EXPECT_EQ((std::vector<std::string>{"remove-remote " + rel + " (remove)", "remove-remote " + rel + " (remove)"}),
            Ran(w));
}

// A folder's remove that must wait for server changes below it is given
// back behind them. The user made the folder again while the remove was in
// hand, and the watcher's create merged into its node: the create is the
// folder's state now. It is carried out next, at once; the old remove never
// comes back to take the folder the user made.
TEST_F(ChangeOutlivesEndTest, AChangeThatCameWhileARemoveWaitedForContentsTakesItsPlace) {
  const std::string made_again = "/waits-made-again";  // the user's create came in while it was in hand
  const std::string alone = "/waits-alone";            // nothing came meanwhile
  std::atomic<int> given_back{0};
  ScriptedWorker& w = rig_->addWorker();
  w.SetScript(ScriptedWorker::kRemoveRemote, [&](ScriptedWorker& self) {
    const Event& ev = self.event_context().current_event;
    if ((ev.m_mode & Event::F_AFTER_CONTENTS) != 0) return ERR_OK;
    given_back.fetch_add(1);
    if (ev.m_path == made_again) rig_->push(rig_->localEvent(Event::EV_CREATE, made_again, true));
    self.report().after_contents = true;
    return ERR_OK;
  });
  rig_->push(rig_->localEvent(Event::EV_REMOVE, made_again, true));
  rig_->push(rig_->localEvent(Event::EV_REMOVE, alone, true));
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain());
  EXPECT_EQ(2, given_back.load());

  auto of = [&](const std::string& rel) {
    std::vector<ScriptedWorker::Call> out;
    for (const ScriptedWorker::Call& c : w.calls()) {
      if (c.event.m_path.c_str_utf8() == rel) out.push_back(c);
    }
    return out;
  };
  // The create (a folder made again is compared anew below it, then goes
  // up), and never the remove again.
  const std::vector<ScriptedWorker::Call> again = of(made_again);
  ASSERT_GE(again.size(), 2u) << ::testing::PrintToString(Ran(w));
  for (size_t i = 1; i < again.size(); ++i) {
    EXPECT_NE(Event::EV_REMOVE, again[i].event.m_type) << "the user's create was replaced by the old remove";
  }
  EXPECT_EQ(Event::EV_CREATE, again[1].event.m_type);
  // Alone, the remove comes back marked to go after what waits below it.
  const std::vector<ScriptedWorker::Call> waited = of(alone);
  ASSERT_EQ(2u, waited.size()) << ::testing::PrintToString(Ran(w));
  EXPECT_EQ(ScriptedWorker::kRemoveRemote, waited[1].op);
  EXPECT_NE(0u, waited[1].event.m_mode & Event::F_AFTER_CONTENTS);
}

}  // namespace
}  // namespace downloadtest
