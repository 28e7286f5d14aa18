// EventManager: hand-out order, done and redo, hand-over of newer events,
// aborts, expands and rescans, counts, and what it writes to the
// file-status database and the user interface.
#include "session/event_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_manager_view.h"
#include "event_queue_fixture.h"
#include "support/recording_task.h"

namespace {

// A remove of "/d" asks its turn; one let go ends at once, as its answer
// would end it.
EventManager::FolderRemoveTurn RemoveTurn(EventManager& em, uint64_t sess,
                                          const EventManager::FolderRemoveTerms& terms) {
  const EventManager::FolderRemoveTurn turn = em.BeginFolderRemove(sess, "/d", terms);
  if (turn == EventManager::FolderRemoveTurn::kGo) em.EndFolderRemove(sess);
  return turn;
}

// Event tokens of the scenarios: [<sess>.]<origin><type><kind>:<path>[@<sync id>]
//   origin L local, S server; type + create, ~ modify, - remove, 0 empty;
//   kind f file, d folder, x expand (folder), r rescan (folder),
//   X expand without F_DIR. Session 1 when not given.
Event ParseEvent(const std::string& token) {
  Event ev;
  std::string t = token;
  ev.m_sess_id = 1;
  size_t dot = t.find('.');
  size_t colon = t.find(':');
  if (dot != std::string::npos && dot < colon) {
    ev.m_sess_id = std::stoull(t.substr(0, dot));
    t = t.substr(dot + 1);
    colon = t.find(':');
  }
  if (colon != 3) throw std::invalid_argument("bad event token " + token);
  if (t[0] == 'S') ev.m_mode |= Event::F_SERVER;
  switch (t[1]) {
    case '+': ev.m_type = Event::EV_CREATE; break;
    case '~': ev.m_type = Event::EV_MODIFY; break;
    case '-': ev.m_type = Event::EV_REMOVE; break;
    case '0': ev.m_type = Event::EV_EMPTY; break;
    default: throw std::invalid_argument("bad type in " + token);
  }
  switch (t[2]) {
    case 'f': break;
    case 'd': ev.m_mode |= Event::F_DIR; break;
    case 'x': ev.m_mode |= Event::F_DIR | Event::F_EXPAND; break;
    case 'r': ev.m_mode |= Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN; break;
    case 'X': ev.m_mode |= Event::F_EXPAND; break;
    default: throw std::invalid_argument("bad kind in " + token);
  }
  std::string path = t.substr(4);
  size_t at = path.find('@');
  if (at != std::string::npos) {
    ev.m_sync_id = std::stoull(path.substr(at + 1));
    path = path.substr(0, at);
  }
  ev.m_path = path.c_str();
  return ev;
}

// The token of an event, for comparison with the expected one.
std::string Token(const Event& ev) {
  std::string t = ev.m_sess_id == 1 ? "" : std::to_string(ev.m_sess_id) + ".";
  t += ev.isServerEvent() ? 'S' : 'L';
  const char types[] = {'0', '+', '-', '~', 'R'};
  t += (ev.m_type >= 0 && ev.m_type <= 4) ? types[ev.m_type] : '?';
  if (ev.isRescan()) {
    t += 'r';
  } else if (ev.isExpand()) {
    t += ev.isDir() ? 'x' : 'X';
  } else {
    t += ev.isDir() ? 'd' : 'f';
  }
  t += ':';
  t += ev.m_path.c_str_utf8();
  return t;
}

// The expected token without a sync id (hand-outs are compared without it).
std::string Strip(const std::string& token) { return token.substr(0, token.find('@')); }

// Runs one scenario against a fresh EventManager. Steps:
//   push <event>              PushLocalEvent / PushServerEvent by origin
//   expand <path>             IssueExpand (session 1)
//   rescan <path>             IssueRescan without merge (session 1)
//   continue <task> <path> <after>  ContinueRescan from the task of a
//                             rescan of <path> (session 1) resuming after <after>
//   pull <task> <event|->     PullEvent gives that event, or -1
//   done <task> <event|0>     DoneEvent hands over that event (-1), or 0
//   redo <task> <0|-1>        RedoEvent of the task's event in hand
//   redo-as <task> <event> <0|-1>  RedoEvent of another event
//   aborts <task> <n>         SetAbort(true) calls on the task so far
//   queue <n> / held <n>      ready-queue entries / tasks with an event
//   count <sess> <all> <server>   the two count queries
//   expands <path>...         the session 1 expand list, oldest first
//   rows <n>                  file-status rows
//   empty                     every tree has no node left
class Scenario {
 public:
  Scenario(EventManager& em, std::function<size_t()> rows) : em_(em), rows_(std::move(rows)) {}

  void Run(const std::vector<std::string>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + steps[i]);
      Step(steps[i]);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  testsupport::RecordingTask& TaskOf(int n) {
    auto& t = tasks_[n];
    if (!t) t = std::make_unique<testsupport::RecordingTask>();
    return *t;
  }

  void Step(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "push") {
      std::string tok;
      in >> tok;
      Event ev = ParseEvent(tok);
      if (ev.isServerEvent()) {
        em_.PushServerEvent(ev);
      } else {
        em_.PushLocalEvent(ev);
      }
    } else if (op == "expand" || op == "rescan") {
      std::string path;
      in >> path;
      if (op == "expand") {
        em_.IssueExpand(1, path.c_str());
      } else {
        em_.IssueRescan(1, path.c_str(), false);
      }
    } else if (op == "continue") {
      int n;
      std::string path, after;
      in >> n >> path >> after;
      Event ev = ParseEvent("L+r:" + path);
      ev.m_opt = after.c_str();
      em_.ContinueRescan(&TaskOf(n), ev);
    } else if (op == "pull") {
      int n;
      std::string want;
      in >> n >> want;
      Event out;
      int rc = em_.PullEvent(&TaskOf(n), out);
      if (want == "-") {
        EXPECT_EQ(rc, -1) << Token(out);
      } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Token(out), Strip(want));
        held_[n] = out;
      }
    } else if (op == "done") {
      int n;
      std::string want;
      in >> n >> want;
      Event out;
      int rc = em_.DoneEvent(&TaskOf(n), out);
      if (want == "0") {
        EXPECT_EQ(rc, 0) << Token(out);
      } else {
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(Token(out), Strip(want));
        held_[n] = out;
      }
    } else if (op == "redo") {
      int n, want;
      in >> n >> want;
      EXPECT_EQ(em_.RedoEvent(&TaskOf(n), held_[n]), want);
    } else if (op == "redo-as") {
      int n, want;
      std::string tok;
      in >> n >> tok >> want;
      EXPECT_EQ(em_.RedoEvent(&TaskOf(n), ParseEvent(tok)), want);
    } else if (op == "aborts") {
      int n, want;
      in >> n >> want;
      EXPECT_EQ(TaskOf(n).abort_calls.load(), want);
    } else if (op == "queue") {
      size_t want;
      in >> want;
      EXPECT_EQ(EventManagerInspector::QueueLength(em_), want);
    } else if (op == "held") {
      size_t want;
      in >> want;
      EXPECT_EQ(EventManagerInspector::Held(em_), want);
    } else if (op == "count") {
      uint64_t sess;
      size_t all, server;
      in >> sess >> all >> server;
      EXPECT_EQ(em_.GetAllPendingEventCount(sess), all);
      EXPECT_EQ(em_.GetPendingServerEvent(sess), server);
    } else if (op == "expands") {
      std::vector<std::string> want;
      for (std::string p; in >> p;) want.push_back(p);
      EXPECT_EQ(EventManagerInspector::Expands(em_, 1), want);
    } else if (op == "rows") {
      size_t want;
      in >> want;
      EXPECT_EQ(rows_(), want);
    } else if (op == "empty") {
      EXPECT_EQ(EventManagerInspector::TreeLeftovers(em_), std::vector<std::string>{});
    } else {
      FAIL() << "unknown step " << op;
    }
  }

  EventManager& em_;
  std::function<size_t()> rows_;
  std::map<int, std::unique_ptr<testsupport::RecordingTask>> tasks_;
  std::map<int, Event> held_;
};

