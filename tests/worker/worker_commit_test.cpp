// Recording results: the rows an upload, a download, a merged server event
// and a removal leave in the session's event database, read back with the
// sqlite3 shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <memory>
#include <string>

#include "filter/filter_db.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/worker_rig.h"
#include "worker/records.h"

namespace {

using testsupport::ScriptedWorker;
using testsupport::WorkerRig;

// Above 32 bits, so that a sync id cut to 32 bits shows.
constexpr uint64_t kSyncId = (1ull << 32) + 10;

// Fixture for the commit tests: each test gets a new rig in its own temporary folder with one
// worker, and a local modify of "/f.txt" is already held in that worker's context. Every Rows()
// commit therefore writes the "/f.txt" row unless the test holds another event first.
class WorkerCommit : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<WorkerRig>(Path());
    w_ = &rig_->addWorker();
    Hold(rig_->localEvent(Event::EV_MODIFY, "/f.txt"));
  }

  // Puts `ev` in the worker's context as the loop would.
  void Hold(const Event& ev) {
    // Cleared first so that no state from an earlier held event carries into the next commit; if
    // Resolve gives anything but kRun, the ASSERT ends only this helper, not the calling test.
    w_->event_context().clear();
    w_->Inject(ev);
    ASSERT_EQ(ContextVerdict::kRun, w_->Resolve());
  }

  // One query's rows as the sqlite3 shell prints them ("|" between columns).
  std::string Query(const std::string& sql) {
    // The shell opens the database read-only, so checking a row cannot change it. A nonzero exit
    // is recorded as a failure along with stderr, but the output is still returned.
    const auto r = testsupport::RunSqlite3({"-readonly", rig_->eventDbPath(), sql});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out;
  }
  std::string Row(const std::string& columns, const std::string& path) {
    return Query("SELECT " + columns + " FROM event_table WHERE path = '" + path + "'");
  }

  // A record of "/f.txt" as an earlier sync left it.
  DBFileInfo OldRecord() {
    // Each value differs from anything a test request sends, so a column that keeps the old record
    // shows up as an "old…" value, 1000 or 1. unixMode is octal 0644.
    DBFileInfo d;
    d.isExist = 1;
    d.syncID = 5;
    d.maxSyncID = 5;
    d.fileSize = 3;
    d.fileCheckSum = "oldhash";
    d.fileModTime = 1000;
    d.macHash = "oldmac";
    d.execBit = 1;
    d.unixUid = 11;
    d.unixGid = 12;
    d.unixMode = 0644;
    d.unixHash = "oldunix";
    d.aclAttribute = "oldacl";
    d.aclHash = "oldaclhash";
    d.sharePrivDisabled = 1;
    d.sharePrivDenyList = "deny";
    d.sharePrivRoList = "ro";
    d.sharePrivRwList = "rw";
    d.sharePrivHash = "sharehash";
    d.path = "/f.txt";
    return d;
  }

  PObject Reply(bool is_dir = false) {
    PObject r;
    // kSyncId is 2^32 + 10 = 4294967306 and max_id is 4294967307, so a column cut to 32 bits would
    // read 10 or 11.
    r["sync_id"] = static_cast<unsigned long long>(kSyncId);
    r["max_id"] = static_cast<unsigned long long>(kSyncId + 1);
    r["is_dir"] = is_dir;
    return r;
  }

  std::unique_ptr<WorkerRig> rig_;
  ScriptedWorker* w_ = nullptr;
};

