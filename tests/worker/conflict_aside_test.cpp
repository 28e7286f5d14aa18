// Conflict renames after a server reply or a transfer: each sets aside only
// the object its operation looked at. Whatever took the path meanwhile (the
// server's folder put there by another worker, another file, a new save)
// stays where it is, under its own name. The rename is the daemon's own act:
// the watcher queues the conflict-named copy as new, never the old name as
// the user's remove.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "download_own_change_fixture.h"
#include "protocol/proto_common.h"
#include "session/detector.h"
#include "session/event_manager.h"
#include "session/own_changes.h"
#include "support/process_objects.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;
using namespace std::chrono_literals;

// The user's edit, of another size than every recorded or server version.
const char kEdit[] = "the user's edit, kept";

TreeSnapshot UserTree(const std::string& root) {
  TreeSnapshot::Options o;
  o.skip_working_folder = true;
  return TreeSnapshot::Take(root, o);
}

// The conflict roads' helpers, over the plain download rig or the one with
// the folder watcher running.
template <class Rig>
class ConflictAsideOn : public Rig {
 protected:
  // "/x" synced at a first version, then edited locally.
  void EditedFile() {
    const std::string v1 = "first version";
    this->Recorded("/x", v1, this->rig_->server().Put("/x", v1, 1600000000));
    Spill(this->rig_->local("/x"), kEdit);
  }
  // The event's sync ids: the stand-in's head.
  Event ServerRemove(const std::string& rel) {
    const uint64_t head = this->rig_->server().Head();
    Event ev = this->rig_->serverEvent(Event::EV_REMOVE, rel, head);
    ev.m_max_id = head;
    return ev;
  }
};

using ConflictAside = ConflictAsideOn<DownloadTest>;

// ---- Each road, with the path left alone or its object replaced ----

enum class Road { kUploadReply, kDownloadConflict, kDownloadBadBody, kDownloadFolderKept, kRemoveLocalEdited };
enum class Meanwhile { kNothing, kFolderWithFile, kAnotherFile, kGone, kWrittenInPlace };