struct ScenarioCase {
  const char* name;
  std::vector<std::string> steps;
};

void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

const ScenarioCase kScenarios[] = {
    {"two sessions alternate, one event per pull",
     {"push L+f:/a", "push L+f:/b", "push 2.L+f:/c", "push 2.L+f:/d", "pull 1 L+f:/a", "pull 2 2.L+f:/c",
      "pull 3 L+f:/b", "pull 4 2.L+f:/d", "pull 5 -"}},
    {"a pool whose only event is in progress keeps its turn until done",
     {"push L+f:/a", "pull 1 L+f:/a", "queue 1", "pull 2 -", "queue 1", "done 1 0", "queue 1", "pull 2 -",
      "queue 0", "push L+f:/b", "queue 1", "pull 2 L+f:/b"}},
    {"a local modify during an upload is handed over by DoneEvent",
     {"push L+f:/a", "pull 1 L+f:/a", "push L~f:/a", "aborts 1 0", "pull 2 -", "done 1 L~f:/a", "done 1 0",
      "count 1 0 0", "empty"}},
    {"a local remove during an upload aborts it and is handed over",
     {"push L~f:/a", "pull 1 L~f:/a", "push L-f:/a", "aborts 1 1", "done 1 L-f:/a", "done 1 0", "empty"}},
    {"a local remove during a local create aborts it",
     {"push L+f:/a", "pull 1 L+f:/a", "push L-f:/a", "aborts 1 1", "done 1 L-f:/a"}},
    {"a server remove during an upload does not abort it",
     {"push L~f:/a", "pull 1 L~f:/a", "push S-f:/a@3", "aborts 1 0", "done 1 L~f:/a", "done 1 0", "empty"}},
    {"a local remove during a download does not abort it",
     {"push S+f:/a@3", "pull 1 S+f:/a", "push L-f:/a", "aborts 1 0"}},
    {"a remove of a folder leaves the upload of a file of that name alone",
     {"push L+f:/a", "pull 1 L+f:/a", "push L-d:/a", "aborts 1 0", "done 1 0", "pull 1 L-d:/a", "done 1 0",
      "empty"}},
    {"a second expand with the same mode aborts the running one and is queued",
     {"expand /a", "pull 1 L+x:/a", "expand /a", "aborts 1 1", "pull 2 L+x:/a", "done 1 0", "done 2 0"}},
    {"an expand with another mode does not abort",
     {"expand /a", "pull 1 L+x:/a", "rescan /a", "aborts 1 0", "pull 2 L+r:/a"}},
    {"a local remove of a folder aborts its expander",
     {"expand /a", "pull 1 L+x:/a", "push L-d:/a", "aborts 1 1", "done 1 0", "pull 1 L-d:/a"}},
    {"a rescan of / empties the expand list and queues the root modify first",
     {"expand /a", "expand /b", "expands /a /b", "rescan /", "expands /", "pull 1 L~d:/", "pull 2 L+r:/",
      "pull 3 -", "done 1 0", "done 2 0", "empty"}},
    // A rescan carried out in part queues its rest behind the tree's events
    // and in front of nothing: what it would replace may lie in the part
    // already decided.
    {"a rescan's continuation goes behind the tree's events and replaces no expand",
     {"rescan /", "pull 1 L~d:/", "pull 2 L+r:/", "push L+f:/x", "expand /a", "continue 2 / /b/f", "aborts 2 0",
      "expands /a />/b/f", "done 2 0", "done 1 0", "pull 2 L+f:/x", "pull 3 L+x:/a", "pull 4 L+r:/", "done 4 0",
      "done 3 0", "done 2 0", "empty"}},
    {"a continuation is dropped while a new rescan of its folder waits",
     {"rescan /a", "pull 1 L+r:/a", "rescan /a", "aborts 1 1", "continue 1 /a /a/f", "expands /a", "done 1 0",
      "pull 1 L+r:/a", "pull 2 -"}},
    {"a continuation is dropped while another task rescans its folder, and aborts it not",
     {"push L+f:/x", "rescan /a", "pull 1 L+f:/x", "pull 2 L+r:/a", "continue 3 /a /a/f", "aborts 2 0",
      "expands", "done 2 0", "continue 3 /a /a/f", "expands /a>/a/f"}},
    {"a new rescan of / replaces a waiting continuation",
     {"push L+f:/x", "continue 1 / /b", "expands />/b", "rescan /", "expands /"}},
    {"an expand without F_DIR and an empty event are never queued",
     {"push L+X:/a", "push L0f:/b", "push S+X:/c", "queue 0", "rows 0", "pull 1 -", "count 1 0 0"}},
    {"the counts leave out expands; an unknown session counts 0",
     {"expand /a", "push L+f:/b", "push S+f:/c@4", "count 1 2 1", "count 9 0 0", "pull 1 L+f:/b",
      "count 1 2 1", "done 1 0", "count 1 1 1"}},
    {"an event of a session not in the registry is dropped",
     {"push 9.L+f:/a", "queue 0", "rows 0", "count 9 0 0"}},
    {"unsafe paths are dropped",
     {"push L+f:/a/../b", "push L+f:a", "push L+d:/a/", "push L+f:/a//b", "push S+f:/./a@1",
      "push L+f:/.ZarqelonWorkingDirectory/x", "queue 0", "rows 0"}},
    {"a redo gives the event back for any task",
     {"push L+f:/a", "pull 1 L+f:/a", "redo 1 0", "held 0", "pull 2 L+f:/a", "done 2 0", "empty"}},
    {"a redo of an event the task does not hold is refused",
     {"push L+f:/a", "pull 1 L+f:/a", "redo-as 2 L+f:/a -1", "redo-as 1 L+d:/a -1", "pull 3 -", "done 1 0",
      "empty"}},
    // mkdir a; mv a b: one task creates /a, another expands it, and both
    // see the remove. The expander lets go; the creator takes the remove.
    {"the remove of a folder being created and expanded goes to one task",
     {"push L+d:/a", "expand /a", "pull 1 L+d:/a", "pull 2 L+x:/a", "push L-d:/a", "aborts 1 1", "aborts 2 1",
      "done 2 0", "held 1", "pull 3 -", "done 1 L-d:/a", "pull 3 -", "done 1 0", "count 1 0 0", "empty"}},
    {"a redo of an expand is refused without touching the folder's node",
     {"push L+d:/a", "expand /a", "pull 1 L+d:/a", "pull 2 L+x:/a", "redo 2 -1", "held 1", "pull 3 -",
      "done 2 0", "done 1 0", "empty"}},
    // The folder's event waits while the file's is in hand; the file's
    // newer event is handed over, the folder's never.
    {"a file and a folder of one name: hand-over follows the kind",
     {"push L+f:/x", "pull 1 L+f:/x", "push S+d:/x@3", "pull 2 -", "push L~f:/x", "done 1 L~f:/x", "pull 2 -",
      "done 1 0", "pull 2 S+d:/x", "done 2 0", "count 1 0 0", "empty"}},
    {"a file and a folder of one name: redo follows the kind",
     {"push L+f:/x", "pull 1 L+f:/x", "push S+d:/x@3", "push L~f:/x", "redo 1 0", "held 0", "count 1 2 1",
      "pull 2 L~f:/x", "pull 3 -", "done 2 0", "pull 3 S+d:/x", "done 3 0", "count 1 0 0", "empty"}},
    // A file replaced by a folder, or the reverse: the remove of the old
    // object and the upload of the new one both act on the name's record
    // and server object, so they never run at once; other work goes on.
    {"a local file and a local folder of one name are never with two tasks",
     {"push L-f:/x", "push L+d:/x", "push L+f:/y", "pull 1 L-f:/x", "pull 2 L+f:/y", "pull 3 -", "done 2 0",
      "pull 2 -", "done 1 0", "pull 3 L+d:/x", "pull 1 -", "push L+f:/x", "pull 1 -", "done 3 0",
      "pull 1 L+f:/x", "done 1 0", "count 1 0 0", "empty"}},
    {"a local folder's remove holds back the upload of a local file of its name",
     {"push L-d:/x", "pull 1 L-d:/x", "push L+f:/x", "pull 2 -", "redo 1 0", "pull 2 L+f:/x", "pull 1 -",
      "done 2 0", "pull 1 L-d:/x", "done 1 0", "empty"}},
    // A server file delete and the server's folder at its name: the
    // delete's recycle move would take the new folder. Whichever side an
    // event comes from, its name's other kind waits.
    {"a server file delete and a server folder of its name are never with two tasks",
     {"push S-f:/x@3", "push S+d:/x@4", "pull 1 S-f:/x", "pull 2 -", "done 1 0", "pull 2 S+d:/x", "pull 1 -",
      "done 2 0", "count 1 0 0", "empty"}},
    {"a server event and a local event of one name and other kinds wait for each other",
     {"push L-f:/x", "pull 1 L-f:/x", "push S+d:/x@3", "pull 2 -", "push S-f:/y@4", "pull 2 S-f:/y",
      "push L+d:/y", "pull 3 -", "done 1 0", "pull 3 S+d:/x", "done 2 0", "pull 1 L+d:/y", "done 1 0",
      "done 3 0", "empty"}},
};