// Each case commits the same row again. Content from the request is stored when the request
// carries "file" and the reply either has no refer or names a file_id. Otherwise the old size 3
// and "oldhash" stay.
TEST_F(WorkerCommit, UploadContentByRequestReferenceAndFileId) {
  struct Case {
    const char* name;
    bool request_has_file;
    bool reply_refer;
    uint64_t reply_file_id;
    const char* expected;  // fileSize|fileCheckSum
  } cases[] = {
      {"new content", true, false, 0, "600|newhash\n"},
      {"the server had it, no stored object named", true, true, 0, "3|oldhash\n"},
      {"the server had it as object 77", true, true, 77, "600|newhash\n"},
      {"no content in the request", false, false, 0, "3|oldhash\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PObject q;
    if (c.request_has_file) {
      q["file"]["size"] = 600ull;
      q["file"]["hash"] = "newhash";
    }
    q["mtime"]["mtime"] = 2000u;
    PObject r = Reply();
    if (c.reply_refer) r["file"]["refer"] = true;
    if (c.reply_file_id != 0) r["file"]["file_id"] = static_cast<unsigned long long>(c.reply_file_id);
    ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, r, OldRecord(), ""));
    EXPECT_EQ(c.expected, Row("fileSize, fileCheckSum", "/f.txt"));
  }
  // Read after the last case: both ids are stored with all 64 bits, fileModTime 2000 comes from
  // the request, and fileType 0 marks a file.
  EXPECT_EQ("4294967306|4294967307|2000|0\n", Row("syncID, maxSyncID, fileModTime, fileType", "/f.txt"));
}

TEST_F(WorkerCommit, AttributesFromTheRequestUnlessReferred) {
  PObject q;
  q["file"]["size"] = 1ull;
  q["file"]["hash"] = "h";
  q["mtime"]["refer"] = true;  // unchanged: the old time
  q["mac_attribute"]["hash"] = "newmac";
  q["exec_bit"]["refer"] = true;
  q["unix_perm"]["uid"] = 21u;
  q["unix_perm"]["gid"] = 22u;
  q["unix_perm"]["mode"] = 0600u;
  q["unix_perm"]["local_hash"] = "newunix";
  q["zarqelon_acl"]["refer"] = true;
  q["share_priv"]["disabled"] = false;
  q["share_priv"]["deny_list"] = "d2";
  q["share_priv"]["ro_list"] = "r2";
  q["share_priv"]["rw_list"] = "w2";
  q["share_priv"]["local_hash"] = "s2";
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, Reply(), OldRecord(), ""));
  // The three referred parts keep the old record: time 1000, execBit 1, and both acl columns. The
  // rest come from the request: mode 0600 octal is 384, and disabled false is stored as 0.
  EXPECT_EQ("1000|newmac|1|21|22|384|newunix|oldacl|oldaclhash|0|d2|r2|w2|s2\n",
            Row("fileModTime, macHash, execBit, unixUid, unixGid, unixMode, unixHash, aclAttribute, aclHash, "
                "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash",
                "/f.txt"));
}

// For a folder, the size and hash sent in the request or reply are ignored both on upload and on
// download: fileType 1, size 0, empty checksum.
TEST_F(WorkerCommit, FolderIsStoredWithoutSizeOrHash) {
  Hold(rig_->localEvent(Event::EV_MODIFY, "/dir", true));
  PObject q;
  q["is_dir"] = true;
  q["file"]["size"] = 55ull;
  q["file"]["hash"] = "nonsense";
  q["mtime"]["mtime"] = 7u;
  PObject r = Reply(true);
  r["file"]["size"] = 66ull;
  r["file"]["hash"] = "nonsense";
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, r, DBFileInfo(), ""));
  EXPECT_EQ("1|0|\n", Row("fileType, fileSize, fileCheckSum", "/dir"));
  // The download reuses the upload's reply r, whose is_dir is true, with no old record.
  Hold(rig_->serverEvent(Event::EV_MODIFY, "/dir2", kSyncId, true));
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseDownload(r, DBFileInfo(), ""));
  EXPECT_EQ("1|0|\n", Row("fileType, fileSize, fileCheckSum", "/dir2"));
}