struct RoadCase {
  const char* name;
  Road road;
  Meanwhile meanwhile;
  bool moved;  // the object at the path goes to its conflict name
  ErrorCode result;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class ConflictAsideRoads : public ConflictAside, public ::testing::WithParamInterface<RoadCase> {
 protected:
  // Sets the road up; its path, its event and the operation.
  struct Setup {
    std::string rel;
    Event event;
    ScriptedWorker::Op op;
  };
  Setup Prepare(Road road) {
    switch (road) {
      case Road::kUploadReply:
        EditedFile();
        rig_->server().Fault({{"action", "upload"}, {"error", SPROTO_ERR_CONFLICT}});
        return {"/x", rig_->localEvent(Event::EV_MODIFY, "/x"), ScriptedWorker::kUpload};
      case Road::kDownloadConflict:
        EditedFile();
        rig_->server().Put("/x", "the server's second version", 1600000100);
        return {"/x", ServerChange("/x"), ScriptedWorker::kDownload};
      case Road::kDownloadBadBody:
        // A body that fails its MD4 check is weighed against the edit.
        EditedFile();
        rig_->server().Put("/x", "the server's second version", 1600000100);
        rig_->server().Fault({{"action", "resume_download"}, {"corrupt_body_byte", 0}});
        return {"/x", ServerChange("/x"), ScriptedWorker::kDownload};
      case Road::kDownloadFolderKept:
        // A synced folder holding a file the server never saw, replaced on
        // the server by a file.
        RecordedDir("/x", rig_->server().Mkdir("/x", 1600000000));
        Spill(rig_->local("/x/unsynced.txt"), kEdit);
        rig_->server().Remove("/x");
        rig_->server().Put("/x", "the server's file", 1600000100);
        return {"/x", ServerChange("/x"), ScriptedWorker::kDownload};
      case Road::kRemoveLocalEdited:
        EditedFile();
        rig_->server().Remove("/x");
        return {"/x", ServerRemove("/x"), ScriptedWorker::kRemoveLocal};
    }
    return {};
  }

  // Puts the case's change at `full`.
  void Replace(const std::string& full) {
    std::error_code ec;
    switch (GetParam().meanwhile) {
      case Meanwhile::kNothing:
        return;
      // Each new object is made beside before the old one goes, then
      // renamed in: it cannot reuse the old one's inode number.
      case Meanwhile::kFolderWithFile:
        ASSERT_EQ(0, mkdir(Path("another").c_str(), 0700));
        Spill(Path("another/inner.txt"), "another client's file");
        std::filesystem::remove_all(full, ec);
        ASSERT_EQ(0, rename(Path("another").c_str(), full.c_str()));
        return;
      case Meanwhile::kAnotherFile: {
        Spill(Path("another"), "another file");
        std::filesystem::remove_all(full, ec);
        ASSERT_EQ(0, rename(Path("another").c_str(), full.c_str()));
        return;
      }
      case Meanwhile::kGone:
        std::filesystem::remove_all(full, ec);
        return;
      case Meanwhile::kWrittenInPlace: {
        struct stat st;
        ASSERT_EQ(0, lstat(full.c_str(), &st));
        if (S_ISDIR(st.st_mode)) {
          Spill(full + "/new entry.txt", "saved inside");
        } else {
          std::ofstream(full, std::ios::app) << " and saved again";
        }
        return;
      }
    }
  }
};

const RoadCase kRoads[] = {
    {"UploadUnchanged", Road::kUploadReply, Meanwhile::kNothing, true, ERR_INT},
    {"UploadFolderWithFile", Road::kUploadReply, Meanwhile::kFolderWithFile, false, ERR_OK},
    {"UploadAnotherFile", Road::kUploadReply, Meanwhile::kAnotherFile, false, ERR_OK},
    {"UploadGone", Road::kUploadReply, Meanwhile::kGone, false, ERR_OK},
    {"UploadWrittenInPlace", Road::kUploadReply, Meanwhile::kWrittenInPlace, false, ERR_OK},
    {"DownloadUnchanged", Road::kDownloadConflict, Meanwhile::kNothing, true, ERR_OK},
    {"DownloadFolderWithFile", Road::kDownloadConflict, Meanwhile::kFolderWithFile, false, ERR_INT},
    {"DownloadAnotherFile", Road::kDownloadConflict, Meanwhile::kAnotherFile, false, ERR_INT},
    {"DownloadWrittenInPlace", Road::kDownloadConflict, Meanwhile::kWrittenInPlace, false, ERR_INT},
    // Set aside or not, the download runs again.
    {"BadBodyUnchanged", Road::kDownloadBadBody, Meanwhile::kNothing, true, ERR_INT},
    {"BadBodyFolderWithFile", Road::kDownloadBadBody, Meanwhile::kFolderWithFile, false, ERR_INT},
    {"BadBodyAnotherFile", Road::kDownloadBadBody, Meanwhile::kAnotherFile, false, ERR_INT},
    {"FolderKeptUnchanged", Road::kDownloadFolderKept, Meanwhile::kNothing, true, ERR_OK},
    // A folder stays itself while its entries change: still set aside.
    {"FolderKeptEntryAdded", Road::kDownloadFolderKept, Meanwhile::kWrittenInPlace, true, ERR_OK},
    {"FolderKeptAnotherFolder", Road::kDownloadFolderKept, Meanwhile::kFolderWithFile, false, ERR_INT},
    {"FolderKeptAnotherFile", Road::kDownloadFolderKept, Meanwhile::kAnotherFile, false, ERR_INT},
    {"RemoveUnchanged", Road::kRemoveLocalEdited, Meanwhile::kNothing, true, ERR_OK},
    {"RemoveFolderWithFile", Road::kRemoveLocalEdited, Meanwhile::kFolderWithFile, false, ERR_OK},
    {"RemoveAnotherFile", Road::kRemoveLocalEdited, Meanwhile::kAnotherFile, false, ERR_OK},
    {"RemoveWrittenInPlace", Road::kRemoveLocalEdited, Meanwhile::kWrittenInPlace, false, ERR_OK},
};

TEST_P(ConflictAsideRoads, OnlyTheObjectLookedAtIsSetAside) {
  const RoadCase& c = GetParam();
  rig_->stopWorkers();
  const Setup s = Prepare(c.road);
  const std::string full = rig_->local(s.rel);
  const DBFileInfo record_before = Record(s.rel);
  const TreeSnapshot before = UserTree(rig_->local());
  TreeSnapshot replaced;
  int hooks = 0;
  ScriptedWorker& w = rig_->holding(s.event);
  w.SetOnBeforeConflictRename([&](ScriptedWorker&) {
    if (hooks++ != 0) return;
    Replace(full);
    replaced = UserTree(rig_->local());
  });
  EXPECT_EQ(c.result, w.RealOperation(s.op));
  ASSERT_EQ(1, hooks) << "the road's conflict rename was reached once";
  if (c.road == Road::kDownloadBadBody) {
    EXPECT_TRUE(rig_->logged("HandleDownloadPatchError: Basis changed"));
  }
  const std::string sibling = ConflictSibling(s.rel);
  if (c.moved) {
    ASSERT_NE("", sibling) << rig_->log();
    if (c.road == Road::kDownloadFolderKept) {
      EXPECT_EQ(kEdit, Slurp(rig_->local(sibling + "/unsynced.txt")));
    } else {
      EXPECT_EQ(kEdit, Slurp(rig_->local(sibling)));
    }
    ExpectNothingLost(before, UserTree(rig_->local()), rig_->storeSha256());
  } else {
    EXPECT_EQ("", sibling);
    // What stands at the path is left as it was put there.
    const TreeSnapshot after = UserTree(rig_->local());
    EXPECT_TRUE(after == replaced) << after.Diff(replaced);
    // The record stays for the event of whatever stands there now.
    EXPECT_EQ(record_before.syncID, Record(s.rel).syncID);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConflictAsideRoads, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// A conflict reply to the upload of an edit sets the edit aside with the
// path's records. A rescan then finds nothing recorded at the path: no
// remove goes up for the server's object there, and the edit goes up under
// its new name.
TEST_F(ConflictAside, UploadReplyRenameLeavesNoRecordForARescanToRemove) {
  EditedFile();
  const uint64_t version = rig_->server().Get("/x")->version;
  rig_->server().Fault({{"action", "upload"}, {"error", SPROTO_ERR_CONFLICT}});
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/x"));
  ASSERT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kUpload));
  const std::string sibling = ConflictSibling("/x");
  ASSERT_NE("", sibling);
  EXPECT_EQ(0u, Record("/x").syncID);

  // The same worker carries out its event in hand (its file is gone), then
  // the rescan and what it queues.
  EventManager::getInstance()->IssueRescan(rig_->entry().sess_id, "/", false);
  w.UseRealOperations();
  rig_->startWorkers();
  ASSERT_TRUE(testsupport::ServerStandIn::WaitFor([&] { return rig_->server().Get(sibling).has_value(); }, 20s))
      << rig_->log();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  EXPECT_EQ(kEdit, Content(sibling));
  for (const std::string& a : rig_->actions()) EXPECT_NE("remove", a);
  const auto kept = rig_->server().Get("/x");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(version, kept->version);
}

// ---- The rename as the daemon's own act ----

class ConflictAsideWatched : public ConflictAsideOn<DownloadOwnChange> {
 protected:
  // The queue's log line of a local event of `type` ("EV_ADD",
  // "EV_REMOVE") for `rel`.
  static std::string Queued(const std::string& type, const std::string& rel) {
    return "PushLocalEvent = [Event<" + type + ">: [0] " + rel + " (";
  }
};

// A conflict reply to the upload of an edit, the edit still in place: set
// aside, and only its new name queued. The queue's workers then send the
// copy up as a new file; the path's own server object is never removed.
TEST_F(ConflictAsideWatched, UploadReplyRenameQueuesOnlyTheNewName) {
  rig_->stopWorkers();
  EditedFile();
  const uint64_t version = rig_->server().Get("/x")->version;
  ASSERT_NO_FATAL_FAILURE(Watch());
  rig_->server().Fault({{"action", "upload"}, {"error", SPROTO_ERR_CONFLICT}});
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/x"));
  ASSERT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kUpload));
  const std::string sibling = ConflictSibling("/x");
  ASSERT_NE("", sibling);
  ASSERT_TRUE(WaitLogged(Queued("EV_ADD", sibling))) << rig_->log();
  EXPECT_TRUE(rig_->logged("own move of /x to " + sibling + ", only the new name queued")) << rig_->log();
  EXPECT_FALSE(rig_->logged(Queued("EV_REMOVE", "/x"))) << rig_->log();

  // The same worker carries the queue's events out for real (its event in
  // hand first: its file is gone).
  w.UseRealOperations();
  rig_->startWorkers();
  ASSERT_TRUE(testsupport::ServerStandIn::WaitFor([&] { return rig_->server().Get(sibling).has_value(); }, 20s))
      << rig_->log();
  EXPECT_EQ(kEdit, Content(sibling));
  ASSERT_TRUE(rig_->drain());
  for (const std::string& a : rig_->actions()) EXPECT_NE("remove", a);
  const auto kept = rig_->server().Get("/x");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(version, kept->version);
}

