// A local remove against changes it had not met: server changes pulled at
// or below a removed folder and not yet carried out, and a file that stands
// at the removed name again with content its record does not know. Both
// are carried out by the real worker loop against the stand-in.
#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "download_fixture.h"

namespace downloadtest {
namespace {

using testsupport::ServerStandIn;

class RemovalUnmetChangesTest : public DownloadTest {
 protected:
  // An upload broken off while it waits for its reply gives up at the
  // reply's time-out: kept short.
  void Tune(WorkerRig::Options& options) override { options.timing.worker_reply_timeout = std::chrono::seconds(2); }

  // One worker with the real operations; `hook` runs with each event in
  // hand.
  ScriptedWorker& Worker(std::function<void(ScriptedWorker&)> hook) {
    ScriptedWorker& w = rig_->addWorker();
    w.UseRealOperations();
    w.SetOnEventInHand(std::move(hook));
    return w;
  }

  size_t Removes(const std::string& rel) {
    size_t n = 0;
    for (const json& e : rig_->requests()) {
      n += e.value("action", "") == "remove" && e["request"].value("path", "") == rel ? 1 : 0;
    }
    return n;
  }
};

// The user removes folder /d. Once its remove is in hand, a pull brings
// another client's newer /d/x.txt into the queue below it: the server
// counts that change as known to this daemon and would remove it with the
// folder. The change comes down first, with the folder; the remove goes up
// only for what the daemon had met (/d/a.txt), and /d stays on both sides.
TEST_F(RemovalUnmetChangesTest, AServerChangePulledBelowARemovedFolderComesDownFirst) {
  const uint64_t d = rig_->server().Mkdir("/d");
  const uint64_t x = rig_->server().Put("/d/x.txt", "x as synced");
  const uint64_t a = rig_->server().Put("/d/a.txt", "a as synced");
  RecordedDir("/d", d);
  DBFileInfo folder = Record("/d");
  folder.maxSyncID = a;
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(folder));
  Recorded("/d/x.txt", "x as synced", x);
  Recorded("/d/a.txt", "a as synced", a);
  ASSERT_EQ(0, rig_->eventDb().setSyncId(a));
  const std::string theirs = "x as another client saved it";
  rig_->server().Put("/d/x.txt", theirs);
  std::error_code ec;
  std::filesystem::remove_all(rig_->local("/d"), ec);
  ASSERT_FALSE(ec) << ec.message();

  std::atomic<bool> pulled{false};
  Worker([&](ScriptedWorker& self) {
    const Event& ev = self.event_context().current_event;
    if (pulled.load() || ev.isServerEvent() || ev.m_path != "/d") return;
    pulled = true;
    EXPECT_EQ(ERR_OK, rig_->pullServer());
  });
  rig_->push(rig_->localEvent(Event::EV_REMOVE, "/d", true));
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain());
  ASSERT_TRUE(pulled);

  EXPECT_EQ(theirs, Content("/d/x.txt")) << "the other client's version was removed";
  EXPECT_EQ(theirs, Slurp(rig_->local("/d/x.txt")));
  EXPECT_FALSE(rig_->server().Get("/d/a.txt").has_value()) << "the user's remove of what it had met was lost";
  EXPECT_FALSE(std::filesystem::exists(rig_->local("/d/a.txt")));
  EXPECT_TRUE(rig_->server().Get("/d").has_value());
  EXPECT_EQ(0u, Removes("/d"));
}

// The user removes file /f.txt while another client has replaced it on the
// server by folder /f.txt (with a file in it, or empty). The remove names
// only the path: the server would take the folder for the object removed,
// with everything below it the daemon has pulled. Once the folder's
// changes are pulled (before the remove is taken, or while it is in
// hand), the remove waits for them: the folder comes down, and nothing of
// it is removed on either side.
struct FolderInPlace {
  const char* name;
  bool content;       // the other client's folder holds a file
  bool pull_in_hand;  // pulled while the remove is in hand, else before it is queued
};

void PrintTo(const FolderInPlace& c, std::ostream* os) { *os << c.name; }

class FileRemoveMeetsAFolder : public RemovalUnmetChangesTest,
                               public ::testing::WithParamInterface<FolderInPlace> {};