// No local file exists yet at the first commit, so the old time stays and the warning is expected.
TEST_F(WorkerCommit, ModTimeFromTheLocalFileOrTheOldRecord) {
  // Without "mtime" in the request the local file's time is stored; when
  // the file cannot be read then, the old time stays and a WARNING says so.
  PObject q;
  q["file"]["size"] = 2ull;
  q["file"]["hash"] = "h";
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, Reply(), OldRecord(), ""));
  EXPECT_EQ("1000\n", Row("fileModTime", "/f.txt"));
  EXPECT_TRUE(rig_->logged("failure, missing modify time"));

  WriteFile("local/f.txt", "ab");
  // utimbuf holds {access time, modification time}; only the modification time is read back.
  struct utimbuf t = {123456789, 123456789};
  ASSERT_EQ(0, utime(rig_->local("/f.txt").c_str(), &t));
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, Reply(), OldRecord(), ""));
  EXPECT_EQ("123456789\n", Row("fileModTime", "/f.txt"));

  // On a volume marked MS-DOS the time is rounded down to an even second.
  Registry::Entry e = rig_->entry();
  e.isMSDOS = true;
  rig_->setEntry(e);
  Hold(rig_->localEvent(Event::EV_MODIFY, "/f.txt"));
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, Reply(), OldRecord(), ""));
  EXPECT_EQ("123456788\n", Row("fileModTime", "/f.txt"));
}

// Sync id, size, hash and time come from the reply. macHash keeps "oldmac" because the reply
// carries no mac attribute.
TEST_F(WorkerCommit, DownloadTakesTheReplyAndItsSignature) {
  Hold(rig_->serverEvent(Event::EV_MODIFY, "/f.txt", kSyncId));
  WriteFile("sig.new", "signature bytes");
  PObject r = Reply();
  r["file"]["size"] = 9ull;
  r["file"]["hash"] = "dlhash";
  r["mtime"]["mtime"] = 4321u;
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseDownload(r, OldRecord(), Path("sig.new").c_str()));
  EXPECT_EQ("4294967306|9|dlhash|4321|oldmac\n", Row("syncID, fileSize, fileCheckSum, fileModTime, macHash", "/f.txt"));
  DBFileInfo stored;
  ASSERT_EQ(1, rig_->eventDb().getEventInfo("/f.txt", stored));
  ASSERT_FALSE(stored.signaturePath.empty());
  // signaturePath is a full path. Dropping the temporary folder's path and its slash leaves the
  // name ReadFile takes relative to that folder.
  EXPECT_EQ("signature bytes", ReadFile(stored.signaturePath.c_str_utf8() + Path().size() + 1));

  // A referred content and an empty signature keep the old ones.
  r["file"]["refer"] = true;
  // The stored record is passed as the old one, so "kept" means equal to the first download's
  // signature path and "dlhash".
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseDownload(r, stored, ""));
  DBFileInfo again;
  ASSERT_EQ(1, rig_->eventDb().getEventInfo("/f.txt", again));
  EXPECT_EQ(stored.signaturePath, again.signaturePath);
  EXPECT_EQ(ustring("dlhash"), again.fileCheckSum);
  EXPECT_TRUE(rig_->logged("commit upload response"));
}

// The event sets the content: size 42, "evhash", exec bit 1, and maxSyncID kSyncId + 5 =
// 4294967311. The time stays 1000 from the old record. macHash and aclHash come back empty and
// unixUid 0, not the old values.
TEST_F(WorkerCommit, MergedServerEventKeepsTimeAndClearsAttributes) {
  Event ev = rig_->serverEvent(Event::EV_MODIFY, "/f.txt", kSyncId);
  ev.m_max_id = kSyncId + 5;
  ev.m_data_size = 42;
  ev.m_data_hash = "evhash";
  ev.m_exec_bit = 1;
  Hold(ev);
  ASSERT_EQ(0, w_->in_hand().Rows().CommitServerEvent(ev, FILE_INFO(), OldRecord()));
  EXPECT_EQ("4294967306|4294967311|42|evhash|1000|1||0|\n",
            Row("syncID, maxSyncID, fileSize, fileCheckSum, fileModTime, execBit, macHash, unixUid, aclHash",
                "/f.txt"));
}