class EventManagerScenario : public EventQueueTest, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(EventManagerScenario, Runs) {
  AddSession(1, Path("s1"));
  AddSession(2, Path("s2"));
  EventManager em;
  Scenario scenario(em, [this] { return StatusRows().size(); });
  scenario.Run(GetParam().steps);
}

std::string CaseName(const ::testing::TestParamInfo<ScenarioCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) {
    const bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
    name += alnum ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, EventManagerScenario, ::testing::ValuesIn(kScenarios), CaseName);

using EventManagerTest = EventQueueTest;

Event FileEvent(uint64_t sess, Event::Type type, const char* path, uint32_t mode = 0) {
  Event ev;
  ev.m_sess_id = sess;
  ev.m_type = type;
  ev.m_mode = mode;
  ev.m_path = path;
  return ev;
}

TEST_F(EventManagerTest, PushWritesTheSyncingRowWithBackslashes) {
  AddSession(5, "/home/u/s");
  EventManager em;
  em.PushLocalEvent(FileEvent(5, Event::EV_CREATE, "/a"));
  em.PushServerEvent(FileEvent(5, Event::EV_CREATE, "/d\\e", Event::F_DIR));
  em.IssueRescan(5, "/", false);
  EXPECT_EQ(StatusRows(), (std::vector<StatusRow>{{"\\home\\u\\s", 2, 1},
                                                   {"\\home\\u\\s\\a", 2, 0},
                                                   {"\\home\\u\\s\\d\\e", 2, 1}}));
}

