// The sides of the records below a kept mount point: their marks in the
// event database, the gate's answers and the marking after a record is
// written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "event_db_fixture.h"
#include "session/mount_points.h"

namespace event_db_test {
namespace {

using Side = FileEventDB::Side;

class MountSides : public EventDBTest {
 protected:
  Side SideOf(const std::string& path) {
    Side side = Side::kKeptForServer;
    EXPECT_EQ(0, db.getSide(path.c_str(), side)) << path;
    return side;
  }
  std::vector<ustring> In(const std::string& folder, Side side) {
    std::vector<ustring> out;
    EXPECT_EQ(0, db.listSideIn(folder.c_str(), side, out)) << folder;
    return out;
  }
};

// A mark names its record: it goes with the record whatever deletes it
// (also after the database is opened again), so that a record written
// later at the path never inherits another object's side; the listings
// select by byte ranges, one level deep.
TEST_F(MountSides, MarksGoWithTheirRecordsAndListOneLevelBySide) {
  Open();
  for (const char* p : {"/m", "/m/d", "/m/%_"}) Write(FolderRecord(p));
  for (const char* p : {"/m/a", "/m/b", "/m/d/c", "/m/%_/x", "/m0", "/m.txt"}) Write(FileRecord(p));
  ASSERT_EQ(0, db.setSide("/m/b", Side::kBare));
  ASSERT_EQ(0, db.setSide("/m/d", Side::kBare));
  ASSERT_EQ(0, db.setSide("/m/d/c", Side::kKeptForServer));
  ASSERT_EQ(0, db.setSide("/m/none", Side::kBare));  // no record: nothing marked
  EXPECT_EQ("/m/b|1\n/m/d|1\n/m/d/c|2\n", Shell("SELECT path, kind FROM mount_side_table ORDER BY path;"));

  EXPECT_EQ((std::vector<ustring>{"/%_", "/a"}), In("/m", Side::kVolume));
  EXPECT_EQ((std::vector<ustring>{"/b", "/d"}), In("/m", Side::kBare));
  EXPECT_EQ(std::vector<ustring>{"/c"}, In("/m/d", Side::kKeptForServer));
  EXPECT_EQ(std::vector<ustring>{}, In("/m/%", Side::kVolume));
  std::vector<FileEventDB::SideRow> rows;
  ASSERT_EQ(0, db.listSidesBelow("/m/d", rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(ustring("/m/d/c"), rows[0].path);
  EXPECT_EQ(Side::kKeptForServer, rows[0].side);
  EXPECT_FALSE(rows[0].is_dir);

  // Deleted by a subtree remove after a reopen, and row by row.
  db.destroy();
  Open();
  ASSERT_EQ(0, db.rmEventInfo("/m/d"));
  ASSERT_EQ(0, db.forgetVolumes({}, {"/m/b", "/"}, ""));
  EXPECT_EQ("", Shell("SELECT path FROM mount_side_table;"));
  EXPECT_EQ("/\n/m\n/m.txt\n/m/%_\n/m/%_/x\n/m/a\n/m0\n", Paths());  // the root record stays
  Write(FileRecord("/m/b"));
  EXPECT_EQ(Side::kVolume, SideOf("/m/b"));
}

// The gate: what a record describes now, by the innermost kept mount point
// strictly above it and its state. The mount point's own record is above
// it; a folder kept for the server's objects stays so once its volume is
// forgotten.
TEST_F(MountSides, TheGateAnswersByTheInnermostKeptMountPointAboveAndItsState) {
  using mount_points::Stands;
  const std::vector<mount_points::Kept> kept{{"/m", true, {}}, {"/m/in", false, {}}, {"/n", false, {}}};
  struct Case {
    const char* path;
    Side side;
    Stands stands;
    const char* mount_point;
    Side present;
  };
  for (const Case& c : {
           Case{"/x.txt", Side::kVolume, Stands::kFree, "", Side::kVolume},
           Case{"/m", Side::kVolume, Stands::kFree, "", Side::kVolume},
           Case{"/m/a.txt", Side::kVolume, Stands::kHidden, "/m", Side::kBare},
           Case{"/m/a.txt", Side::kBare, Stands::kPresent, "/m", Side::kBare},
           Case{"/m/in", Side::kVolume, Stands::kHidden, "/m", Side::kBare},
           Case{"/m/in/b.txt", Side::kVolume, Stands::kPresent, "/m/in", Side::kVolume},
           Case{"/m/in/b.txt", Side::kBare, Stands::kHidden, "/m/in", Side::kVolume},
           Case{"/n/d/c.txt", Side::kVolume, Stands::kPresent, "/n", Side::kVolume},
           Case{"/n/d", Side::kKeptForServer, Stands::kKeptForServer, "/n", Side::kVolume},
           Case{"/gone/d", Side::kKeptForServer, Stands::kKeptForServer, "", Side::kVolume},
           Case{"/m0/a.txt", Side::kVolume, Stands::kFree, "", Side::kVolume},
       }) {
    SCOPED_TRACE(std::string(c.path) + " side " + std::to_string(static_cast<int>(c.side)));
    const mount_points::Standing got = mount_points::Judge(kept, c.path, c.side);
    EXPECT_EQ(c.stands, got.stands);
    EXPECT_EQ(ustring(c.mount_point), got.mount_point);
    EXPECT_EQ(c.present, got.present);
  }
}

// A pulled server change waits for the innermost kept mount point at or
// above its path while that one is away; a remove also for an away one
// below it. A volume moved along with a folder above it is not away, and
// a sibling whose name only begins with the path is not below it.
TEST_F(MountSides, AServerChangeWaitsForTheAwayMountPointItTouches) {
  const std::vector<mount_points::Kept> kept{{"/m", true, {}},       {"/m/in", false, {}},
                                             {"/moved", false, "/new"}, {"/p/q", true, {}},
                                             {"/r", false, {}},      {"/r/s", true, {}}};
  struct Case {
    const char* path;
    bool remove;
    const char* waits_for;
  };
  for (const Case& c : {
           Case{"/m", false, "/m"},
           Case{"/m/a.txt", false, "/m"},
           Case{"/m/a.txt", true, "/m"},
           Case{"/m/in/b.txt", false, ""},
           Case{"/moved/a.txt", false, ""},
           Case{"/moved", true, ""},
           Case{"/p", false, ""},
           Case{"/p", true, "/p/q"},
           Case{"/p/q/x", true, "/p/q"},
           Case{"/", true, "/m"},
           Case{"/r", true, "/r/s"},
           Case{"/r/t.txt", true, ""},
           Case{"/r/s/u.txt", false, "/r/s"},
           Case{"/p/qq", true, ""},
           Case{"/x.txt", true, ""},
       }) {
    SCOPED_TRACE(std::string(c.path) + (c.remove ? " remove" : " change"));
    const mount_points::Standing gate = mount_points::Judge(kept, c.path, Side::kVolume);
    EXPECT_EQ(ustring(c.waits_for), mount_points::WaitsFor(gate, c.remove, /*recorded=*/true).mount_point);
  }
}

// Where no mount point is kept above a path (nearly every session has
// none at all), the gate answers kFree without reading the record's mark
// (here another connection hides the marks' table); below a kept mount
// point the mark is read, and a failure to read it is an error.
TEST_F(MountSides, TheGateReadsAMarkOnlyBelowAKeptMountPoint) {
  Open();
  const std::string sync = Path("sync");
  ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/m").c_str(), 0755));
  for (const char* p : {"/a/f", "/m/f"}) Write(FileRecord(p));
  Shell("ALTER TABLE mount_side_table RENAME TO mount_side_gone;");
  mount_points::Standing gate;
  ASSERT_EQ(0, mount_points::Ask(db, sync.c_str(), "/m/f", gate));
  EXPECT_EQ(mount_points::Standing(), gate);
  ASSERT_EQ(0, db.addMountPoint("/m"));
  ASSERT_EQ(0, mount_points::Ask(db, sync.c_str(), "/a/f", gate));
  EXPECT_EQ(mount_points::Stands::kFree, gate.stands);
  EXPECT_NE(0, mount_points::Ask(db, sync.c_str(), "/m/f", gate));
  Shell("ALTER TABLE mount_side_gone RENAME TO mount_side_table;");
  ASSERT_EQ(0, mount_points::Ask(db, sync.c_str(), "/m/f", gate));
  EXPECT_EQ(mount_points::Stands::kHidden, gate.stands);
}

// A written record takes the side of the object its operation read, not
// the mount state at the write: read while the mount point was away, it is
// the bare folder's, also when the volume is back by now (here: the mount
// point no longer kept); read while it was mounted, the mark goes. A folder
// kept for the server's objects keeps its mark.
TEST_F(MountSides, AWrittenRecordTakesTheSideOfTheObjectRead) {
  Open();
  const std::string sync = Path("sync");
  ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/m").c_str(), 0755));
  Write(FolderRecord("/m"));
  ASSERT_EQ(0, db.addMountPoint("/m"));
  for (const char* p : {"/m/bare.txt", "/m/was-bare.txt", "/m/left"}) Write(FileRecord(p));
  ASSERT_EQ(0, db.setSide("/m/was-bare.txt", Side::kBare));
  ASSERT_EQ(0, db.setSide("/m/left", Side::kKeptForServer));

  mount_points::Standing away;
  ASSERT_EQ(0, mount_points::Ask(db, sync.c_str(), "/m/bare.txt", away));  // a plain folder: away
  ASSERT_EQ(mount_points::Stands::kHidden, away.stands);
  mount_points::Standing fresh;  // no record: a new object, on the side there now
  ASSERT_EQ(0, mount_points::Ask(db, sync.c_str(), "/m/new.txt", fresh));
  EXPECT_EQ(mount_points::Stands::kPresent, fresh.stands);
  EXPECT_EQ(Side::kBare, fresh.present);
  mount_points::Standing mounted = away;
  mounted.away = false;
  mounted.present = Side::kVolume;
  ASSERT_EQ(0, db.forgetMountPoint("/m"));  // the state at the write differs from the read's
  ASSERT_EQ(0, mount_points::MarkSide(db, "/m/bare.txt", away));
  ASSERT_EQ(0, mount_points::MarkSide(db, "/m/was-bare.txt", mounted));
  ASSERT_EQ(0, mount_points::MarkSide(db, "/m/left", away));
  EXPECT_EQ(Side::kBare, SideOf("/m/bare.txt"));
  EXPECT_EQ(Side::kVolume, SideOf("/m/was-bare.txt"));
  EXPECT_EQ(Side::kKeptForServer, SideOf("/m/left"));
}

// The marks go with records deleted by another connection to the file (one
// that did not run this build's schema, such as an older daemon), and a
// file that an earlier build kept without the trigger gets it at its next
// open and loses the marks of records deleted meanwhile.
TEST_F(MountSides, MarksGoWithRecordsDeletedByAnotherConnection) {
  Open();
  for (const char* p : {"/m/a", "/m/b", "/m/c"}) Write(FileRecord(p));
  for (const char* p : {"/m/a", "/m/b", "/m/c"}) ASSERT_EQ(0, db.setSide(p, Side::kBare));

  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(DBPath().c_str(), &other));
  // The signature trigger's function, as the daemon's connections have it.
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(
                           other, "remove_signature", 1, SQLITE_UTF8, nullptr,
                           [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 0); }, nullptr,
                           nullptr));
  auto exec = [other](const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(other, sql, nullptr, nullptr, &err);
    EXPECT_EQ(SQLITE_OK, rc) << (err != nullptr ? err : "");
    sqlite3_free(err);
  };
  exec("DELETE FROM event_table WHERE path = '/m/a';");
  EXPECT_EQ("/m/b\n/m/c\n", Shell("SELECT path FROM mount_side_table ORDER BY path;"));

  // As an earlier build left the file: no trigger in it, and a mark whose
  // record another connection deleted.
  db.destroy();
  exec("DROP TRIGGER mount_side_forget_trigger;");
  exec("DELETE FROM event_table WHERE path = '/m/b';");
  ASSERT_EQ(SQLITE_OK, sqlite3_close(other));
  EXPECT_EQ("/m/b\n/m/c\n", Shell("SELECT path FROM mount_side_table ORDER BY path;"));
  Open();
  EXPECT_EQ("/m/c\n", Shell("SELECT path FROM mount_side_table ORDER BY path;"));
  EXPECT_EQ("mount_side_forget_trigger\n",
            Shell("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name = 'mount_side_forget_trigger';"));
}

}  // namespace
}  // namespace event_db_test
