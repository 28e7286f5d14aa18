// The removal and the upload of a recorded name whose object on disk is of
// the same kind again, of the other kind (a file replaced by a folder, a
// folder replaced by a file), or gone.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "download_fixture.h"

namespace downloadtest {
namespace {

enum class Disk { kSameKind, kOtherKind, kGone };
enum class Op { kRemoveRemote, kUpload };
// What the server holds at the name once the operation ran.
enum class Server { kOld, kNothing, kNew };

struct Case {
  const char* name;
  bool folder;  // the record's kind
  Disk disk;
  Op op;
  bool removes;  // a "remove" with the record's sync id went out
  Server server;
};

class TypeChangeTest : public DownloadTest {
 protected:
  // `rel` synced: a file, or a folder holding "in.txt", on both sides and
  // in the records. The record's version.
  uint64_t Synced(const std::string& rel, bool folder) {
    if (!folder) {
      const uint64_t v = rig_->server().Put(rel, "the old file");
      Recorded(rel, "the old file", v);
      return v;
    }
    const uint64_t v = rig_->server().Mkdir(rel);
    const uint64_t inner = rig_->server().Put(rel + "/in.txt", "inside the old folder");
    RecordedDir(rel, v);
    DBFileInfo rec = Record(rel);
    rec.maxSyncID = inner;  // the folder's record has seen its file
    EXPECT_EQ(0, rig_->eventDb().setEventInfo(rec));
    // As pulled: a folder's remove claims no more below it than the pulls
    // carried out.
    EXPECT_EQ(0, rig_->eventDb().setSyncId(inner));
    Recorded(rel + "/in.txt", "inside the old folder", inner);
    return v;
  }

  // Brings the disk at `rel` (recorded as `folder`) to `disk`; a new object
  // of the other kind holds content: a folder with "new.txt", or a file.
  void Reshape(const std::string& rel, bool folder, Disk disk) {
    if (disk == Disk::kSameKind) return;
    const std::string full = rig_->local(rel);
    ASSERT_EQ(0, FSRemove(full.c_str(), false));
    if (disk == Disk::kGone) return;
    if (folder) {
      Spill(full, "the new file");
    } else {
      ASSERT_EQ(0, mkdir(full.c_str(), 0700));
      Spill(full + "/new.txt", "inside the new folder");
    }
  }

  // The requests of `action` for `rel`, in order.
  std::vector<json> Requests(const std::string& action, const std::string& rel) {
    std::vector<json> out;
    for (const json& e : rig_->requests()) {
      if (e.value("action", "") == action && e["request"].value("path", "") == rel) out.push_back(e["request"]);
    }
    return out;
  }

  ErrorCode Run(Op op, const std::string& rel, bool is_dir) {
    const bool remove = op == Op::kRemoveRemote;
    const Event ev = rig_->localEvent(remove ? Event::EV_REMOVE : Event::EV_MODIFY, rel, is_dir);
    return rig_->holding(ev).RealOperation(remove ? ScriptedWorker::kRemoveRemote : ScriptedWorker::kUpload);
  }
};

const Case kCases[] = {
    // A local delete: the "exists again" rule holds for the same kind only.
    {"file back as a file", false, Disk::kSameKind, Op::kRemoveRemote, false, Server::kOld},
    {"file replaced by a folder", false, Disk::kOtherKind, Op::kRemoveRemote, true, Server::kNothing},
    {"file gone", false, Disk::kGone, Op::kRemoveRemote, true, Server::kNothing},
    {"folder back as a folder", true, Disk::kSameKind, Op::kRemoveRemote, false, Server::kOld},
    {"folder replaced by a file", true, Disk::kOtherKind, Op::kRemoveRemote, true, Server::kNothing},
    {"folder gone", true, Disk::kGone, Op::kRemoveRemote, true, Server::kNothing},
    // A local create or modify: an object of the other kind removes the
    // recorded one first and goes up as new; anything else as before.
    {"upload: file as recorded", false, Disk::kSameKind, Op::kUpload, false, Server::kOld},
    {"upload: folder over a file", false, Disk::kOtherKind, Op::kUpload, true, Server::kNew},
    {"upload: file gone", false, Disk::kGone, Op::kUpload, false, Server::kOld},
    {"upload: folder as recorded", true, Disk::kSameKind, Op::kUpload, false, Server::kOld},
    {"upload: file over a folder", true, Disk::kOtherKind, Op::kUpload, true, Server::kNew},
    {"upload: folder gone", true, Disk::kGone, Op::kUpload, false, Server::kOld},
};

TEST_F(TypeChangeTest, RemovalAndUploadDecideByTheKindOnDisk) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/n" + std::to_string(++n);
    const uint64_t old = Synced(rel, c.folder);
    Reshape(rel, c.folder, c.disk);
    const bool dir_on_disk = c.disk == Disk::kOtherKind ? !c.folder : c.folder;
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());