TEST_F(EventManagerTest, EveryAcceptedEventIsReportedAsSyncing) {
  AddSession(5, "/home/u/s");
  EventManager em;
  em.PushLocalEvent(FileEvent(5, Event::EV_CREATE, "/a", Event::F_DIR));
  em.IssueExpand(5, "/a");                                        // a local expand: no report
  em.PushServerEvent(FileEvent(5, Event::EV_MODIFY, "/b"));       // reported
  em.PushLocalEvent(FileEvent(6, Event::EV_MODIFY, "/unknown"));  // no session: no report
  em.PushLocalEvent(FileEvent(5, Event::EV_MODIFY, "/c"));
  // The stand-in reads connections in the order they came: once /c is in,
  // everything sent before it is too.
  ASSERT_TRUE(ui_->waitFor(
      [](const std::vector<PObject>& m) { return !m.empty() && m.back()["path"].asString() == "/c"; },
      std::chrono::seconds(10)));
  std::vector<std::string> got;
  for (const PObject& m : ui_->messages()) {
    EXPECT_EQ(m["notify"].asString(), "syncing_file");
    EXPECT_EQ(m["session_id"].asUInt64(), 5u);
    got.push_back(std::string(m["path"].asString().c_str_utf8()) + " " +
                  std::to_string(m["event_type"].asUInt64()) + " " + std::to_string(m["is_dir"].asUInt64()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/a 1 1", "/b 3 0", "/c 3 0"}));
  EXPECT_EQ(ui_->decodeFailures(), 0u);
}

TEST_F(EventManagerTest, ANameThatIsNotUtf8IsDropped) {
  AddSession(1, Path("s1"));
  EventManager em;
  em.PushLocalEvent(FileEvent(1, Event::EV_CREATE, "/caf\xe9"));  // Latin-1
  em.PushServerEvent(FileEvent(1, Event::EV_CREATE, "/\xc3\xa9t\xc3\xa9"));
  testsupport::RecordingTask task;
  Event out;
  ASSERT_EQ(em.PullEvent(&task, out), 0);
  EXPECT_EQ(out.m_path, "/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(em.PullEvent(&task, out), -1);
  EXPECT_EQ(StatusRows().size(), 1u);
}

TEST_F(EventManagerTest, AFailedStatusWriteDoesNotStopThePush) {
  AddSession(1, Path("s1"));
  FileStatusDB::destroy();  // every write now fails
  EventManager em;
  em.PushLocalEvent(FileEvent(1, Event::EV_CREATE, "/a"));
  testsupport::RecordingTask task;
  Event out;
  EXPECT_EQ(em.PullEvent(&task, out), 0);
  EXPECT_EQ(em.SyncingEvent2FStatDB("/x/a", false), -1);
}

TEST_F(EventManagerTest, SyncedRowIsRemoved) {
  EventManager em;
  ASSERT_EQ(em.SyncingEvent2FStatDB("/x/a", false), 0);
  ASSERT_EQ(em.SyncingEvent2FStatDB("/x/b", true), 0);
  EXPECT_EQ(em.SyncedEvent2FStatDB("/x/a"), 0);
  EXPECT_EQ(StatusRows(), (std::vector<StatusRow>{{"\\x\\b", 2, 1}}));
}

TEST_F(EventManagerTest, ClearDropsEverything) {
  AddSession(1, Path("s1"));
  EventManager em;
  em.PushLocalEvent(FileEvent(1, Event::EV_CREATE, "/a"));
  em.PushLocalEvent(FileEvent(1, Event::EV_CREATE, "/b"));
  em.IssueExpand(1, "/c");
  testsupport::RecordingTask task;
  Event out;
  ASSERT_EQ(em.PullEvent(&task, out), 0);
  em.Clear();
  EXPECT_EQ(em.GetAllPendingEventCount(1), 0u);
  EXPECT_EQ(EventManagerInspector::QueueLength(em), 0u);
  EXPECT_EQ(EventManagerInspector::Held(em), 0u);
  EXPECT_EQ(em.DoneEvent(&task, out), 0);
  EXPECT_EQ(em.PullEvent(&task, out), -1);
  // The queue works again after a clear.
  em.PushLocalEvent(FileEvent(1, Event::EV_CREATE, "/a"));
  EXPECT_EQ(em.PullEvent(&task, out), 0);
}

// A deferred path is passed over, in its own session and for the others,
// until its pause has run; the pause doubles per deferral up to its bound,
// and the count starts again once the path's event is done.
TEST_F(EventManagerTest, DeferredEventWaitsOutAGrowingPauseWithoutHoldingOthers) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  AddSession(1, Path("s1"));
  AddSession(2, Path("s2"));
  EventManager em;
  testsupport::RecordingTask task;
  testsupport::RecordingTask helper;
  Event out;
  em.PushServerEvent(FileEvent(1, Event::EV_MODIFY, "/stuck"));
  const milliseconds first(150);
  const milliseconds longest(400);
  struct Row {
    milliseconds pause;  // the pause this deferral starts
  } rows[] = {{milliseconds(150)}, {milliseconds(300)}, {milliseconds(400)}, {milliseconds(400)}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(++n);
    ASSERT_EQ(em.PullEvent(&task, out), 0);
    ASSERT_EQ(Token(out), "S~f:/stuck");
    const Clock::time_point deferred = Clock::now();
    EXPECT_EQ(em.DeferEvent(&task, out, first, longest), n);
    // Other work of both sessions goes on meanwhile: while the path waits,
    // a pull never comes back empty with the others still queued. A test
    // thread held up past the pause may see the path back before them; the
    // others then go to a second task.
    em.PushServerEvent(FileEvent(2, Event::EV_MODIFY, "/other"));
    em.PushServerEvent(FileEvent(1, Event::EV_MODIFY, "/sibling"));
    std::vector<std::string> others;
    bool back = false;
    Event taken;
    while ((!back || others.size() < 2) && Clock::now() < deferred + std::chrono::seconds(5)) {
      testsupport::RecordingTask& puller = back ? helper : task;
      if (em.PullEvent(&puller, taken) != 0) {
        ASSERT_EQ(others.size(), 2u) << "the others were held back by the waiting path";
        std::this_thread::yield();
        continue;
      }
      if (Token(taken) == "S~f:/stuck") {
        ASSERT_FALSE(back) << "handed out twice";
        back = true;
        out = taken;
        // Handed out again only once its pause has run.
        EXPECT_GE(Clock::now() - deferred, row.pause) << "handed out early";
      } else {
        others.push_back(Token(taken));
        ASSERT_EQ(em.DoneEvent(&puller, taken), 0);
      }
    }
    ASSERT_TRUE(back) << "the deferred event never came back";
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"2.S~f:/other", "S~f:/sibling"}));
    // Given back for the next round.
    if (n < static_cast<int>(std::size(rows))) {
      ASSERT_EQ(em.RedoEvent(&task, out), 0);
    }
  }
  // Done: the next failure of the path starts a new spell.
  ASSERT_EQ(em.DoneEvent(&task, out), 0);
  em.PushServerEvent(FileEvent(1, Event::EV_MODIFY, "/stuck"));
  ASSERT_EQ(em.PullEvent(&task, out), 0);
  EXPECT_EQ(em.DeferEvent(&task, out, first, longest), 1);
  // A task that does not hold the event defers nothing.
  testsupport::RecordingTask other;
  EXPECT_EQ(em.DeferEvent(&other, out, first, longest), -1);
  EXPECT_EQ(em.GetPendingServerEvent(1), 1u);
}

