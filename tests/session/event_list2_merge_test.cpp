// The merge rules of the pending-event tree: which event of a path
// survives, what a merge does to statuses and counters, and the pruning
// below a folder delete with its file-status rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "event_list2_fixture.h"
#include "filter/file_status_db.h"

namespace event_list2_test {
namespace {

using ::testing::HasSubstr;

// Flags a merge can add to the surviving event; the table's added column is built from these and
// from kConflict.
constexpr uint32_t kLocalRescan = Event::F_LOCAL_SUBDIR_RESCAN;
constexpr uint32_t kServerRescan = Event::F_SERVER_SUBDIR_RESCAN;
constexpr uint32_t kConflict = Event::F_CONFLICT;

// Each case pushes two events for one path into a fresh tree. It then checks which whole event
// survives, the flags it gains, the counters, and that finishing it leaves a bare root. For
// example, server M 12 then server M 10 keeps the first because its sync id is higher. Server M
// MAX then server M 5 keeps the second, since a made-up download gives way.
TEST_F(TreeTest, MergeTable) {
  constexpr auto C = Event::EV_CREATE;
  constexpr auto R = Event::EV_REMOVE;
  constexpr auto M = Event::EV_MODIFY;
  constexpr auto N = Event::EV_RENAME;
  // The sync id the table uses for made-up downloads. It is the largest value, so any ordering by
  // id ranks it high unless a rule says otherwise.
  constexpr uint64_t MAX = MAX_SYNC_ID;
  struct Case {
    const char* path;
    bool dir;
    uint32_t first_origin;  // 0 local, kServer
    Event::Type first_type;
    uint64_t first_sync;
    uint32_t second_origin;
    Event::Type second_type;
    uint64_t second_sync;
    // The winner is picked per row. Folder rows never gain kConflict, and a folder delete that
    // loses to a later event adds a rescan flag to the survivor.
    int winner;      // 1 the first event, 2 the second
    // ORed into the winner's own m_mode before it is compared with the popped event.
    uint32_t added;  // flags the survivor gains
  } cases[] = {
      // Files.
      {"/p/f", false, 0, M, 0, 0, M, 0, 2, 0},
      {"/p/f", false, 0, C, 0, 0, R, 0, 2, 0},
      {"/p/f", false, 0, R, 0, 0, C, 0, 2, 0},
      {"/p/f", false, kServer, M, 12, kServer, M, 10, 1, 0},
      {"/p/f", false, kServer, M, 10, kServer, M, 12, 2, 0},
      {"/p/f", false, kServer, M, 12, kServer, R, 12, 1, 0},  // equal ids keep the first
      {"/p/f", false, kServer, M, MAX, kServer, M, 5, 2, 0},  // a made-up download gives way
      {"/p/f", false, kServer, M, 5, kServer, M, MAX, 2, 0},
      {"/p/f", false, kServer, M, MAX, kServer, M, MAX, 2, 0},
      {"/p/f", false, kServer, M, 7, kServer, M, 0xFFFFFFFFFFFFFFFFull, 2, 0},  // unsigned
      {"/p/f", false, 0, M, 0, kServer, M, 3, 2, kConflict},
      {"/p/f", false, 0, M, 0, kServer, R, 3, 1, 0},  // a local change outlives a server delete
      {"/p/f", false, 0, R, 0, kServer, M, 3, 2, 0},  // a server change outlives a local delete
      {"/p/f", false, 0, R, 0, kServer, R, 3, 2, 0},
      {"/p/f", false, kServer, M, 3, 0, M, 0, 1, kConflict},
      {"/p/f", false, kServer, R, 3, 0, M, 0, 2, 0},
      {"/p/f", false, kServer, M, 3, 0, R, 0, 1, 0},
      {"/p/f", false, kServer, R, 3, 0, R, 0, 1, 0},
      {"/p/f", false, kServer, M, MAX, 0, R, 0, 2, 0},  // a local delete outlives a made-up download
      {"/p/f", false, 0, N, 0, kServer, N, 3, 2, kConflict},
      {"/p/f", false, kServer, C, 3, 0, N, 0, 1, kConflict},
      // Folders: no conflict rule; a delete followed by anything else
      // rescans the folder's contents.
      {"/p/d", true, 0, R, 0, 0, C, 0, 2, kLocalRescan},
      {"/p/d", true, kServer, R, 5, kServer, C, 6, 2, kServerRescan},
      {"/p/d", true, kServer, R, 5, 0, C, 0, 2, kServerRescan},
      {"/p/d", true, 0, R, 0, kServer, C, 4, 2, kLocalRescan},
      {"/p/d", true, 0, C, 0, kServer, R, 4, 2, 0},
      {"/p/d", true, kServer, C, 6, kServer, R, 5, 1, 0},
      {"/p/d", true, kServer, M, 5, kServer, M, 5, 1, 0},
      {"/p/d", true, kServer, M, MAX, kServer, M, 3, 2, 0},
      {"/p/d", true, 0, M, 0, kServer, M, 3, 2, 0},
      {"/p/d", true, kServer, M, 3, 0, M, 0, 2, 0},
      {"/p/d", true, kServer, R, 9, kServer, C, 8, 1, 0},  // the delete stays: no mark
      {"/p/d", true, 0, M, 0, 0, R, 0, 2, 0},
      // The root follows the folder rules.
      {"/", true, 0, R, 0, 0, C, 0, 2, kLocalRescan},
      {"/", true, kServer, M, 8, kServer, M, 7, 1, 0},
      {"/", true, 0, M, 0, kServer, M, 2, 2, 0},
  };
  // Numbers each case in the trace so a failure points to its row in the table.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    // A new tree per case, so no node, status or counter carries over from the previous row.
    EventList2 tree;
    const uint32_t kind = c.dir ? kDir : 0;
    Event first = Ev(c.path, c.first_type, kind | c.first_origin, c.first_sync, "first");
    Event second = Ev(c.path, c.second_type, kind | c.second_origin, c.second_sync, "second");
    // Distinct m_opt and m_data_size values on the two events, so a survivor stitched from both
    // would fail the comparisons below.
    first.m_opt = "/opt1";
    second.m_opt = "/opt2";
    first.m_data_size = 1;
    second.m_data_size = 2;

    Event old;
    // The first push finds no node, so old comes back as EV_EMPTY.
    ASSERT_EQ(0, tree.Push(first, old));
    EXPECT_EQ(Event::EV_EMPTY, old.m_type);
    // The second push hands back the first event as it was queued, including its mode before any
    // merge flags.
    ASSERT_EQ(0, tree.Push(second, old));
    EXPECT_EQ(first.toString(), old.toString());
    EXPECT_EQ(first.m_mode, old.m_mode);

    const Event& win = c.winner == 1 ? first : second;
    // Exactly one event remains, so one counter is 1 and the other 0, following the survivor's
    // origin. A local M followed by server M 3 gives local 0 and server 1.
    EXPECT_EQ(win.isServerEvent() ? 0 : 1, tree.GetLocalEventCount());
    EXPECT_EQ(win.isServerEvent() ? 1 : 0, tree.GetServerEventCount());

    Event out;
    ASSERT_EQ(0, tree.Pop(out));
    // A whole copy of one event, never a mix of the two.
    EXPECT_EQ(win.toString(), out.toString());
    EXPECT_EQ(win.m_mode | c.added, out.m_mode);
    EXPECT_EQ(win.m_opt, out.m_opt);
    // Finishing the only event must drop the node and its counts, leaving just the root as DONE.
    ASSERT_EQ(0, tree.DoneEvent(out));
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(Lines{"D / DONE"}, EventList2Inspector::Shape(tree));
  }
}

// A default-constructed Attribute on either side yields the other side's path.
TEST_F(TreeTest, HandleConflictWithAnEmptySide) {
  EventList2::Attribute empty, a;
  a.type = Event::EV_MODIFY;
  a.path = "/x";
  EventList2::Attribute result;
  EventList2::HandleConflict(empty, a, result);
  EXPECT_EQ("/x", result.path);
  result = EventList2::Attribute();
  EventList2::HandleConflict(a, empty, result);
  EXPECT_EQ("/x", result.path);
}

// A rescan's made-up download of a path at or below a local remove that
// waits (a folder's remove given back behind a pull) or is in hand is not
// queued: the user removed the path. A real server change there is, and a
// made-up download elsewhere or after the remove is done.
TEST_F(TreeTest, AMadeUpDownloadNeverUndoesALocalRemoveThatWaitsOrIsInHand) {
  // Runs once with both removes still waiting and once with both popped and held by a task.
  for (const bool in_hand : {false, true}) {
    SCOPED_TRACE(in_hand ? "in hand" : "waiting");
    EventList2 tree;
    ASSERT_EQ(0, tree.Push(Ev("/d", Event::EV_REMOVE, kDir | Event::F_AFTER_CONTENTS)));
    ASSERT_EQ(0, tree.Push(Ev("/top.txt", Event::EV_REMOVE)));
    Event top, folder;
    if (in_hand) {
      // The file remove pops before the folder remove; the asserts pin that order.
      ASSERT_EQ(0, tree.Pop(top));
      ASSERT_EQ(0, tree.Pop(folder));
      ASSERT_EQ("/top.txt", top.m_path);
      ASSERT_EQ("/d", folder.m_path);
    }
    // A snapshot of the tree, so it can be shown that the refused pushes below change nothing.
    const Lines before = EventList2Inspector::Shape(tree);

    const struct {
      const char* path;
      uint32_t kind;
    } made_up[] = {{"/d", kDir}, {"/d/a.txt", 0}, {"/d/sub", kDir}, {"/d/sub/deep.txt", 0}, {"/top.txt", 0}};
    for (const auto& m : made_up) {
      Event old = Ev("/stale", Event::EV_CREATE);
      // A refused made-up download returns 1 and also resets old, overwriting the "/stale"
      // placeholder with an empty event.
      EXPECT_EQ(1, tree.Push(Ev(m.path, Event::EV_MODIFY, kServer | m.kind, MAX_SYNC_ID), old)) << m.path;
      EXPECT_EQ(Event::EV_EMPTY, old.m_type) << m.path;
    }
    EXPECT_EQ(before, EventList2Inspector::Shape(tree));
    // Counts are unchanged by the five refusals: the two local removes and no server events.
    EXPECT_EQ(2, tree.GetLocalEventCount());
    EXPECT_EQ(0, tree.GetServerEventCount());

    // The sync id is 7, not MAX_SYNC_ID, so it is queued even below the removed folder. The
    // made-up download at /other.txt lies under no remove and is queued too, bringing the server
    // count to 2.
    ASSERT_EQ(0, tree.Push(Ev("/d/a.txt", Event::EV_MODIFY, kServer, 7)));  // another client's change
    ASSERT_EQ(0, tree.Push(Ev("/other.txt", Event::EV_MODIFY, kServer, MAX_SYNC_ID)));
    EXPECT_EQ(2, tree.GetLocalEventCount());
    EXPECT_EQ(2, tree.GetServerEventCount());
    if (in_hand) {
      // Once the /top.txt remove is done it no longer blocks, so a made-up download there is
      // accepted and the server count rises to 3.
      ASSERT_EQ(0, tree.DoneEvent(top));
      // Done, the remove decides nothing more.
      EXPECT_EQ(0, tree.Push(Ev("/top.txt", Event::EV_MODIFY, kServer, MAX_SYNC_ID)));
      EXPECT_EQ(3, tree.GetServerEventCount());
    }
  }
}

// While the local event is popped, every ancestor folder carries ref_local 1. A server push into
// the held node returns the held event as old and marks the node RETRY. It moves the ancestors'
// reference to the server side when the event pops again, and the counts become 0 local, 1 server.
TEST_F(TreeTest, PushIntoAProcessingFileMakesItRetryWithBalancedCounts) {
  ASSERT_EQ(0, list.Push(Ev("/d/f", Event::EV_MODIFY, 0, 0, "local")));
  Event held;
  ASSERT_EQ(0, list.Pop(held));
  EXPECT_EQ(1, NodeAt("/", true).ref_local);
  EXPECT_EQ(1, NodeAt("/d", true).ref_local);

  Event old;
  ASSERT_EQ(0, list.Push(Ev("/d/f", Event::EV_MODIFY, kServer, 3, "server"), old));
  EXPECT_EQ("local", old.m_data_hash);
  EXPECT_EQ(EventList2::RETRY, NodeAt("/d/f", false).status);
  EXPECT_EQ(0, NodeAt("/", true).ref_local);
  EXPECT_EQ(0, NodeAt("/d", true).ref_local);
  ExpectCounts(0, 1);

  // -1 tells the holder the node changed under it. The task must pop the same path again and work
  // on the merged event, as the concurrency test's retry loop does.
  EXPECT_EQ(-1, list.DoneEvent(held));
  Event next;
  ASSERT_EQ(0, list.Pop("/d/f", false, next));
  EXPECT_EQ("server", next.m_data_hash);
  // The local change held at the time of the server push makes the merged event a conflict.
  EXPECT_TRUE(next.isConflict());
  EXPECT_EQ(1, NodeAt("/", true).ref_server);
  EXPECT_EQ(1, NodeAt("/d", true).ref_server);
  ASSERT_EQ(0, list.DoneEvent(next));
  ExpectCounts(0, 0);
  EXPECT_EQ(Lines{"D / DONE"}, Shape());
}

// /d exists only as an intermediate DONE folder created by the /d/f push. It has no event to
// merge, so old is cleared, and the node takes the server event and becomes WAITING.
TEST_F(TreeTest, PushIntoADoneFolderGivesNoOldEvent) {
  ASSERT_EQ(0, list.Push(Ev("/d/f", Event::EV_MODIFY)));
  Event old = Ev("/stale", Event::EV_CREATE);
  ASSERT_EQ(0, list.Push(Ev("/d", Event::EV_MODIFY, kDir | kServer, 4), old));
  EXPECT_EQ(Event::EV_EMPTY, old.m_type);
  EXPECT_EQ("", old.m_path);
  EXPECT_EQ(EventList2::WAITING, NodeAt("/d", true).status);
  ExpectCounts(1, 1);
}

// A file and a folder with the same path get separate nodes. The third push merges with the file
// node, which is why old carries "file".
TEST_F(TreeTest, FolderAndFileEventsNeverMeetTheOtherKind) {
  ASSERT_EQ(0, list.Push(Ev("/x", Event::EV_MODIFY, 0, 0, "file")));
  Event old;
  ASSERT_EQ(0, list.Push(Ev("/x", Event::EV_REMOVE, kDir), old));
  EXPECT_EQ(Event::EV_EMPTY, old.m_type);  // a new folder node, not the file's
  ASSERT_EQ(0, list.Push(Ev("/x", Event::EV_MODIFY, 0, 0, "file2"), old));
  EXPECT_EQ("file", old.m_data_hash);
  EXPECT_EQ((Lines{"D / DONE", "F /x WAITING", "D /x WAITING"}), Shape());
  ExpectCounts(2, 0);
}

// --- Pruning below a folder delete -------------------------------------------

class PruneTest : public TreeTest {
 protected:
  // Each test gets its own status database and a watch path containing a space. The list receives
  // the watch path so it can map tree paths to status rows when it prunes.
  void SetUp() override {
    TreeTest::SetUp();
    db_ = Path("fstat.db");
    watch_ = Path("session root");
    ASSERT_EQ(0, FileStatusDB::initialize(db_.c_str()));
    list.SetWatchPath(watch_.c_str());
  }
  void TearDown() override {
    FileStatusDB::destroy();
    TreeTest::TearDown();
  }

