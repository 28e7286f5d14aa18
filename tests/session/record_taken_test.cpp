// How a file record was taken (its mark) is kept with the record's content
// and with nothing else: a rewrite of size, time or hash by any writer, the
// record's removal, or a rewrite without a mark leaves none behind, and a
// mark never outlives its row to describe a later record of the same id.
#include <gtest/gtest.h>

#include "event_db_fixture.h"
#include "session/file_list.h"
#include "session/string_buffer.h"

namespace {

using event_db_test::EventDBTest;
using How = RecordTaken::How;

DBFileInfo Taken(const char* path, RecordTaken taken, uint32_t mtime = 10) {
  DBFileInfo e;
  e.syncID = 5;
  e.maxSyncID = 5;
  e.fileSize = 3;
  e.fileModTime = mtime;
  e.fileCheckSum = "abc";
  e.path = path;
  e.taken = taken;
  return e;
}

class RecordTakenTest : public EventDBTest {
 protected:
  RecordTaken Read(const char* path) {
    DBFileInfo info;
    EXPECT_EQ(1, db.getEventInfo(path, info)) << path;
    return info.taken;
  }
  // The mark the listings of the whole table and of "/" give the file "/f".
  RecordTaken Listed() {
    StringBuffer buffer;
    FileList all(buffer);
    EXPECT_EQ(0, db.getFileList(&all, "/"));
    FileList folder(buffer);
    EXPECT_EQ(0, db.getFolderList(&folder, "/"));
    RecordTaken from_all;
    RecordTaken from_folder;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->path == "/f") from_all = it->attr.taken;
    }
    for (auto it = folder.rbegin(); it != folder.rend(); ++it) {
      if (it->path == "/f") from_folder = it->attr.taken;
    }
    EXPECT_EQ(from_all, from_folder);
    return from_all;
  }
  std::string Marks() { return Shell("SELECT id, how, takenAt FROM record_taken_table ORDER BY id;"); }
};

TEST_F(RecordTakenTest, KeptWithTheContentItWasWrittenWith) {
  Open();
  const RecordTaken read{How::kRead, 1700000001};
  Write(Taken("/f", read));
  EXPECT_EQ(read, Read("/f"));
  EXPECT_EQ(read, Listed());

  // The same content written again with another mark: the new one.
  const RecordTaken placed{How::kPlaced, 1700000100};
  Write(Taken("/f", placed));
  EXPECT_EQ(placed, Read("/f"));

  // Written without a mark: none, never the earlier content's.
  Write(Taken("/f", RecordTaken()));
  EXPECT_EQ(RecordTaken(), Read("/f"));
  EXPECT_EQ(RecordTaken(), Listed());
  EXPECT_EQ("", Marks());
}

// An older build rewrites records without knowing of marks: whatever it
// changes of size, time or hash takes the mark with it.
TEST_F(RecordTakenTest, RewriteByAnotherWriterDropsIt) {
  Open();
  const char* rewrites[] = {
      "UPDATE event_table SET fileModTime = 11 WHERE path = '/f';",
      "UPDATE event_table SET fileSize = 4 WHERE path = '/f';",
      "UPDATE event_table SET fileCheckSum = 'abd' WHERE path = '/f';",
  };
  for (const char* sql : rewrites) {
    Write(Taken("/f", RecordTaken{How::kRead, 1700000001}));
    ASSERT_NE("", Marks());
    Shell(sql);
    EXPECT_EQ(RecordTaken(), Read("/f")) << sql;
    EXPECT_EQ("", Marks()) << sql;
  }
  // A change of the sync ids alone leaves the content, and the mark.
  Write(Taken("/f", RecordTaken{How::kRead, 1700000001}));
  Shell("UPDATE event_table SET syncID = 6, maxSyncID = 6 WHERE path = '/f';");
  EXPECT_EQ((RecordTaken{How::kRead, 1700000001}), Read("/f"));
}

// A removed record's mark goes with it, so that a later record given the
// same id (the largest id is reused) starts without one; folders keep none.
TEST_F(RecordTakenTest, GoesWithItsRowAndFoldersHaveNone) {
  Open();
  Write(Taken("/a", RecordTaken()));
  Write(Taken("/f", RecordTaken{How::kPlaced, 1700000100}));  // the largest id
  const std::string id = Shell("SELECT id FROM event_table WHERE path = '/f';");
  ASSERT_EQ(0, db.rmEventInfo("/f"));
  EXPECT_EQ("", Marks());
  Write(Taken("/g", RecordTaken()));
  EXPECT_EQ(id, Shell("SELECT id FROM event_table WHERE path = '/g';"));
  EXPECT_EQ(RecordTaken(), Read("/g"));

  DBFileInfo folder = Taken("/e", RecordTaken{How::kRead, 1700000001});
  folder.fileType = 1;
  folder.fileSize = 0;
  folder.fileCheckSum = "";
  Write(folder);
  EXPECT_EQ("", Marks());
}

// A content check's mark is kept only while the record still holds the
// size, time and hash the check found: a record rewritten meanwhile keeps
// its own mark (or none), a record gone or a folder gets none. Writing the
// mark leaves the record itself alone (no stale trigger fires).
TEST_F(RecordTakenTest, AConfirmedMarkHoldsOnlyForTheContentFound) {
  Open();
  Write(Taken("/f", RecordTaken()));
  Write(Taken("/g", RecordTaken{How::kPlaced, 1700000100}));
  DBFileInfo folder = Taken("/e", RecordTaken());
  folder.fileType = 1;
  folder.fileSize = 0;
  folder.fileCheckSum = "";
  Write(folder);
  const RecordTaken read{How::kRead, 1700000200};
  auto confirmed = [&](const char* path, uint64_t size, uint32_t mtime, const char* sum) {
    return FileEventDB::Confirmed{path, size, mtime, sum, read};
  };
  const std::string rows = Shell("SELECT * FROM event_table ORDER BY id;");
  ASSERT_EQ(0, db.keepTaken({
                   confirmed("/f", 3, 10, "abc"),     // as recorded: kept
                   confirmed("/g", 3, 10, "abd"),     // another hash: the record's own mark stays
                   confirmed("/e", 0, 10, ""),        // a folder: none
                   confirmed("/gone", 3, 10, "abc"),  // no record: nothing
               }));
  EXPECT_EQ(read, Read("/f"));
  EXPECT_EQ(read, Listed());
  EXPECT_EQ((RecordTaken{How::kPlaced, 1700000100}), Read("/g"));
  EXPECT_EQ(RecordTaken(), Read("/e"));
  EXPECT_EQ(rows, Shell("SELECT * FROM event_table ORDER BY id;"));
  for (const auto& stale : {confirmed("/g", 4, 10, "abc"), confirmed("/g", 3, 11, "abc")}) {
    ASSERT_EQ(0, db.keepTaken({stale}));
    EXPECT_EQ((RecordTaken{How::kPlaced, 1700000100}), Read("/g"));
  }
  ASSERT_EQ(0, db.keepTaken({confirmed("/g", 3, 10, "abc")}));
  EXPECT_EQ(read, Read("/g"));
}

// A stored value this build does not know (3 was once meant for "never
// vouches"; no build wrote it) reads as no mark, in the record and in the
// listings.
TEST_F(RecordTakenTest, AnUnknownStoredValueReadsAsNone) {
  Open();
  Write(Taken("/f", RecordTaken{How::kRead, 1700000001}));
  Shell("UPDATE record_taken_table SET how = 3;");
  EXPECT_EQ(RecordTaken(), Read("/f"));
  EXPECT_EQ(RecordTaken(), Listed());
}

}  // namespace