// A path that cannot be handed out (its pause runs, or its name's other
// kind is with a task) holds back nothing after it in the tree's walk: the
// files of sub-folders, and, once nothing else is left, the session's
// expansions (a new folder's content must not wait for it).
TEST_F(EventManagerTest, WorkGoesOnPastAPathThatWaits) {
  using std::chrono::hours;
  AddSession(1, Path("s1"));
  struct Case {
    const char* name;
    bool other_kind;   // held back by its other kind, else deferred
    bool expansion;    // an expansion follows, else a file in a sub-folder
  } cases[] = {{"deferred, expansion", false, true},
               {"deferred, sub-folder's file", false, false},
               {"other kind with a task, expansion", true, true},
               {"other kind with a task, sub-folder's file", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventManager em;
    testsupport::RecordingTask task;
    testsupport::RecordingTask holder;
    Event out;
    if (c.other_kind) {
      em.PushLocalEvent(FileEvent(1, Event::EV_CREATE, "/n", Event::F_DIR));
      ASSERT_EQ(em.PullEvent(&holder, out), 0);
      em.PushLocalEvent(FileEvent(1, Event::EV_MODIFY, "/n"));
    } else {
      em.PushLocalEvent(FileEvent(1, Event::EV_MODIFY, "/stuck"));
      ASSERT_EQ(em.PullEvent(&task, out), 0);
      ASSERT_EQ(em.DeferEvent(&task, out, hours(1), hours(1)), 1);
    }
    if (c.expansion) {
      em.IssueExpand(1, "/new");
    } else {
      em.PushLocalEvent(FileEvent(1, Event::EV_MODIFY, "/sub/x"));
    }
    ASSERT_EQ(em.PullEvent(&task, out), 0) << "held back by the path that waits";
    EXPECT_EQ(Token(out), c.expansion ? "L+x:/new" : "L~f:/sub/x");
    ASSERT_EQ(em.DoneEvent(&task, out), 0);
    EXPECT_EQ(em.PullEvent(&task, out), -1) << Token(out);
  }
}

// A local change of a deferred path ends its pause at once (the file it
// waits for may have become readable); the spell goes on, so the next
// deferral is counted on and its pause grows. A server change of the path
// leaves the pause running: the local side it waits for did not change.
TEST_F(EventManagerTest, ALocalChangeEndsThePauseOfItsPath) {
  using std::chrono::hours;
  AddSession(1, Path("s1"));
  EventManager em;
  testsupport::RecordingTask task;
  Event out;
  em.PushLocalEvent(FileEvent(1, Event::EV_MODIFY, "/locked"));
  em.PushServerEvent(FileEvent(1, Event::EV_MODIFY, "/refused"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(em.PullEvent(&task, out), 0);
    ASSERT_EQ(em.DeferEvent(&task, out, hours(1), hours(4)), 1);
  }
  ASSERT_EQ(em.PullEvent(&task, out), -1);

  em.PushServerEvent(FileEvent(1, Event::EV_MODIFY, "/refused"));
  EXPECT_EQ(em.PullEvent(&task, out), -1) << "a server change ended the pause: " << Token(out);

  em.PushLocalEvent(FileEvent(1, Event::EV_MODIFY, "/locked"));
  ASSERT_EQ(em.PullEvent(&task, out), 0) << "the local change waited out the pause";
  EXPECT_EQ(Token(out), "L~f:/locked");
  EXPECT_EQ(em.DeferEvent(&task, out, hours(1), hours(4)), 2);
  EXPECT_EQ(em.PullEvent(&task, out), -1) << "handed out again within its new pause: " << Token(out);
}

// A session whose last event was done stays in the turn order until a pull
// passes it; that pull must go on to the next session, not report that
// nothing is ready (a worker would rest a whole idle rest for nothing).
TEST_F(EventManagerTest, EmptiedSessionAtTheFrontHoldsBackNoOther) {
  AddSession(1, Path("s1"));
  AddSession(2, Path("s2"));
  EventManager em;
  testsupport::RecordingTask task;
  Event out;
  em.PushServerEvent(FileEvent(2, Event::EV_MODIFY, "/a"));
  em.PushServerEvent(FileEvent(1, Event::EV_MODIFY, "/b"));
  ASSERT_EQ(em.PullEvent(&task, out), 0);
  ASSERT_EQ(Token(out), "2.S~f:/a");
  ASSERT_EQ(em.DoneEvent(&task, out), 0);
  ASSERT_EQ(em.PullEvent(&task, out), 0);
  ASSERT_EQ(Token(out), "S~f:/b");
  // Given back: session 2, now empty, is next in turn.
  ASSERT_EQ(em.RedoEvent(&task, out), 0);
  ASSERT_EQ(em.PullEvent(&task, out), 0) << "an emptied session at the front held back session 1";
  EXPECT_EQ(Token(out), "S~f:/b");
}

// A remove goes to the server only when nothing the server handed out in a
// pull may lie at or below its path unseen: not while a pull of its session
// is open, nor while a server event waits at or below it (the server would
// remove that change with the object). A newer event merged into a
// folder's node decides instead. A file's remove takes the same turn:
// another client may have put a folder at its path in the file's place, so
// the server's event of a folder there holds it too; a server change of the
// file merged into its node does not supersede it (the server refuses a
// remove of a changed file by itself). No pull goes out beside a remove.
TEST_F(EventManagerTest, RemoveWaitsForPulledChangesAtOrBelowIt) {
  using Turn = EventManager::FolderRemoveTurn;
  AddSession(1, Path("s1"));
  AddSession(2, Path("s2"));
  struct Case {
    const char* name;
    const char* removed;                 // the remove in hand, of /d
    std::vector<const char*> meanwhile;  // pushed while the remove is in hand
    bool pull_open;                      // a pull of session 1 is open
    Turn turn;
  } cases[] = {
      {"folder: nothing else", "L-d:/d", {}, false, Turn::kGo},
      {"folder: a pull open", "L-d:/d", {}, true, Turn::kWait},
      {"folder: a server file below", "L-d:/d", {"S+f:/d/x.txt"}, false, Turn::kWait},
      {"folder: a server change deep below", "L-d:/d", {"S~f:/d/s/t/y.txt"}, false, Turn::kWait},
      {"folder: a server folder below", "L-d:/d", {"S+d:/d/s"}, false, Turn::kWait},
      {"folder: server changes beside it", "L-d:/d", {"S+f:/e/x.txt", "S+f:/dx/x.txt", "S+f:/dx"}, false, Turn::kGo},
      {"folder: another session's change", "L-d:/d", {"2.S+f:/d/x.txt"}, false, Turn::kGo},
      {"folder: local changes below", "L-d:/d", {"L+f:/d/n.txt", "L-d:/d/s"}, false, Turn::kGo},
      {"folder: a server change of the folder merged", "L-d:/d", {"S+d:/d"}, false, Turn::kSuperseded},
      {"file: nothing else", "L-f:/d", {}, false, Turn::kGo},
      {"file: a pull open", "L-f:/d", {}, true, Turn::kWait},
      {"file: a server folder at its path", "L-f:/d", {"S+d:/d"}, false, Turn::kWait},
      {"file: a server file below its path", "L-f:/d", {"S+f:/d/x.txt"}, false, Turn::kWait},
      {"file: server changes beside it", "L-f:/d", {"S+f:/e/x.txt", "S+f:/dx/x.txt", "S+d:/dx"}, false, Turn::kGo},
      {"file: a local folder at its path", "L-f:/d", {"L+d:/d", "L+f:/d/n.txt"}, false, Turn::kGo},
      {"file: a server change of the file merged", "L-f:/d", {"S~f:/d"}, false, Turn::kGo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventManager em;
    testsupport::RecordingTask task;
    Event out;
    const Event removed = ParseEvent(c.removed);
    em.PushLocalEvent(removed);
    ASSERT_EQ(em.PullEvent(&task, out), 0);
    ASSERT_EQ(Token(out), c.removed);
    for (const char* token : c.meanwhile) {
      const Event ev = ParseEvent(token);
      if (ev.isServerEvent()) {
        em.PushServerEvent(ev);
      } else {
        em.PushLocalEvent(ev);
      }
    }
    std::optional<EventManager::PullWindow> pull;
    if (c.pull_open) {
      pull.emplace(em, 1, EventManager::PullWindow::kWholeSession);
      ASSERT_TRUE(pull->open());
    }
    const Turn turn = em.BeginFolderRemove(1, "/d", {.folder = removed.isDir()});
    EXPECT_EQ(turn, c.turn);
    if (turn == Turn::kGo) {
      EXPECT_FALSE(EventManager::PullWindow(em, 1, EventManager::PullWindow::kWholeSession).open())
          << "a pull went out beside the remove";
      em.EndFolderRemove(1);
    }
  }
}

// A folder remove with the server and a pull of its session exclude each
// other: no pull is sent while the remove's answer is not recorded, and no
// folder remove goes while a pull (of the Syncer or the ProgressSyncer) is
// open. Other sessions are not held.
TEST_F(EventManagerTest, FolderRemoveAndPullOfOneSessionExcludeEachOther) {
  using Turn = EventManager::FolderRemoveTurn;
  AddSession(1, Path("s1"));
  EventManager em;
  ASSERT_EQ(em.BeginFolderRemove(1, "/d", {}), Turn::kGo);
  {
    EventManager::PullWindow pull(em, 1, EventManager::PullWindow::kWholeSession);
    EXPECT_FALSE(pull.open()) << "a pull went out beside a folder remove";
    EventManager::PullWindow other_session(em, 2, EventManager::PullWindow::kWholeSession);
    EXPECT_TRUE(other_session.open());
  }
  ASSERT_EQ(em.BeginFolderRemove(1, "/e", {}), Turn::kGo) << "two folder removes may go together";
  em.EndFolderRemove(1);
  em.EndFolderRemove(1);
  EventManager::PullWindow syncer(em, 1, EventManager::PullWindow::kWholeSession);
  ASSERT_TRUE(syncer.open());
  {
    EventManager::PullWindow progress(em, 1, EventManager::PullWindow::kCondition);
    ASSERT_TRUE(progress.open());
    syncer.Close();
    EXPECT_EQ(em.BeginFolderRemove(1, "/d", {}), Turn::kWait) << "one pull is still open";
    progress.Answered();
    progress.Close();
  }
  EXPECT_EQ(em.BeginFolderRemove(1, "/d", {}), Turn::kWait) << "a condition's pull leaves a whole one owed";
  {
    EventManager::PullWindow whole(em, 1, EventManager::PullWindow::kWholeSession);
    whole.Answered();
    whole.Close();
  }
  EXPECT_EQ(em.BeginFolderRemove(1, "/d", {}), Turn::kGo);
  em.EndFolderRemove(1);
}

// A pull answered before a stop may not have been carried out; the first
// whole-session pull of the next run asks for it again. So after a start a
// folder remove of a session that has pulled before waits until that pull's
// changes are in the tree: not a condition's pull, nor a pull that failed.
// No limit lets it go first: past it the remove is told once as waiting
// long, and waits on. A session that never pulled does not wait.
TEST_F(EventManagerTest, AfterAStartAFolderRemoveWaitsForTheSessionsFirstPull) {
  using Turn = EventManager::FolderRemoveTurn;
  using Window = EventManager::PullWindow;
  AddSession(1, Path("s1"));
  AddSession(2, Path("s2"));
  const EventManager::FolderRemoveTerms pulled{.has_pulled = true, .pull_wait = std::chrono::minutes(5)};
  const auto go = RemoveTurn;
  EventManager em;
  EXPECT_EQ(go(em, 1, {}), Turn::kGo) << "a session that never pulled";
  EXPECT_EQ(go(em, 1, pulled), Turn::kWait);
  { Window failed(em, 1, Window::kWholeSession); }
  EXPECT_EQ(go(em, 1, pulled), Turn::kWait) << "a failed pull brought nothing";
  {
    Window condition(em, 1, Window::kCondition);
    condition.Close();
  }
  EXPECT_EQ(go(em, 1, pulled), Turn::kWait) << "a condition's pull does not ask for the whole session";
  {
    Window whole(em, 1, Window::kWholeSession);
    whole.Close();
  }
  EXPECT_EQ(go(em, 1, pulled), Turn::kGo);
  EXPECT_EQ(go(em, 2, pulled), Turn::kWait) << "each session waits for its own pull";

  EventManager::FolderRemoveTerms at_limit = pulled;
  at_limit.pull_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(go(em, 2, at_limit), Turn::kWaitLong) << "the limit let the remove go before the pull";
  EXPECT_EQ(go(em, 2, at_limit), Turn::kWait) << "a long wait is told once";
  {
    Window unanswered(em, 2, Window::kWholeSession);
    EXPECT_EQ(go(em, 2, at_limit), Turn::kWait) << "an unanswered pull past the limit let an owed remove go";
  }
  {
    Window whole(em, 2, Window::kWholeSession);
    whole.Answered();
    whole.Close();
  }
  EXPECT_EQ(go(em, 2, at_limit), Turn::kGo);

  em.Clear();
  EXPECT_EQ(go(em, 1, pulled), Turn::kWait) << "a new run waits for its own first pull";
}

// A session removed and added again under the same id continues from its
// stored state, and its events still queued were dropped with it, those of
// a pull answered included: as after a start, its removes wait for its
// first whole pull, are told again past the limit, and a pull window open
// across the removal counts for nothing. Another session keeps its pull.
TEST_F(EventManagerTest, ASessionAddedAgainWaitsForItsFirstPullAgain) {
  using Turn = EventManager::FolderRemoveTurn;
  using Window = EventManager::PullWindow;
  AddSession(1, Path("s1"));
  AddSession(2, Path("s2"));
  const EventManager::FolderRemoveTerms pulled{.has_pulled = true, .pull_wait = std::chrono::minutes(5)};
  EventManager::FolderRemoveTerms at_limit = pulled;
  at_limit.pull_wait = std::chrono::milliseconds(0);
  const auto go = RemoveTurn;
  auto pull_whole = [](EventManager& em, uint64_t sess) {
    Window whole(em, sess, Window::kWholeSession);
    whole.Answered();
    whole.Close();
  };
  EventManager em;
  EXPECT_EQ(go(em, 1, at_limit), Turn::kWaitLong);
  pull_whole(em, 1);
  pull_whole(em, 2);
  ASSERT_EQ(go(em, 1, pulled), Turn::kGo);

  em.ForgetSession(1);
  EXPECT_EQ(go(em, 1, pulled), Turn::kWait) << "added again, the session's remove went before its first pull";
  EXPECT_EQ(go(em, 2, pulled), Turn::kGo) << "another session lost its pull";
  EXPECT_EQ(go(em, 1, at_limit), Turn::kWaitLong) << "the wait of the remove before the removal was kept";
  {
    Window across(em, 1, Window::kWholeSession);
    across.Answered();
    em.ForgetSession(1);
    across.Close();
  }
  EXPECT_EQ(go(em, 1, pulled), Turn::kWait) << "a pull of the session that went counted for the one added";
  pull_whole(em, 1);
  EXPECT_EQ(go(em, 1, pulled), Turn::kGo);
}

// The server counts what it hands a pull as known to this daemon once it
// is sent, even when the reply is lost on its way, and a condition's pull
// up to the head it names, changes it did not list included. Any pull that
// is not a whole-session pull closed with its changes queued (a pause, an
// interruption, a reply that cannot be read back or never came, a
// condition's pull) leaves the session owing a pull, as a start does,
// whatever its event database says; only a whole-session pull closed with
// its changes queued ends the debt. A pull the server refused handed
// nothing and owes nothing.
TEST_F(EventManagerTest, APullNotClosedAsAWholeOneLeavesThePullOwed) {
  using Turn = EventManager::FolderRemoveTurn;
  using Window = EventManager::PullWindow;
  AddSession(1, Path("s1"));
  const EventManager::FolderRemoveTerms terms{.pull_wait = std::chrono::minutes(5)};
  auto go = [&](EventManager& em) { return RemoveTurn(em, 1, terms); };
  struct Case {
    const char* name;
    Window::Kind kind;
    bool answered;
    bool closed;
    bool refused;  // the server's reply names an error: it handed nothing
    Turn turn;
  } cases[] = {
      {"whole session, closed with its changes queued", Window::kWholeSession, true, true, false, Turn::kGo},
      {"whole session, given up with its answer", Window::kWholeSession, true, false, false, Turn::kWait},
      {"whole session, failed before its answer", Window::kWholeSession, false, false, false, Turn::kWait},
      {"whole session, refused by the server", Window::kWholeSession, false, false, true, Turn::kGo},
      {"condition, given up with its answer", Window::kCondition, true, false, false, Turn::kWait},
      {"condition, closed with its changes queued", Window::kCondition, true, true, false, Turn::kWait},
      {"condition, refused by the server", Window::kCondition, false, false, true, Turn::kGo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventManager em;
    {
      Window first(em, 1, Window::kWholeSession);
      first.Answered();
      first.Close();
    }
    ASSERT_EQ(go(em), Turn::kGo);
    {
      Window pull(em, 1, c.kind);
      if (c.answered) pull.Answered();
      if (c.refused) pull.Refused();
      if (c.closed) pull.Close();
    }
    EXPECT_EQ(go(em), c.turn);
    if (c.turn == Turn::kGo) continue;
    {
      Window condition(em, 1, Window::kCondition);
      condition.Answered();
      condition.Close();
    }
    { Window failed(em, 1, Window::kWholeSession); }
    EXPECT_EQ(go(em), Turn::kWait) << "only a whole-session pull closed with its changes ends the debt";
    {
      Window again(em, 1, Window::kWholeSession);
      again.Answered();
      again.Close();
    }
    EXPECT_EQ(go(em), Turn::kGo);
    {
      Window broken(em, 1, Window::kWholeSession);
      broken.Answered();
    }
    EXPECT_EQ(go(em), Turn::kWait) << "a later pull given up owes again";
  }
}

// A pull whose answer has not come holds a folder remove back up to the
// limit (the server or the road may hold it for ever); once its answer is
// in hand, until its changes are in the tree, however long the workers take
// with the slices before them; a condition's pull, however it ends, then
// leaves a whole one owed.
TEST_F(EventManagerTest, AnOpenPullHoldsAFolderRemoveUpToTheLimitAndItsAnswerUntilQueued) {
  using Turn = EventManager::FolderRemoveTurn;
  using Window = EventManager::PullWindow;
  AddSession(1, Path("s1"));
  const EventManager::FolderRemoveTerms at_limit{.pull_wait = std::chrono::milliseconds(0)};
  const EventManager::FolderRemoveTerms in_time{.pull_wait = std::chrono::minutes(5)};
  auto go = [](EventManager& em, const EventManager::FolderRemoveTerms& terms) { return RemoveTurn(em, 1, terms); };
  EventManager em;
  for (const Window::Kind kind : {Window::kWholeSession, Window::kCondition}) {
    SCOPED_TRACE(kind == Window::kWholeSession ? "whole session" : "condition");
    {
      Window pull(em, 1, kind);
      EXPECT_EQ(go(em, in_time), Turn::kWait);
      EXPECT_EQ(go(em, at_limit), Turn::kGo) << "an unanswered pull holds the remove no longer than the limit";
      pull.Answered();
      EXPECT_EQ(go(em, at_limit), Turn::kWaitLong) << "an answer in hand was not waited for";
      EXPECT_EQ(go(em, at_limit), Turn::kWait);
      pull.Close();
      if (kind == Window::kCondition) {
        EXPECT_NE(go(em, at_limit), Turn::kGo) << "a condition's pull leaves a whole one owed";
        Window whole(em, 1, Window::kWholeSession);
        whole.Answered();
        whole.Close();
      }
      EXPECT_EQ(go(em, at_limit), Turn::kGo);
    }
  }
  {
    Window failed(em, 1, Window::kCondition);
    failed.Answered();
  }
  EXPECT_NE(go(em, at_limit), Turn::kGo) << "a condition's pull that failed with its answer in hand still holds";
}

// A remove waits by one limit, from its first wait, whatever it waits for
// (an answer to queue, a pull owed, server changes below it): it is told
// once past the limit, not again for each thing it waits for next. A remove
// of another folder has a limit of its own, and a remove that went starts
// afresh.
TEST_F(EventManagerTest, AFolderRemoveIsToldOnceWhateverItWaitsFor) {
  using Turn = EventManager::FolderRemoveTurn;
  using Window = EventManager::PullWindow;
  AddSession(1, Path("s1"));
  const EventManager::FolderRemoveTerms at_limit{.pull_wait = std::chrono::milliseconds(0)};
  EventManager em;
  testsupport::RecordingTask task;
  Event out;
  em.PushLocalEvent(ParseEvent("L-d:/d"));
  ASSERT_EQ(em.PullEvent(&task, out), 0);
  std::vector<Turn> turns;
  {
    Window answered(em, 1, Window::kWholeSession);
    answered.Answered();
    turns.push_back(em.BeginFolderRemove(1, "/d", at_limit));
  }
  turns.push_back(em.BeginFolderRemove(1, "/d", at_limit));  // the broken pull is owed
  EXPECT_EQ(em.BeginFolderRemove(1, "/e", at_limit), Turn::kWaitLong) << "another folder's remove";
  {
    Window whole(em, 1, Window::kWholeSession);
    whole.Answered();
    em.PushServerEvent(ParseEvent("S+f:/d/x.txt"));
    whole.Close();
  }
  turns.push_back(em.BeginFolderRemove(1, "/d", at_limit));  // its change below waits
  EXPECT_EQ((std::vector<Turn>{Turn::kWaitLong, Turn::kWait, Turn::kWait}), turns);

  Event below;
  testsupport::RecordingTask other;
  ASSERT_EQ(em.DoneEvent(&task, out), 0);
  ASSERT_EQ(em.PullEvent(&other, below), 0);
  ASSERT_EQ(Token(below), "S+f:/d/x.txt");
  ASSERT_EQ(em.DoneEvent(&other, below), 0);
  ASSERT_EQ(em.BeginFolderRemove(1, "/d", at_limit), Turn::kGo);
  em.EndFolderRemove(1);
  {
    Window answered(em, 1, Window::kWholeSession);
    answered.Answered();
    EXPECT_EQ(em.BeginFolderRemove(1, "/d", at_limit), Turn::kWaitLong) << "a new remove of the folder";
  }
}

// A remove's wait lasts as long as that remove: once its node took another
// event (done here), or a folder's remove above took it in, a later remove
// of the path is a new one and waits for an open pull the whole limit
// again. The wait of a remove that is only given back goes on.
TEST_F(EventManagerTest, ARemovesWaitEndsWithTheRemove) {
  using Turn = EventManager::FolderRemoveTurn;
  using Window = EventManager::PullWindow;
  AddSession(1, Path("s1"));
  const EventManager::FolderRemoveTerms folder{.pull_wait = std::chrono::minutes(5)};
  const EventManager::FolderRemoveTerms file{.pull_wait = std::chrono::minutes(5), .folder = false};
  struct Case {
    const char* name;
    const char* path;
    bool folder;
    // Between the first wait and the remove asked again: the folder whose
    // remove asks, the local event taken and done; none when null.
    const char* folder_removed;
    const char* done;
    Turn expected;  // once past a limit shorter than the time since the first wait
  };
  const std::vector<Case> cases = {
      {"a file's remove taken in by its folder's", "/d/a.txt", false, "/d", nullptr, Turn::kWait},
      {"a folder's remove taken in by its parent's", "/d/e", true, "/d", nullptr, Turn::kWait},
      {"a folder's remove whose node took the folder's add", "/d", true, nullptr, "L+d:/d", Turn::kWait},
      {"a file's remove whose node took the file's save", "/a.txt", false, nullptr, "L~f:/a.txt", Turn::kWait},
      {"a remove that still waits", "/d", true, nullptr, nullptr, Turn::kGo},
      {"the remove of a folder whose name begins it", "/d2", true, "/d", nullptr, Turn::kGo},
      {"a folder's add of the file's name", "/a.txt", false, nullptr, "L+d:/a.txt", Turn::kGo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventManager em;
    {
      Window whole(em, 1, Window::kWholeSession);
      whole.Close();
    }
    const EventManager::FolderRemoveTerms& terms = c.folder ? folder : file;
    {
      Window open(em, 1, Window::kWholeSession);
      ASSERT_EQ(em.BeginFolderRemove(1, c.path, terms), Turn::kWait);
      open.Close();
    }
    if (c.folder_removed != nullptr) {
      EXPECT_EQ(em.BeginFolderRemove(1, c.folder_removed, folder), Turn::kGo);
      em.EndFolderRemove(1);
    }
    if (c.done != nullptr) {
      testsupport::RecordingTask task;
      Event out;
      em.PushLocalEvent(ParseEvent(c.done));
      ASSERT_EQ(em.PullEvent(&task, out), 0);
      ASSERT_EQ(em.DoneEvent(&task, out), 0);
    }
    const auto asked = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EventManager::FolderRemoveTerms short_limit = terms;
    // Shorter than the time since the first wait, longer than a fresh one.
    short_limit.pull_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    Window open(em, 1, Window::kWholeSession);
    const Turn turn = em.BeginFolderRemove(1, c.path, short_limit);
    if (turn == Turn::kGo) em.EndFolderRemove(1);
    EXPECT_EQ(turn, c.expected) << (c.expected == Turn::kWait
                                        ? "an old remove's wait let a new one go beside an open pull at once"
                                        : "the wait of a remove that still waits began again");
  }
}

TEST_F(EventManagerTest, GetInstanceIsOneObject) {
  EXPECT_NE(EventManager::getInstance(), nullptr);
  EXPECT_EQ(EventManager::getInstance(), EventManager::getInstance());
}

}  // namespace