    EXPECT_EQ(ERR_OK, Run(c.op, rel, c.op == Op::kRemoveRemote ? c.folder : dir_on_disk));

    const std::vector<json> removes = Requests("remove", rel);
    EXPECT_EQ(c.removes ? 1u : 0u, removes.size());
    if (c.removes && !removes.empty()) {
      EXPECT_EQ(old, removes[0].value("sync_id", uint64_t{0}));
    }
    const auto now = rig_->server().Get(rel);
    const DBFileInfo rec = Record(rel);
    switch (c.server) {
      case Server::kOld:
        EXPECT_EQ(old, now.has_value() ? now->version : 0);
        EXPECT_EQ(old, rec.syncID);
        break;
      case Server::kNothing:
        EXPECT_FALSE(now.has_value());
        EXPECT_FALSE(rig_->server().Get(rel + "/in.txt").has_value());
        EXPECT_EQ(0u, rec.syncID);
        break;
      case Server::kNew: {
        // Sent as a new object, after the remove, and recorded as what the
        // server now holds.
        const std::vector<json> uploads = Requests("upload", rel);
        EXPECT_EQ(1u, uploads.size());
        if (!uploads.empty()) {
          EXPECT_EQ(0u, uploads.back().value("sync_id", uint64_t{1}));
        }
        EXPECT_TRUE(now.has_value() && now->is_dir == dir_on_disk && now->version > old);
        EXPECT_EQ(now.has_value() ? now->version : 0, rec.syncID);
        EXPECT_EQ(dir_on_disk ? 1u : 0u, rec.fileType);
        if (!dir_on_disk) {
          EXPECT_EQ("the new file", Content(rel));
        }
        EXPECT_FALSE(rig_->server().Get(rel + "/in.txt").has_value());
        break;
      }
    }
    if (c.folder && c.server != Server::kOld) {
      EXPECT_EQ(0u, Record(rel + "/in.txt").syncID) << "the rows below the old folder go with it";
    }
    // The local side is never touched.
    EXPECT_EQ(before.entries(), TreeSnapshot::Take(rig_->local()).entries());
  }
}

// The new folder's own file follows it up: it has a folder to go into.
TEST_F(TypeChangeTest, FileInTheNewFolderFollowsIt) {
  for (Op first : {Op::kRemoveRemote, Op::kUpload}) {
    const std::string rel = first == Op::kRemoveRemote ? "/after-remove" : "/upload-alone";
    SCOPED_TRACE(rel);
    Synced(rel, false);
    Reshape(rel, false, Disk::kOtherKind);
    if (first == Op::kRemoveRemote) {
      EXPECT_EQ(ERR_OK, Run(Op::kRemoveRemote, rel, false));
    }
    EXPECT_EQ(ERR_OK, Run(Op::kUpload, rel, true));
    EXPECT_EQ(ERR_OK, Run(Op::kUpload, rel + "/new.txt", false));
    const auto folder = rig_->server().Get(rel);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_dir);
    EXPECT_EQ("inside the new folder", Content(rel + "/new.txt"));
    EXPECT_EQ(1u, Requests("remove", rel).size());
    EXPECT_NE(0u, Record(rel + "/new.txt").syncID);
    // Then the remove's own event, in the order the other way round: the
    // record is the new folder's, of the kind on disk, and nothing is sent.
    EXPECT_EQ(ERR_OK, Run(Op::kRemoveRemote, rel, false));
    EXPECT_EQ(1u, Requests("remove", rel).size());
    EXPECT_TRUE(rig_->server().Get(rel).has_value());
  }
}

