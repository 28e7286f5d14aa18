// The sides of the records below a kept mount point: their marks in the
// event database and the marking after a record is written.
#include <gtest/gtest.h>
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
  ASSERT_EQ(0, db.rmEventRows({"/m/b", "/"}));
  EXPECT_EQ("", Shell("SELECT path FROM mount_side_table;"));
  EXPECT_EQ("/\n/m\n/m.txt\n/m/%_\n/m/%_/x\n/m/a\n/m0\n", Paths());  // the root record stays
  Write(FileRecord("/m/b"));
  EXPECT_EQ(Side::kVolume, SideOf("/m/b"));
}

// After a record is written below a kept mount point that is away (here a
// plain folder: not another device than its parent), the record is the
// bare folder's when its object is there now; one whose object is gone
// was read from the volume before it went and stays the volume's. A folder
// kept for the server's objects and a path below no kept mount point are
// left as they are.
TEST_F(MountSides, AWrittenRecordTakesTheSideOfTheObjectThere) {
  Open();
  const std::string sync = Path("sync");
  ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/m").c_str(), 0755));
  ASSERT_EQ(0, mkdir((sync + "/m/left").c_str(), 0755));
  WriteFile("sync/m/here.txt", "made in the bare folder");
  WriteFile("sync/beside.txt", "beside it");
  Write(FolderRecord("/m"));
  ASSERT_EQ(0, db.addMountPoint("/m"));
  Write(FolderRecord("/m/left"));
  ASSERT_EQ(0, db.setSide("/m/left", Side::kKeptForServer));
  struct Case {
    const char* path;
    Side side;
  };
  for (const Case& c : {Case{"/m/here.txt", Side::kBare}, Case{"/m/gone.txt", Side::kVolume},
                        Case{"/m/left", Side::kKeptForServer}, Case{"/beside.txt", Side::kVolume}}) {
    SCOPED_TRACE(c.path);
    Write(FileRecord(c.path));
    ASSERT_EQ(0, mount_points::MarkSide(db, sync.c_str(), c.path));
    EXPECT_EQ(c.side, SideOf(c.path));
  }
  std::vector<mount_points::Kept> kept;
  ASSERT_EQ(0, mount_points::KeptNow(db, sync.c_str(), kept));
  ASSERT_EQ(1u, kept.size());
  EXPECT_TRUE(kept[0].away);
  EXPECT_TRUE(mount_points::Hidden(kept[0], Side::kVolume));
  EXPECT_FALSE(mount_points::Hidden(kept[0], Side::kBare));
  EXPECT_FALSE(mount_points::Hidden(kept[0], Side::kKeptForServer));
}

}  // namespace
}  // namespace event_db_test