// Held-back events are stored under session 7; the tests expect the worker's commits and removals
// to drop held events under that same session id.
TEST_F(WorkerCommit, CommitsAndRemovalsDropHeldBackEvents) {
  // Held-back local events at and below "/dir"; a commit of "/dir/a" drops
  // its own, a removal of "/dir" drops every one below it, other paths stay.
  for (const char* path : {"/dir", "/dir/a", "/dir/b", "/dir2"}) {
    FilterLocalEvent held;
    held.sess_id = 7;
    held.path = path;
    held.is_exist = 1;
    ASSERT_EQ(0, FilterDB::getInstance()->setLocalFilteredEvent(held));
  }
  FilterLocalEvent out;
  Hold(rig_->localEvent(Event::EV_MODIFY, "/dir/a"));
  PObject q;
  q["mtime"]["mtime"] = 1u;
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, Reply(), DBFileInfo(), ""));
  EXPECT_EQ(0, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/dir/a", out));
  EXPECT_EQ(1, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/dir/b", out));

  Hold(rig_->localEvent(Event::EV_MODIFY, "/dir/b"));
  ASSERT_EQ(0, w_->in_hand().Rows().CommitDatabaseUpload(q, Reply(), DBFileInfo(), ""));
  // Committing "/dir/a" and "/dir/b" also leaves a row for their parent "/dir", and "/" is listed
  // alongside them.
  EXPECT_EQ("/\n/dir\n/dir/a\n/dir/b\n", Query("SELECT path FROM event_table ORDER BY path"));
  Hold(rig_->localEvent(Event::EV_REMOVE, "/dir", true));
  // Removing the folder "/dir" deletes its row and every row below it. "/dir2" only shares the
  // prefix without a slash, so its held event survives.
  ASSERT_EQ(0, w_->in_hand().Rows().RemoveDatabaseInfo());
  EXPECT_EQ("/\n", Query("SELECT path FROM event_table ORDER BY path"));
  EXPECT_EQ(0, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/dir", out));
  EXPECT_EQ(0, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/dir/b", out));
  EXPECT_EQ(1, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/dir2", out));
}

// With no event database, both calls give -1 and the held event for "/f.txt" is still there. The
// database check therefore comes before any change to the filter database.
TEST_F(WorkerCommit, MissingDatabaseFailsBeforeTheFilterDatabase) {
  FilterLocalEvent held;
  held.sess_id = 7;
  held.path = "/f.txt";
  ASSERT_EQ(0, FilterDB::getInstance()->setLocalFilteredEvent(held));
  // The cast gives nullptr the pointer type that event_db is assigned from.
  w_->event_context().root_entry.event_db = static_cast<FileEventDB*>(nullptr);
  EXPECT_EQ(-1, w_->in_hand().Rows().CommitDatabaseUpload(PObject(), Reply(), OldRecord(), ""));
  EXPECT_EQ(-1, w_->in_hand().Rows().RemoveDatabaseInfo());
  EXPECT_TRUE(rig_->logged("UpdateDatabaseInfo: missing databasehandle"));
  EXPECT_TRUE(rig_->logged("RemoveDatabaseInfo: missing databasehandle"));
  FilterLocalEvent out;
  EXPECT_EQ(1, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/f.txt", out));
}

// The rows of a recycled file or folder, built on a place of the test's own
// (no worker): the records become recycle rows under the new name, the
// caller's record is cleared, the held-back events of the path go; a dump
// that fails (the name is taken) or a missing database leaves the record,
// the rows and the held-back events as they were.
TEST_F(WorkerCommit, RecycleRowsTakeTheRecordsAndTheHeldBackEvents) {
  struct Case {
    const char* name;
    bool folder;
    const char* path;
    const char* recycle_rows;  // path|fileSize of recycle_bin_table after the dump
  } cases[] = {
      {"file", false, "/d/f.txt", "/AAAAAAAA|3\n"},
      {"folder", true, "/d", "/BBBBBBBB|0\n/BBBBBBBB/f.txt|3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied each round so the file case's recycle row does not show in the folder case's query.
    ASSERT_EQ(0, rig_->eventDb().resetRecycleBin());
    DBFileInfo dir = OldRecord();
    dir.path = "/d";
    dir.fileType = 1;
    dir.fileSize = 0;
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(dir));
    DBFileInfo file = OldRecord();
    file.path = "/d/f.txt";
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(file));
    for (const char* held_path : {c.path, "/d2"}) {
      FilterLocalEvent held;
      held.sess_id = 7;
      held.path = held_path;
      ASSERT_EQ(0, FilterDB::getInstance()->setLocalFilteredEvent(held));
    }
    const Event ev = rig_->serverEvent(Event::EV_REMOVE, c.path, kSyncId, c.folder);
    const ustring full = rig_->local(c.path).c_str();
    const ustring recycled = c.folder ? "/BBBBBBBB" : "/AAAAAAAA";
    // The Records object is handed this record and the test reads it afterwards: a successful dump
    // sets its syncID to 0.
    DBFileInfo record = c.folder ? dir : file;
    FilterLocalEvent out;

    const ustring session_folder = rig_->local("").c_str();
    DBFileInfo kept = record;
    // Built with a null event database, this object must fail without clearing "kept" or the held
    // event.
    Records missing({ev, kept, full, nullptr, false, platform::TimeKeeping::kExact, session_folder},
                    *FilterDB::getInstance());
    EXPECT_EQ(-1, c.folder ? missing.RecycleDirectoryRows(recycled) : missing.RecycleFileRows(recycled));
    EXPECT_EQ(record.syncID, kept.syncID);
    EXPECT_EQ(1, FilterDB::getInstance()->getLocalFilteredEventByPath(7, c.path, out));

    Records rows({ev, record, full, &rig_->eventDb(), false, platform::TimeKeeping::kExact, session_folder},
                 *FilterDB::getInstance());
    ASSERT_EQ(0, c.folder ? rows.RecycleDirectoryRows(recycled) : rows.RecycleFileRows(recycled));
    EXPECT_EQ(0u, record.syncID);
    EXPECT_EQ(c.recycle_rows, Query("SELECT path, fileSize FROM recycle_bin_table ORDER BY path"));
    // The folder dump takes "/d" and "/d/f.txt" out of event_table; the file dump takes only
    // "/d/f.txt" and leaves "/d".
    EXPECT_EQ(c.folder ? "/\n" : "/\n/d\n", Query("SELECT path FROM event_table ORDER BY path"));
    EXPECT_EQ(0, FilterDB::getInstance()->getLocalFilteredEventByPath(7, c.path, out));
    EXPECT_EQ(1, FilterDB::getInstance()->getLocalFilteredEventByPath(7, "/d2", out));

    // The same name again: the dump is refused, nothing moves.
    if (!c.folder) {
      // The file row is put back and record reset, so a refused dump can be told apart from one
      // that took the row.
      ASSERT_EQ(0, rig_->eventDb().setEventInfo(file));
      record = file;
      EXPECT_EQ(-1, rows.RecycleFileRows(recycled));
      EXPECT_EQ(file.syncID, record.syncID);
      EXPECT_EQ("/\n/d\n/d/f.txt\n", Query("SELECT path FROM event_table ORDER BY path"));
      EXPECT_TRUE(rig_->logged("RenameRemoveFile: failed to dumpFileToRecycleBin"));
    }
  }
  // Both messages were logged by the null-database attempts in the two cases and are checked once
  // after the loop.
  EXPECT_TRUE(rig_->logged("RenameRemoveFile: missing databasehandle"));
  EXPECT_TRUE(rig_->logged("RenameRemoveDirectory: missing databasehandle"));
}

// A kept body's recycle row, and its drop once the copy was reused.
TEST_F(WorkerCommit, RecycledBodyRowAddedAndRemoved) {
  // A copy of the worker's Rows() is used for both the add and the remove.
  Records rows = w_->in_hand().Rows();
  ASSERT_EQ(0, rows.AddRecycledFile("/CCCCCCCC", 12, "0123456789abcdef0123456789abcdef", "mac"));
  EXPECT_EQ("/CCCCCCCC|12|0123456789abcdef0123456789abcdef\n",
            Query("SELECT path, fileSize, fileCheckSum FROM recycle_bin_table"));
  rows.RemoveRecycleRow("/CCCCCCCC");
  EXPECT_EQ("", Query("SELECT path FROM recycle_bin_table"));
  // A remove that worked leaves no failure message in the log.
  EXPECT_FALSE(rig_->logged("Failed to rmRecycleByPath"));
}

}  // namespace