  // The row of a session path, as the event manager writes it.
  std::string RowOf(const std::string& path) const {
    // "/d/sub" becomes watch_ plus "/d/sub", with every '/' in the whole string, the watch path's
    // too, turned into '\'. The root maps to watch_ alone.
    std::string row = watch_ + (path == "/" ? "" : path);
    for (char& c : row) {
      if (c == '/') c = '\\';
    }
    return row;
  }

  // Queues an event as the event manager does: its row, then the tree.
  void Queue(const Event& e) {
    FileStatusInfo info;
    // The row is written as syncing before the push, so pruning has a row to delete for each
    // queued event.
    info.fileType = e.isDir() ? SFT_DIR1 : SFT_FILE1;
    info.syncStatus = FSTAT_SYNCING;
    info.path = RowOf(e.m_path.c_str_utf8()).c_str();
    ASSERT_EQ(0, FileStatusDB::setFileSyncStat(info));
    ASSERT_EQ(0, list.Push(e));
  }

  std::set<std::string> RowsOf(std::initializer_list<const char*> paths) const {
    std::set<std::string> rows;
    for (const char* p : paths) rows.insert(RowOf(p));
    return rows;
  }

  // Every stored path, read with a connection of our own.
  std::set<std::string> Rows() const {
    std::set<std::string> rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << db_;
      sqlite3_close(conn);
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT path FROM fstatinfo", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(conn);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
  }

