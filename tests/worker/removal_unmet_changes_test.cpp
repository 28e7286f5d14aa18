// A local remove against changes it had not met: server changes pulled at
// or below a removed folder and not yet carried out, and a file that stands
// at the removed name again with content its record does not know. Both
// are carried out by the real worker loop against the stand-in.
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "download_fixture.h"

namespace downloadtest {
namespace {

class RemovalUnmetChangesTest : public DownloadTest {
 protected:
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

// The upload of the user's last save is in hand when a remove of the same
// path arrives (a rename over the name, read as its remove): the upload is
// broken off and its node now holds the remove. The remove finds the file
// there, unlike its record: the save goes up all the same. A file that
// stands there as recorded sends nothing.
TEST_F(RemovalUnmetChangesTest, ARemoveThatFindsItsFileChangedSendsTheFile) {
  struct Case {
    const char* name;
    std::string on_disk;
    std::string on_server;
  } cases[] = {
      {"changed", "the user's last save, longer than the old one", "the user's last save, longer than the old one"},
      {"as recorded", "the old save", "the old save"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/f" + std::to_string(++n) + ".txt";
    const uint64_t v = rig_->server().Put(rel, "the old save");
    Recorded(rel, "the old save", v);
    if (c.on_disk != "the old save") Spill(rig_->local(rel), c.on_disk);
  }
  std::set<std::string> replaced;  // the worker's thread only
  std::atomic<int> removes_pushed{0};
  Worker([&](ScriptedWorker& self) {
    const Event& ev = self.event_context().current_event;
    if (ev.m_type == Event::EV_REMOVE || !replaced.insert(ev.m_path.c_str_utf8()).second) return;
    rig_->push(rig_->localEvent(Event::EV_REMOVE, ev.m_path.c_str_utf8()));
    ++removes_pushed;
  });
  n = 0;
  for (const Case& c : cases) {
    (void)c;
    rig_->push(rig_->localEvent(Event::EV_MODIFY, "/f" + std::to_string(++n) + ".txt"));
  }
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain());

  EXPECT_EQ(2, removes_pushed.load());
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/f" + std::to_string(++n) + ".txt";
    EXPECT_EQ(c.on_server, Content(rel));
    EXPECT_EQ(c.on_disk, Slurp(rig_->local(rel)));
    EXPECT_EQ(0u, Removes(rel));
  }
}

}  // namespace
}  // namespace downloadtest