// A server remove of a file where the user has put a folder, or the
// reverse (the echo of the daemon's own remove of the old object is one):
// the object at the name is not the one removed and stays as it is; the
// record goes when it is the removed object's.
TEST_F(TypeChangeTest, ServerRemoveLeavesAnObjectOfTheOtherKind) {
  struct Row {
    const char* name;
    bool folder;           // the removed object's kind
    bool record_of_new;    // the record is the new object's (its upload came first)
  } rows[] = {
      {"file removed, folder there", false, false},
      {"folder removed, file there", true, false},
      {"file removed, folder there and recorded", false, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string rel = "/s" + std::to_string(++n);
    const uint64_t old = Synced(rel, r.folder);
    Reshape(rel, r.folder, Disk::kOtherKind);
    if (r.record_of_new) {
      ASSERT_EQ(0, rig_->eventDb().rmEventInfo(rel.c_str()));
      DBFileInfo rec;
      rec.isExist = 1;
      rec.syncID = old + 1;
      rec.maxSyncID = old + 1;
      rec.fileType = r.folder ? 0 : 1;
      rec.path = rel.c_str();
      ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
    }
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    EXPECT_EQ(ERR_OK, rig_->holding(rig_->serverEvent(Event::EV_REMOVE, rel, old + 2, r.folder))
                          .RealOperation(ScriptedWorker::kRemoveLocal));
    EXPECT_EQ(before.entries(), TreeSnapshot::Take(rig_->local()).entries());
    EXPECT_EQ(r.record_of_new ? old + 1 : 0u, Record(rel).syncID);
    EXPECT_EQ(0u, Record(rel + "/in.txt").syncID);
  }
}

// A server remove below a name that holds a file here now (the user
// replaced the folder): nothing of the session stands at the path, so its
// rows go, with nothing on disk touched; a remove older than what the rows
// have seen leaves them. (One below a link is dropped untouched:
// RemoveTest.UnsafePathsNeverReachDisk.)
TEST_F(TypeChangeTest, ServerRemoveBelowAFileDropsOnlyTheRows) {
  struct Row {
    const char* name;
    const char* removed;  // below the synced folder
    bool stale;           // the remove names an older version than the rows
  } rows[] = {
      {"file below a file", "/in.txt", false},
      {"folder below a file", "/sub", false},
      {"stale remove below a file", "/in.txt", true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string rel = "/b" + std::to_string(++n);
    const uint64_t old = Synced(rel, true);
    // A recorded folder with a file, beside in.txt.
    ASSERT_EQ(0, mkdir(rig_->local(rel + "/sub").c_str(), 0700));
    for (const char* below : {"/sub", "/sub/x.txt"}) {
      DBFileInfo rec;
      rec.isExist = 1;
      rec.syncID = old;
      rec.maxSyncID = old;
      rec.fileType = std::string(below) == "/sub" ? 1 : 0;
      rec.path = (rel + below).c_str();
      ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
    }
    ASSERT_EQ(0, FSRemove(rig_->local(rel).c_str(), false));
    Spill(rig_->local(rel), "the new file");
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    const size_t requests = rig_->requests().size();
    const std::string removed = rel + r.removed;
    const uint64_t recorded = Record(removed).maxSyncID;
    Event ev = rig_->serverEvent(Event::EV_REMOVE, removed, recorded + 5, std::string(r.removed) == "/sub");
    if (r.stale) ev.m_max_id = recorded - 1;

    ScriptedWorker& w = rig_->addWorker();
    w.Inject(ev);
    ASSERT_EQ(ContextVerdict::kRun, w.Resolve()) << "dropped with its rows kept";
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveLocal));

    EXPECT_EQ(r.stale ? recorded : 0u, Record(removed).syncID);
    if (std::string(r.removed) == "/sub") {
      EXPECT_EQ(0u, Record(removed + "/x.txt").syncID) << "the rows below the removed folder go with it";
    }
    // The folder's own record and its other rows are its own event's.
    EXPECT_EQ(old, Record(rel).syncID);
    EXPECT_NE(0u, Record(rel + (std::string(r.removed) == "/sub" ? "/in.txt" : "/sub")).syncID);
    EXPECT_EQ(before.entries(), TreeSnapshot::Take(rig_->local()).entries());
    EXPECT_EQ(requests, rig_->requests().size());
  }
}

// The old folder changed on the server below it since it was synced (the
// server refuses its remove): it stays there with its rows, and the file
// that replaced it locally is set aside under a conflict name, from where it
// goes up as new.
TEST_F(TypeChangeTest, FolderChangedOnTheServerStaysAndTheFileGoesAside) {
  const std::string rel = "/changed";
  const uint64_t old = Synced(rel, true);
  Reshape(rel, true, Disk::kOtherKind);
  rig_->server().Fault({{"action", "remove"}, {"error", 0xA002}});
  EXPECT_EQ(ERR_INT, Run(Op::kUpload, rel, false));
  EXPECT_EQ(1u, Requests("remove", rel).size());
  const auto now = rig_->server().Get(rel);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->is_dir);
  EXPECT_EQ(old, now->version);
  EXPECT_EQ(old, Record(rel).syncID);
  EXPECT_NE(0u, Record(rel + "/in.txt").syncID);
  const std::string aside = ConflictSibling(rel);
  ASSERT_NE("", aside);
  EXPECT_EQ("the new file", Slurp(rig_->local(aside)));
}

}  // namespace
}  // namespace downloadtest