TEST_P(FileRemoveMeetsAFolder, TheOtherClientsFolderStaysAndComesDown) {
  const FolderInPlace& c = GetParam();
  const std::string rel = "/f.txt";
  const uint64_t v = rig_->server().Put(rel, "the file as synced");
  Recorded(rel, "the file as synced", v);
  ASSERT_EQ(0, rig_->eventDb().setSyncId(v));
  std::vector<ServerStandIn::Change> theirs = {ServerStandIn::Change::Remove(rel), ServerStandIn::Change::Mkdir(rel)};
  if (c.content) theirs.push_back(ServerStandIn::Change::Put(rel + "/x.txt", "theirs"));
  ASSERT_EQ(theirs.size(), rig_->server().Apply(theirs).size());
  ASSERT_EQ(0, unlink(rig_->local(rel).c_str()));
  if (!c.pull_in_hand) {
    ASSERT_EQ(ERR_OK, rig_->pullServer());
  }

  std::atomic<bool> pulled{!c.pull_in_hand};
  Worker([&](ScriptedWorker& self) {
    const Event& ev = self.event_context().current_event;
    if (pulled.load() || ev.isServerEvent() || ev.m_path != rel.c_str()) return;
    pulled = true;
    EXPECT_EQ(ERR_OK, rig_->pullServer());
  });
  rig_->push(rig_->localEvent(Event::EV_REMOVE, rel));
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain());
  ASSERT_TRUE(pulled);

  const auto folder = rig_->server().Get(rel);
  ASSERT_TRUE(folder.has_value()) << "the other client's folder was removed";
  EXPECT_TRUE(folder->is_dir);
  EXPECT_TRUE(std::filesystem::is_directory(rig_->local(rel))) << "the folder did not come down";
  if (c.content) {
    EXPECT_EQ("theirs", Content(rel + "/x.txt"));
    EXPECT_EQ("theirs", Slurp(rig_->local(rel + "/x.txt")));
  }
  EXPECT_EQ(0u, Removes(rel));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileRemoveMeetsAFolder,
                         ::testing::Values(FolderInPlace{"FolderWithAFilePulledFirst", true, false},
                                           FolderInPlace{"FolderWithAFilePulledInHand", true, true},
                                           FolderInPlace{"EmptyFolderPulledFirst", false, false},
                                           FolderInPlace{"EmptyFolderPulledInHand", false, true}),
                         [](const ::testing::TestParamInfo<FolderInPlace>& info) { return info.param.name; });

// The upload of the user's last save waits for its reply when a remove of
// the same path arrives (a rename over the name, read as its remove): the
// upload is broken off, given back, and its queue node now holds the
// remove. The remove finds the file there, unlike its record: the save goes
// up all the same, and nothing is removed.
TEST_F(RemovalUnmetChangesTest, ARemoveThatFindsItsFileChangedSendsTheFile) {
  const std::string rel = "/f03.txt";
  const uint64_t v = rig_->server().Put(rel, "the old save");
  Recorded(rel, "the old save", v);
  const std::string last = "the user's last save, longer than the old one";
  Spill(rig_->local(rel), last);
  // Held until the upload is broken off, then refused: nothing of it is
  // committed.
  const uint64_t held = rig_->server().Fault(
      {{"action", "upload"}, {"hold", "reply"}, {"error", 0x7000}, {"hold_max_ms", 60000}});
  ASSERT_NE(0u, held);
  Worker(nullptr);
  rig_->push(rig_->localEvent(Event::EV_MODIFY, rel));
  rig_->startWorkers();
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        for (const json& e : rig_->server().Journal()) {
          if (e.value("event", "") == "fault" && e.value("rule", json::array()) == json::array({held})) return true;
        }
        return false;
      },
      std::chrono::seconds(20)))
      << "the upload did not reach the stand-in";
  rig_->push(rig_->localEvent(Event::EV_REMOVE, rel));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return rig_->logged("HandleError: Interrupted"); },
                                     std::chrono::seconds(20)))
      << "the upload was not broken off";
  ASSERT_TRUE(rig_->server().Call({{"op", "release"}, {"gate", "reply"}}).has_value());
  ASSERT_TRUE(rig_->drain());

  EXPECT_EQ(last, Content(rel)) << "the user's last save did not go up";
  EXPECT_EQ(last, Slurp(rig_->local(rel)));
  EXPECT_EQ(0u, Removes(rel));
}

}  // namespace
}  // namespace downloadtest