  std::string db_;
  std::string watch_;
};

// /other and /d/keep are popped before the delete, so they stay PROCESSING. The local /d/sub/lf
// and the whole /d/e branch are pruned, rows included. /d/sub/sf is a server event and stays,
// which keeps /d/sub alive as a DONE node whose own event and row are gone.
TEST_F(PruneTest, LocalFolderDeletePrunesLocalEventsBelowIt) {
  Queue(Ev("/other", Event::EV_MODIFY));
  Queue(Ev("/d/keep", Event::EV_MODIFY));
  ASSERT_EQ("/other", PopPath());
  ASSERT_EQ("/d/keep", PopPath());  // in progress: stays
  Queue(Ev("/d/sub", Event::EV_MODIFY, kDir));
  Queue(Ev("/d/sub/lf", Event::EV_MODIFY));
  Queue(Ev("/d/sub/sf", Event::EV_MODIFY, kServer, 3));
  Queue(Ev("/d/e/x", Event::EV_CREATE));
  ASSERT_EQ(RowsOf({"/other", "/d/keep", "/d/sub", "/d/sub/lf", "/d/sub/sf", "/d/e/x"}), Rows());

  Queue(Ev("/d", Event::EV_REMOVE, kDir));
  EXPECT_EQ((Lines{"D / DONE", "F /other PROCESSING", "D /d WAITING", "F /d/keep PROCESSING",
                   "D /d/sub DONE", "F /d/sub/sf WAITING"}),
            Shape());
  EXPECT_EQ(RowsOf({"/other", "/d", "/d/keep", "/d/sub/sf"}), Rows());
  // The counts fall from 5 local and 1 server to 3 and 1.
  ExpectCounts(3, 1);  // /other, /d, /d/keep; /d/sub/sf
  EXPECT_TRUE(EventList2Inspector::IndexesConsistent(list));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[Remove File Node] = [lf]"));
  EXPECT_THAT(log, HasSubstr("[Cannot Remove File Node] = [sf]"));
  EXPECT_THAT(log, HasSubstr("[Remove Dir Node] = [e]"));
  EXPECT_THAT(log, HasSubstr("[Cannot Remove Dir Node] = [sub],refTemp = [1],status = [0], "
                             "event_mode_equal[1]"));
}

// The made-up downloads a rescan queued below a folder the user then
// removes go with the other local events; real server changes stay, and so
// does one in hand.
TEST_F(PruneTest, LocalFolderDeletePrunesTheMadeUpDownloadsBelowIt) {
  // busy.txt is in hand and stays. The made-up m.txt, /d/sub and /d/sub/x.txt go. Real r.txt (5)
  // and /d/real (6) stay, yet the made-up y.txt under /d/real is pruned. The 7 server events, the
  // popped one included, drop to 3, and /d adds 1 local.
  constexpr uint64_t kMadeUp = MAX_SYNC_ID;
  Queue(Ev("/d/busy.txt", Event::EV_MODIFY, kServer, kMadeUp));
  ASSERT_EQ("/d/busy.txt", PopPath());
  Queue(Ev("/d/m.txt", Event::EV_MODIFY, kServer, kMadeUp));
  Queue(Ev("/d/r.txt", Event::EV_MODIFY, kServer, 5));
  Queue(Ev("/d/sub", Event::EV_MODIFY, kDir | kServer, kMadeUp));
  Queue(Ev("/d/sub/x.txt", Event::EV_MODIFY, kServer, kMadeUp));
  Queue(Ev("/d/real", Event::EV_CREATE, kDir | kServer, 6));
  Queue(Ev("/d/real/y.txt", Event::EV_MODIFY, kServer, kMadeUp));
  ExpectCounts(0, 7);

  Queue(Ev("/d", Event::EV_REMOVE, kDir));
  EXPECT_EQ((Lines{"D / DONE", "D /d WAITING", "F /d/busy.txt PROCESSING", "F /d/r.txt WAITING",
                   "D /d/real WAITING"}),
            Shape());
  EXPECT_EQ(RowsOf({"/d", "/d/busy.txt", "/d/r.txt", "/d/real"}), Rows());
  ExpectCounts(1, 3);
  EXPECT_TRUE(EventList2Inspector::IndexesConsistent(list));
}

// A server delete with sync id 50 prunes only server events with a lower id: old49, /s/sd at 10
// and /s/sd2/in at 20. eq50 stays because equal ids are kept. new60, max and /s/sd2 at 70 are
// higher, the local /s/loc is untouched, and the popped busy stays.
TEST_F(PruneTest, ServerFolderDeletePrunesOnlyOlderServerEvents) {
  Queue(Ev("/s/busy", Event::EV_MODIFY, kServer, 5));
  ASSERT_EQ("/s/busy", PopPath());
  Queue(Ev("/s/old49", Event::EV_MODIFY, kServer, 49));
  Queue(Ev("/s/eq50", Event::EV_MODIFY, kServer, 50));
  Queue(Ev("/s/new60", Event::EV_MODIFY, kServer, 60));
  Queue(Ev("/s/max", Event::EV_MODIFY, kServer, MAX_SYNC_ID));
  Queue(Ev("/s/loc", Event::EV_MODIFY));
  Queue(Ev("/s/sd", Event::EV_CREATE, kDir | kServer, 10));
  Queue(Ev("/s/sd2", Event::EV_CREATE, kDir | kServer, 70));
  Queue(Ev("/s/sd2/in", Event::EV_MODIFY, kServer, 20));

  Queue(Ev("/s", Event::EV_REMOVE, kDir | kServer, 50));
  EXPECT_EQ((Lines{"D / DONE", "D /s WAITING", "F /s/busy PROCESSING", "F /s/eq50 WAITING",
                   "F /s/new60 WAITING", "F /s/max WAITING", "F /s/loc WAITING", "D /s/sd2 WAITING"}),
            Shape());
  EXPECT_EQ(RowsOf({"/s", "/s/busy", "/s/eq50", "/s/new60", "/s/max", "/s/loc", "/s/sd2"}), Rows());
  // Local 1 is /s/loc. Server 6 is /s, busy, eq50, new60, max and /s/sd2.
  ExpectCounts(1, 6);
}

// /p is popped, so its delete merges into a node in progress and turns it RETRY. The pruning still
// drops /p/c and its row.
TEST_F(PruneTest, DeleteMergedIntoAFolderInProgressPrunesTooAndADoneFolderTakesIt) {
  Queue(Ev("/p", Event::EV_CREATE, kDir));
  ASSERT_EQ("/p", PopPath());
  Queue(Ev("/p/c", Event::EV_CREATE));
  Queue(Ev("/p", Event::EV_REMOVE, kDir));
  EXPECT_EQ((Lines{"D / DONE", "D /p RETRY"}), Shape());
  EXPECT_EQ(RowsOf({"/p"}), Rows());
  ExpectCounts(1, 0);

  // A DONE folder that receives a delete prunes as well.
  Queue(Ev("/q/w/f", Event::EV_CREATE));
  Queue(Ev("/q", Event::EV_REMOVE, kDir));
  EXPECT_EQ((Lines{"D / DONE", "D /p RETRY", "D /q WAITING"}), Shape());
  EXPECT_EQ(RowsOf({"/p", "/q"}), Rows());
  ExpectCounts(2, 0);
}

TEST_F(PruneTest, FailedRowRemovalIsLoggedAndPruningGoesOn) {
  Queue(Ev("/d/f", Event::EV_CREATE));
  // The push after this still returns 0 and prunes /d/f from the tree; only the row deletion
  // fails, and its row path appears in the log.
  FileStatusDB::destroy();  // every row operation now fails
  ASSERT_EQ(0, list.Push(Ev("/d", Event::EV_REMOVE, kDir)));
  EXPECT_EQ((Lines{"D / DONE", "D /d WAITING"}), Shape());
  ExpectCounts(1, 0);
  EXPECT_THAT(Log(), HasSubstr("Failed to rm synced event from FStatDB [" + RowOf("/d/f") + "]."));
}

}  // namespace
}  // namespace event_list2_test