// The download's conflict rename of a folder holding a local change, then
// the user's own rename of that folder: only the daemon's is claimed. The
// user's goes up as a remove of the old name and a new folder.
TEST_F(ConflictAsideWatched, OnlyTheDaemonsMoveIsClaimed) {
  rig_->stopWorkers();
  RecordedDir("/d", rig_->server().Mkdir("/d", 1600000000));
  Spill(rig_->local("/d/unsynced.txt"), kEdit);
  rig_->server().Remove("/d");
  rig_->server().Put("/d", "the server's file", 1600000100);
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_EQ(ERR_OK, Download(ServerChange("/d")));
  const std::string sibling = ConflictSibling("/d");
  ASSERT_NE("", sibling);
  ASSERT_TRUE(WaitLogged(Queued("EV_ADD", sibling))) << rig_->log();
  EXPECT_TRUE(rig_->logged("own move of /d to " + sibling + ", only the new name queued")) << rig_->log();

  ASSERT_EQ(0, rename(rig_->local(sibling).c_str(), rig_->local("/renamed").c_str()));
  ASSERT_TRUE(WaitLogged(Queued("EV_ADD", "/renamed"))) << rig_->log();
  EXPECT_TRUE(rig_->logged(Queued("EV_REMOVE", sibling))) << "the user's rename: its old name goes";
  EXPECT_FALSE(rig_->logged(Queued("EV_REMOVE", "/d"))) << rig_->log();
  EXPECT_EQ(1u, rig_->countLogged("only the new name queued")) << rig_->log();
}

}  // namespace
