// Downloads of server changes against the storage-server stand-in: the
// cheap ways (echo, merge, local copy), whole and delta bodies, the conflict
// test, and the faults a peer or a user can cause (a cut body, a reply
// without a version, an oversize body, a save right before the rename).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "foundation/file_op.h"
#include "foundation/tmp_name_gen.h"
#include "protocol/proto_common.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "support/command.h"
#include "support/queued_events.h"
#include "support/syscall_refusals.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/worker_rig.h"
#include "transport/error_code.h"
#include "worker/worker_error.h"

namespace {

using namespace downloadtest;  // the fixture's helpers and names
using namespace std::chrono_literals;

// ---- Whole, delta, reference ----

TEST_F(DownloadTest, WholeFileReachesPathAndRecord) {
  const std::string bytes = Pattern(300000, 1);
  rig_->server().Put("/n.bin", bytes, 1500000001);
  ScriptedWorker* w = nullptr;
  ASSERT_EQ(ERR_OK, Download(ServerChange("/n.bin"), &w));
  EXPECT_TRUE(Slurp(rig_->local("/n.bin")) == bytes);
  const DBFileInfo rec = Record("/n.bin");
  EXPECT_EQ(rig_->server().Head(), rec.syncID);
  EXPECT_EQ(OpensslMd4(rig_->local("/n.bin")), rec.fileCheckSum.c_str_utf8());
  EXPECT_EQ(1500000001u, rec.fileModTime);
  EXPECT_TRUE(IsFileExist(rec.signaturePath, false));
  EXPECT_EQ(Worker::NOTIFY_SERVER_MODIFY, w->report().notify_event_type);
  EXPECT_EQ("", Leftovers(Working()));
}

TEST_F(DownloadTest, CurrentWorkRecordShowsADownloadWhileItsBodyArrives) {
  // The status report and an interruption by connection read this record;
  // the loop leaves its kind unset, the download marks it once it begins.
  rig_->server().Put("/s.bin", Pattern(5000, 3));
  ScriptedWorker& w = rig_->holding(ServerChange("/s.bin"));
  Worker::ProcessEvent_T seen;
  w.SetOnBodyReceived([&](ScriptedWorker& self) { self.GetCurrentProcessEventInfo(seen); });
  ASSERT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kDownload));
  EXPECT_EQ(7u, seen.session_id);
  EXPECT_EQ(3u, seen.connection_id);
  EXPECT_EQ(ustring("/s.bin"), seen.path);
  EXPECT_EQ(Worker::W_TYPE_DOWNLOAD, seen.working_type);
}

TEST_F(DownloadTest, DeltaAgainstRecordedCopy) {
  std::string v1 = Pattern(400000, 2);
  const uint64_t s1 = rig_->server().Put("/d.bin", v1);
  Recorded("/d.bin", v1, s1);
  std::string v2 = v1;
  for (size_t i = 0; i < v2.size(); i += 40000) v2[i] ^= 0x5A;
  rig_->server().Put("/d.bin", v2);
  ASSERT_EQ(ERR_OK, Download(ServerChange("/d.bin")));
  // rdiff made the delta: equal bytes mean its format was read.
  EXPECT_TRUE(Slurp(rig_->local("/d.bin")) == Content("/d.bin"));
  const auto reqs = rig_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(s1, reqs.back()["request"].value("sync_id", uint64_t{0}));
  EXPECT_EQ(OpensslMd4(rig_->local("/d.bin")), Record("/d.bin").fileCheckSum.c_str_utf8());
  EXPECT_EQ("", Leftovers(Working()));
}

TEST_F(DownloadTest, EchoAndFastMergeSendNothing) {
  const std::string v1 = Pattern(1000, 3);
  const uint64_t s1 = rig_->server().Put("/e.txt", v1, 1600000000);
  Recorded("/e.txt", v1, s1);
  // The recorded version again, with the file changed meanwhile: an echo.
  Spill(rig_->local("/e.txt"), "edited");
  ASSERT_EQ(ERR_OK, Download(ServerChange("/e.txt")));
  EXPECT_EQ("edited", Slurp(rig_->local("/e.txt")));
  EXPECT_TRUE(rig_->logged("is already up-to-date (server echo)"));
  // A newer version describing exactly the recorded file: only ids move.
  Recorded("/e.txt", v1, s1);
  Event ev = ServerChange("/e.txt");
  ev.m_sync_id = ev.m_max_id = s1 + 5;
  ASSERT_EQ(ERR_OK, Download(ev));
  EXPECT_EQ(s1 + 5, Record("/e.txt").syncID);
  EXPECT_TRUE(rig_->logged("fast event merge for"));
  EXPECT_EQ(0u, Count("resume_download"));
}

TEST_F(DownloadTest, LocalEditMergedIntoAnEchoStillGoesUp) {
  // The Syncer can queue the echo of an upload before the worker has
  // recorded the upload. A local edit queued meanwhile merges into that
  // server event, and the echo must not end the edit with it.
  const std::string v1 = Pattern(1000, 4);
  const uint64_t s1 = rig_->server().Put("/u.txt", v1, 1600000000);
  Recorded("/u.txt", v1, s1);
  const std::string edit = "edited while the echo of its upload was queued";
  Spill(rig_->local("/u.txt"), edit);
  rig_->push(rig_->localEvent(Event::EV_MODIFY, "/u.txt"));
  rig_->push(ServerChange("/u.txt"));
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  rig_->startWorkers();
  ASSERT_TRUE(w.waitForCalls(2, 20s)) << rig_->log();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  rig_->stopWorkers();
  const auto calls = w.calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(ScriptedWorker::kDownload, calls[0].op);
  EXPECT_TRUE(rig_->logged("is already up-to-date (server echo)"));
  EXPECT_EQ(ScriptedWorker::kUpload, calls[1].op);
  EXPECT_EQ(edit, Content("/u.txt"));
  EXPECT_EQ(edit, Slurp(rig_->local("/u.txt")));
  // An echo of an unchanged file queues nothing.
  rig_->startWorkers();
  rig_->push(ServerChange("/u.txt"));
  ASSERT_TRUE(w.waitForCalls(3, 20s)) << rig_->log();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  rig_->stopWorkers();
  EXPECT_EQ(3u, w.calls().size());
}

// A server change no newer than the record (an echo queued before its
// upload was recorded, or a version the daemon held) never brings back a
// path the user deleted: the delete, whether its event merged into the
// server change before or after it, or never came, goes up as a remove. A
// newer server change still wins over the delete, and a path still there
// is left as it is. A newer change of a folder gone with records in it (the
// folder removed or renamed away while the daemon was stopped) does not
// make it again empty over them: the remove goes up with what it held.
TEST_F(DownloadTest, EchoNeverUndoesALocalDelete) {
  enum Change { kOlder, kEqual, kNewer };
  enum Delete { kNone, kBefore, kAfter };
  using Ops = std::vector<ScriptedWorker::Op>;
  const Ops echo_then_remove{ScriptedWorker::kDownload, ScriptedWorker::kRemoveRemote};
  const Ops download_only{ScriptedWorker::kDownload};
  struct Case {
    Change change;
    bool folder;
    bool on_disk;
    Delete local_delete;
    Ops ops;
    bool stays;  // on disk and on the server at the end; else on neither
    bool holds = false;  // a folder with a recorded file in it
  } cases[] = {
      {kOlder, false, false, kNone, echo_then_remove, false},
      {kEqual, false, false, kNone, echo_then_remove, false},
      {kEqual, false, false, kBefore, echo_then_remove, false},
      {kEqual, false, false, kAfter, echo_then_remove, false},
      {kOlder, false, false, kBefore, echo_then_remove, false},
      {kNewer, false, false, kNone, download_only, true},
      {kNewer, false, false, kBefore, download_only, true},
      {kEqual, false, true, kNone, download_only, true},
      {kNewer, false, true, kNone, download_only, true},
      // A folder event after the folder's delete carries a rescan of what
      // the folder held, then comes again as a bare folder event.
      {kEqual, true, false, kBefore, {ScriptedWorker::kExpandDelete, ScriptedWorker::kDownload,
                                      ScriptedWorker::kRemoveRemote}, false},
      {kNewer, true, false, kBefore, {ScriptedWorker::kExpandDelete, ScriptedWorker::kDownload}, true},
      {kEqual, true, false, kNone, echo_then_remove, false},
      {kEqual, true, true, kNone, download_only, true},
      {kNewer, true, false, kNone, echo_then_remove, false, true},
      {kEqual, true, false, kNone, echo_then_remove, false, true},
      {kNewer, true, true, kNone, download_only, true, true},
  };
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "/e" + std::to_string(++n);
    SCOPED_TRACE(rel + " change " + std::to_string(c.change) + (c.folder ? " folder" : " file") +
                 (c.on_disk ? " on disk" : " gone") + " delete " + std::to_string(c.local_delete));
    uint64_t recorded = c.folder ? rig_->server().Mkdir(rel) : rig_->server().Put(rel, "v1 of " + rel);
    uint64_t change = recorded;
    if (c.change == kOlder) recorded = rig_->server().Put(rel, "v2 of " + rel);
    // A newer change of a folder: a version above its record (a file beside
    // it raises the server's head that far).
    if (c.change == kNewer) {
      change = c.folder ? rig_->server().Put(rel + "-beside", "x") : rig_->server().Put(rel, "v2 of " + rel);
    }
    if (c.folder) {
      RecordedDir(rel, recorded);
    } else {
      Recorded(rel, c.change == kOlder ? "v2 of " + rel : "v1 of " + rel, recorded);
    }
    const std::string in = rel + "/in.txt";
    if (c.holds) {
      // Put before the newer change: everything below the folder is pulled.
      const uint64_t in_v = rig_->server().Put(in, "in " + rel);
      Recorded(in, "in " + rel, in_v);
      DBFileInfo dir = Record(rel);
      dir.maxSyncID = in_v;
      ASSERT_EQ(0, rig_->eventDb().setEventInfo(dir));
      ASSERT_EQ(0, rig_->eventDb().setSyncId(in_v));
      if (c.change == kNewer) change = rig_->server().Put(rel + "-beside", "x");
    }
    if (!c.on_disk) {
      std::error_code ec;
      ASSERT_NE(0u, std::filesystem::remove_all(rig_->local(rel), ec)) << ec.message();
    }
    Event ev = ServerChange(rel);
    ev.m_type = Event::EV_CREATE;
    ev.m_sync_id = ev.m_max_id = change;
    const Event removed = rig_->localEvent(Event::EV_REMOVE, rel, c.folder);
    if (c.local_delete == kBefore) rig_->push(removed);
    rig_->push(ev);
    if (c.local_delete == kAfter) rig_->push(removed);
    const size_t before = w.calls().size();
    rig_->startWorkers();
    ASSERT_TRUE(w.waitForCalls(before + c.ops.size(), 20s)) << rig_->log();
    ASSERT_TRUE(rig_->drain()) << rig_->log();
    rig_->stopWorkers();
    Ops ops;
    for (const auto& call : w.calls()) ops.push_back(call.op);
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(c.ops, ops);
    EXPECT_EQ(c.stays, access(rig_->local(rel).c_str(), F_OK) == 0);
    EXPECT_EQ(c.stays, rig_->server().Get(rel).has_value());
    EXPECT_EQ(c.stays, Record(rel).syncID != 0);
    if (c.holds) {
      EXPECT_EQ(c.stays, access(rig_->local(in).c_str(), F_OK) == 0);
      EXPECT_EQ(c.stays, rig_->server().Get(in).has_value());
      EXPECT_EQ(c.stays, Record(in).syncID != 0);
    }
  }
}

TEST_F(DownloadTest, MergeTakesServerTimeWithoutTransfer) {
  const std::string v1 = Pattern(5000, 4);
  const uint64_t s1 = rig_->server().Put("/m.txt", v1, 1600000000);
  Recorded("/m.txt", v1, s1, 1600000000);
  rig_->server().Put("/m.txt", v1, 1700000000);  // same bytes, another time
  ScriptedWorker* w = nullptr;
  ASSERT_EQ(ERR_OK, Download(ServerChange("/m.txt"), &w));
  struct stat st;
  ASSERT_EQ(0, stat(rig_->local("/m.txt").c_str(), &st));
  EXPECT_EQ(1700000000, st.st_mtime);
  EXPECT_EQ(1700000000u, Record("/m.txt").fileModTime);
  EXPECT_EQ(0u, Count("resume_download"));
  EXPECT_EQ(Worker::NOTIFY_SERVER_MODIFY, w->report().notify_event_type);
  // The signature, made only once the hashes matched, is the content's.
  deltatest::RdiffSignature(rig_->local("/m.txt"), Path("rdiff.sig"));
  EXPECT_EQ(Slurp(Path("rdiff.sig")), Slurp(Record("/m.txt").signaturePath.c_str_utf8()));
}

TEST_F(DownloadTest, ServerRefusals) {
  struct Case {
    uint32_t code;
    ErrorCode result;
  } cases[] = {{SPROTO_ERR_DOWNLOAD_NOFILE, ERR_OK}, {0xB001, ERR_INT}, {0x7000, ERR_INT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string rel = "/r" + std::to_string(c.code) + ".txt";
    const uint64_t s1 = rig_->server().Put(rel, "old");
    Recorded(rel, "old", s1);
    rig_->server().Put(rel, "new");
    rig_->server().Fault({{"action", "resume_download"}, {"error", c.code}});
    ScriptedWorker* w = nullptr;
    EXPECT_EQ(c.result, Download(ServerChange(rel), &w));
    EXPECT_TRUE(w->transfer().cached_request.isEmpty());
    if (c.code == SPROTO_ERR_DOWNLOAD_NOFILE) {
      // Handled as a server delete: the unchanged file is recycled.
      EXPECT_FALSE(IsFileExist(rig_->local(rel).c_str(), false));
      EXPECT_EQ(0u, Record(rel).syncID);
    } else {
      EXPECT_EQ("old", Slurp(rig_->local(rel)));
      EXPECT_EQ(s1, Record(rel).syncID);
    }
  }
  // 0x7000 is not done: the error policy gives the event back.
  EXPECT_NE(WorkerAction::kDone, WorkerErrorRowOf(ERR_INT).action);
}

TEST_F(DownloadTest, MsdosTimeEven) {
  Registry::Entry e = rig_->entry();
  e.isMSDOS = true;
  rig_->setEntry(e);
  rig_->server().Put("/t.txt", "even", 1000001);
  ASSERT_EQ(ERR_OK, Download(ServerChange("/t.txt")));
  struct stat st;
  ASSERT_EQ(0, stat(rig_->local("/t.txt").c_str(), &st));
  EXPECT_EQ(1000000, st.st_mtime);
  EXPECT_EQ(1000000u, Record("/t.txt").fileModTime);
}

// ---- Conflicts ----

TEST_F(DownloadTest, EditedFileKeptUnderConflictName) {
  const std::string v1 = Pattern(20000, 5);
  const uint64_t s1 = rig_->server().Put("/c.txt", v1);
  Recorded("/c.txt", v1, s1);
  Spill(rig_->local("/c.txt"), "the user's edit");
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  rig_->server().Put("/c.txt", Pattern(20000, 6));
  ASSERT_EQ(ERR_OK, Download(ServerChange("/c.txt")));
  EXPECT_TRUE(Slurp(rig_->local("/c.txt")) == Content("/c.txt"));
  const std::string sibling = ConflictSibling("/c.txt");
  ASSERT_NE("", sibling);
  EXPECT_EQ("the user's edit", Slurp(rig_->local(sibling)));
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()), rig_->storeSha256());
}

TEST_F(DownloadTest, ConflictVerdicts) {
  using V = ::Download::Verdict;
  ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_MODIFY, "/v.txt", 99));
  const std::string recorded = "recorded!";
  Recorded("/v.txt", recorded, 5);
  DBFileInfo rec = Record("/v.txt");
  auto reply_for = [&](const std::string& bytes, bool is_dir) {
    const std::string p = Path("srv");
    Spill(p, bytes);
    PObject r;
    r["is_dir"] = is_dir ? 1ull : 0ull;
    r["file"]["size"] = static_cast<ull>(bytes.size());
    r["file"]["hash"] = OpensslMd4(p).c_str();
    return r;
  };
  auto verdict = [&](const PObject& reply, const DBFileInfo& record) {
    FILE_INFO local;
    EXPECT_EQ(0, FSStat(rig_->local("/v.txt").c_str(), local, true));
    return w.download().TestDownloadConflict(local, record, reply);
  };
  const PObject server = reply_for("server's!", false);
  EXPECT_EQ(V::kUnchanged, verdict(server, rec));  // as recorded
  Spill(rig_->local("/v.txt"), "edited!!!");
  EXPECT_EQ(V::kConflict, verdict(server, rec));  // edited, same size
  Spill(rig_->local("/v.txt"), "server's!");
  EXPECT_EQ(V::kAlreadyServer, verdict(server, rec));  // edited to the server's content
  DBFileInfo none;
  EXPECT_EQ(V::kAlreadyServer, verdict(server, none));  // no record, the server's content
  Spill(rig_->local("/v.txt"), "other size");
  EXPECT_EQ(V::kConflict, verdict(server, none));
  ASSERT_EQ(0, unlink(rig_->local("/v.txt").c_str()));
  EXPECT_EQ(V::kVanished, verdict(server, rec));
  EXPECT_EQ(V::kUnchanged, verdict(server, none));
}

// ---- One read of an unchanged local file ----

// Waits until the kernel's coarse clock, which stamps file changes, has
// passed the last change of `path`: only then can a later change be told
// from it by its time.
void WaitPastChange(const std::string& path) {
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  for (int i = 0; i < 10000; ++i) {
    struct timespec now;
    ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME_COARSE, &now));
    if (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > changed) return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "the coarse clock did not pass the change of " << path;
}

// The recorded v1, and the server's v2 that changes bytes at offset 100000
// (`grow`: inserts 5000 bytes there). Either way the delta carries the
// 2048-byte block of v1 around that offset as new data.
struct BasisCase {
  std::string v1, v2;
};
BasisCase MakeBasisCase(unsigned seed, bool grow) {
  BasisCase c;
  c.v1 = Pattern(300000, seed);
  c.v2 = c.v1;
  if (grow) {
    c.v2.insert(100000, Pattern(5000, seed + 1));
  } else {
    for (size_t i = 100000; i < 100010; ++i) c.v2[i] ^= 0x5A;
  }
  return c;
}

constexpr char kMd4Reused[] = "Basis file unchanged since it was read, MD4 of that read taken";

TEST_F(DownloadTest, UnchangedBasisReadOnceBeforeTheRequest) {
  // The merge check declines without a read: by size, or, at the same size,
  // because the file is as recorded and the server names another content.
  // The file is read once, while the server answers; the test after the
  // transfer reads nothing.
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grown" : "same size");
    const std::string rel = grow ? "/grown.bin" : "/same.bin";
    const BasisCase c = MakeBasisCase(20, grow);
    const uint64_t s1 = rig_->server().Put(rel, c.v1);
    Recorded(rel, c.v1, s1);
    WaitPastChange(rig_->local(rel));
    rig_->server().Put(rel, c.v2);
    const size_t reused = rig_->countLogged(kMd4Reused);
    const size_t mark = rig_->log().size();
    ASSERT_EQ(ERR_OK, Download(ServerChange(rel)));
    const char* declined = grow ? "local file is different in size" : "local file is as recorded, server's hash differs";
    EXPECT_NE(std::string::npos, rig_->log().find(declined, mark)) << rig_->log().substr(mark);
    EXPECT_TRUE(Slurp(rig_->local(rel)) == c.v2);
    EXPECT_EQ(reused + 1, rig_->countLogged(kMd4Reused));
    EXPECT_EQ("", ConflictSibling(rel));
    EXPECT_EQ(OpensslMd4(rig_->local(rel)), Record(rel).fileCheckSum.c_str_utf8());
  }
  EXPECT_FALSE(rig_->logged("Basis file is locally modified"));
  EXPECT_EQ("", Leftovers(Working()));
}

TEST_F(DownloadTest, EditKeepingSizeAndTimeIsFoundAfterTheUnreadMerge) {
  // An edit that leaves size and time as recorded passes the merge check's
  // look unread; the conflict test after the transfer finds it. The
  // server's content already there stays without a conflict copy; any other
  // is kept aside under a conflict name.
  const struct {
    const char* name;
    bool to_server;
  } cases[] = {{"edited to the server's content", true}, {"edited to other content", false}};
  unsigned seed = 50;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string rel = "/k" + std::to_string(seed) + ".bin";
    const BasisCase c = MakeBasisCase(seed++, false);
    const uint64_t s1 = rig_->server().Put(rel, c.v1);
    Recorded(rel, c.v1, s1);
    rig_->server().Put(rel, c.v2);
    std::string edited = c.v1;
    edited[99000] ^= 0x33;  // in the block the server changed: the rebuild holds
    Spill(rig_->local(rel), k.to_server ? c.v2 : edited);
    ASSERT_EQ(0, FSUTime(rig_->local(rel).c_str(), 1600000000, 1600000000));
    const size_t mark = rig_->log().size();
    ASSERT_EQ(ERR_OK, Download(ServerChange(rel)));
    const std::string log = rig_->log().substr(mark);
    EXPECT_NE(std::string::npos, log.find("local file is as recorded, server's hash differs")) << log;
    EXPECT_NE(std::string::npos, log.find("Basis file is locally modified")) << log;
    EXPECT_TRUE(Slurp(rig_->local(rel)) == c.v2);
    EXPECT_EQ(OpensslMd4(rig_->local(rel)), Record(rel).fileCheckSum.c_str_utf8());
    const std::string sibling = ConflictSibling(rel);
    if (k.to_server) {
      EXPECT_EQ("", sibling);
    } else {
      ASSERT_NE("", sibling);
      EXPECT_TRUE(Slurp(rig_->local(sibling)) == edited);
    }
  }
  EXPECT_EQ("", Leftovers(Working()));
}

TEST_F(DownloadTest, EditDuringTransferReadAgainAndKept) {
  // The user saves the file, keeping its size, while the body is on its
  // way. Within the block the server changed the rebuild still comes out
  // right, and only a new read of the file shows the edit; elsewhere the
  // rebuild is wrong. Setting the time back leaves only the change time.
  struct Case {
    const char* name;
    bool grow;
    size_t at;         // the byte the user changes
    bool old_time;     // the modification time set back to the recorded one
    ErrorCode result;
    bool server_in_place;  // the server's version at the path afterwards
  } cases[] = {
      {"same size, in the changed block", false, 99000, false, ERR_OK, true},
      {"same size, time set back", false, 99000, true, ERR_OK, true},
      {"same size, elsewhere", false, 200000, false, ERR_INT, false},
      {"grown, in the changed block", true, 99000, false, ERR_OK, true},
      {"grown, time set back", true, 99000, true, ERR_OK, true},
  };
  unsigned seed = 30;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string rel = "/e" + std::to_string(seed) + ".bin";
    const BasisCase c = MakeBasisCase(seed++, k.grow);
    const uint64_t s1 = rig_->server().Put(rel, c.v1);
    Recorded(rel, c.v1, s1);
    WaitPastChange(rig_->local(rel));
    rig_->server().Put(rel, c.v2);
    std::string edited = c.v1;
    edited[k.at] ^= 0x33;
    TreeSnapshot before;  // the tree as the user left it
    const size_t reused = rig_->countLogged(kMd4Reused);
    ScriptedWorker& w = rig_->holding(ServerChange(rel));
    w.SetOnBodyReceived([&](ScriptedWorker& self) {
      // The edit comes after the basis was read: on a grown file that read
      // runs on a helper while the server answers, and on a busy machine it
      // may not have begun yet when the body is in (it would then read the
      // edited file, rightly reused).
      const std::atomic<int> no_abort{0};
      ustring md4;
      (void)self.download().basis_md4().Take(rig_->local(rel).c_str(), no_abort, md4);  // waits for the helper
      Spill(rig_->local(rel), edited);
      if (k.old_time) {
        ASSERT_EQ(0, FSUTime(rig_->local(rel).c_str(), 1600000000, 1600000000));
      }
      before = TreeSnapshot::Take(rig_->local(), {.skip_working_folder = true});
    });
    EXPECT_EQ(k.result, w.RealOperation(ScriptedWorker::kDownload));
    EXPECT_EQ(reused, rig_->countLogged(kMd4Reused));
    const std::string sibling = ConflictSibling(rel);
    ASSERT_NE("", sibling);
    EXPECT_TRUE(Slurp(rig_->local(sibling)) == edited);
    if (k.server_in_place) {
      EXPECT_TRUE(Slurp(rig_->local(rel)) == c.v2);
    } else {
      EXPECT_FALSE(IsFileExist(rig_->local(rel).c_str(), false));
      EXPECT_EQ(0u, w.report().patch_err_count);
    }
    ExpectNothingLost(before, TreeSnapshot::Take(rig_->local(), {.skip_working_folder = true}), rig_->storeSha256());
  }
  EXPECT_EQ("", Leftovers(Working()));
}

TEST_F(DownloadTest, CorruptDeltaOnUnchangedBasis) {
  const std::string v1 = Pattern(100000, 7);
  const uint64_t s1 = rig_->server().Put("/p.bin", v1);
  Recorded("/p.bin", v1, s1);
  std::string v2 = v1;
  v2[500] ^= 1;
  rig_->server().Put("/p.bin", v2);
  // A flipped byte in the literal data: the rebuild's MD4 is wrong.
  rig_->server().Fault({{"action", "resume_download"}, {"corrupt_body_byte", 40}, {"count", -1}});
  ScriptedWorker* w = nullptr;
  EXPECT_EQ(ERR_SYS, Download(ServerChange("/p.bin"), &w));
  EXPECT_EQ(1u, w->report().patch_err_count);
  EXPECT_TRUE(Slurp(rig_->local("/p.bin")) == v1);
  EXPECT_EQ(s1, Record("/p.bin").syncID);
  EXPECT_TRUE(rig_->logged("Basis unchanged but cannot prepare file (incorrect patch file)"));
  EXPECT_EQ("", Leftovers(Working()));
  // Once the user has edited it, the edit is kept and the event retried.
  Spill(rig_->local("/p.bin"), "edit");
  EXPECT_EQ(ERR_INT, Download(ServerChange("/p.bin")));
  EXPECT_EQ("edit", Slurp(rig_->local(ConflictSibling("/p.bin"))));
  // A local file already at the new content is taken as it is.
  rig_->server().ClearFaults();
  Recorded("/p.bin", v1, s1);
  rig_->server().Fault({{"action", "resume_download"}, {"corrupt_body_byte", 40}, {"count", -1}});
  Spill(rig_->local("/p.bin"), v2);
  EXPECT_EQ(ERR_OK, Download(ServerChange("/p.bin")));
  EXPECT_TRUE(Slurp(rig_->local("/p.bin")) == v2);
  EXPECT_EQ(OpensslMd4(rig_->local("/p.bin")), Record("/p.bin").fileCheckSum.c_str_utf8());
}

// ---- Data safety ----

TEST_F(DownloadTest, ThirdCorruptDeltaThenWholeBody) {
  // Through the loop: every delta on an unchanged basis is bad. After the
  // third the worker asks once for the body whole (no basis). When that
  // one is good the file ends right; when it is bad too, the event ends
  // unapplied and the user interface is told which file, never in silence.
  struct Case {
    const char* name;
    int bad_bodies;  // -1: every body
    ErrorCode last_result;
  } cases[] = {{"whole body good", 3, ERR_OK}, {"whole body bad too", -1, ERR_SYS}};
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  rig_->startWorkers();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/p" + std::to_string(++n) + ".bin";
    // Each case its own content: no local copy of the other applies.
    const std::string v1 = Pattern(60000, 20 + static_cast<unsigned>(n));
    const uint64_t s1 = rig_->server().Put(rel, v1);
    Recorded(rel, v1, s1);
    std::string v2 = v1;
    v2[100] ^= 1;
    rig_->server().Put(rel, v2);
    rig_->server().ClearFaults();
    rig_->server().Fault({{"action", "resume_download"}, {"corrupt_body_byte", 40}, {"count", c.bad_bodies}});
    const size_t requests_before = rig_->requests().size();
    const size_t calls_before = w.calls().size();
    const char* kWholeLine = "patch error count has reached limit, asking for the whole body.";
    const size_t whole_lines = rig_->countLogged(kWholeLine);
    rig_->push(ServerChange(rel));
    ASSERT_TRUE(w.waitForCalls(calls_before + 4, std::chrono::seconds(30))) << rig_->log();
    ASSERT_TRUE(rig_->drain(std::chrono::seconds(10)));
    auto calls = w.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    ASSERT_EQ(4u, calls.size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ERR_SYS, calls[i].result) << i;
      EXPECT_EQ(WorkerAction::kRetry, calls[i].action) << i;
    }
    EXPECT_EQ(c.last_result, calls[3].result);
    EXPECT_EQ(WorkerAction::kDone, calls[3].action);
    // Three requests against the recorded basis, then one naming none.
    std::vector<uint64_t> bases;
    const auto reqs = rig_->requests();
    for (size_t i = requests_before; i < reqs.size(); ++i) {
      if (reqs[i]["action"] == "resume_download") bases.push_back(reqs[i]["request"].value("sync_id", uint64_t{99}));
    }
    EXPECT_EQ((std::vector<uint64_t>{s1, s1, s1, 0}), bases);
    EXPECT_EQ(whole_lines + 1, rig_->countLogged(kWholeLine));
    EXPECT_EQ("", Leftovers(Working()));
    // Reports of this file among `messages`.
    auto reports = [&](const std::vector<PObject>& messages) {
      std::vector<PObject> out;
      for (const PObject& m : messages) {
        if (m["notify"].asString() == "locked_file" && m["path"].asString() == rel.c_str()) out.push_back(m);
      }
      return out;
    };
    if (c.last_result == ERR_OK) {
      EXPECT_TRUE(Slurp(rig_->local(rel)) == v2);
      EXPECT_EQ(rig_->server().Head(), Record(rel).syncID);
      EXPECT_EQ(OpensslMd4(rig_->local(rel)), Record(rel).fileCheckSum.c_str_utf8());
      // The success was reported as a finished file; no error went with it.
      ASSERT_TRUE(rig_->ui().waitFor(
          [&](const std::vector<PObject>& m) {
            for (const PObject& x : m) {
              if (x["notify"].asString() == "recent_file" && x["path"].asString() == rel.c_str()) return true;
            }
            return false;
          },
          5s));
      EXPECT_TRUE(reports(rig_->ui().messages()).empty());
    } else {
      EXPECT_TRUE(Slurp(rig_->local(rel)) == v1);
      EXPECT_EQ(s1, Record(rel).syncID);
      EXPECT_TRUE(rig_->logged("event ends unapplied and is reported"));
      ASSERT_TRUE(rig_->ui().waitFor([&](const std::vector<PObject>& m) { return !reports(m).empty(); }, 5s))
          << "no report of the unapplied change";
      const PObject told = reports(rig_->ui().messages()).front();
      EXPECT_EQ(ErrorNumber(ERR_SYS), testsupport::UiStandIn::ErrorCode(told));
      EXPECT_EQ(ustring("server content fails its checksum"), told["error"]["reason"].asString());
      EXPECT_EQ(7u, told["session_id"].asUInt64());
    }
  }
}

TEST_F(DownloadTest, RefusedNameToldToTheUserInterface) {
  // The final rename of a new file is refused for its name: no retry can
  // help, so the event ends without a record, the body is not left behind,
  // and the user interface hears which file did not arrive and why.
  rig_->server().Put("/n.txt", "the server's new file");
  ScriptedWorker& w = rig_->holding(ServerChange("/n.txt"));
  std::atomic<bool> refused{false};
  w.SetOnBeforeReplace([&](ScriptedWorker&) { refused = testsupport::RefuseRenamesOnThisThread(ENAMETOOLONG); });
  ErrorCode result = ERR_MAX;  // no code: not run
  // Its own thread: the filter goes with it.
  std::thread([&] { result = w.RealOperation(ScriptedWorker::kDownload); }).join();
  if (!refused) GTEST_SKIP() << "the kernel took no seccomp filter";
  EXPECT_EQ(ERR_OK, result);
  EXPECT_TRUE(rig_->logged("encounter MAX_PATH_ERR when renaming"));
  EXPECT_FALSE(IsFileExist(rig_->local("/n.txt").c_str(), false));
  EXPECT_EQ(0u, Record("/n.txt").syncID);
  EXPECT_EQ("", Leftovers(Working()));
  auto told = [](const std::vector<PObject>& m) {
    for (const PObject& x : m) {
      if (x["notify"].asString() == "locked_file" && x["path"].asString() == "/n.txt") return true;
    }
    return false;
  };
  ASSERT_TRUE(rig_->ui().waitFor(told, 5s)) << "no report of the refused name";
  for (const PObject& x : rig_->ui().messages()) {
    if (x["notify"].asString() != "locked_file") continue;
    EXPECT_EQ(ErrorNumber(ERR_INVAL), testsupport::UiStandIn::ErrorCode(x));
    EXPECT_EQ(ustring("name not accepted by the local file system"), x["error"]["reason"].asString());
    EXPECT_EQ(7u, x["session_id"].asUInt64());
  }
}

TEST_F(DownloadTest, ReferKeepsEditVisible) {
  // DownloadSafety.ReferKeepsEditVisible
  const std::string v1 = "0123456789";
  const uint64_t s1 = rig_->server().Put("/r.txt", v1, 1600000000);
  Recorded("/r.txt", v1, s1, 1600000000);
  rig_->server().Put("/r.txt", v1, 1700000000);
  // Edited at the same size; the record is not told.
  Spill(rig_->local("/r.txt"), "abcdefghij");
  ASSERT_EQ(0, FSUTime(rig_->local("/r.txt").c_str(), 1650000000, 1650000000));
  // The server answers with a reference to the local copy.
  rig_->server().Fault({{"action", "resume_download"}, {"set", {{"file.refer", 1}}}, {"omit", {"file.data"}}});
  EXPECT_EQ(ERR_OK, Download(ServerChange("/r.txt")));
  struct stat st;
  ASSERT_EQ(0, stat(rig_->local("/r.txt").c_str(), &st));
  EXPECT_EQ(1650000000, st.st_mtime) << "the edit's time must stay";
  EXPECT_EQ("abcdefghij", Slurp(rig_->local("/r.txt")));
  // The edit still differs from its record, so the watcher's event uploads it.
  EXPECT_EQ(ERR_OK, rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/r.txt")).RealOperation(ScriptedWorker::kUpload));
  EXPECT_EQ("abcdefghij", Content("/r.txt"));
}

TEST_F(DownloadTest, ReplyWithoutVersionRetried) {
  // DownloadSafety.ReplyWithoutVersionRetried
  const json knobs[] = {
      {{"action", "resume_download"}, {"omit", {"sync_id"}}},
      {{"action", "resume_download"}, {"omit", {"file"}}},
      {{"action", "resume_download"}, {"set", {{"file.refer", 1}}}},
  };
  int n = 0;
  for (const json& knob : knobs) {
    SCOPED_TRACE(knob.dump());
    const std::string rel = "/w" + std::to_string(++n) + ".txt";
    const std::string content = "server's content " + std::to_string(n);
    rig_->server().Put(rel, content);
    Spill(rig_->local(rel), "local, never synced");
    rig_->server().ClearFaults();
    rig_->server().Fault(knob);
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    EXPECT_EQ(ERR_SYS, Download(ServerChange(rel)));
    EXPECT_EQ("local, never synced", Slurp(rig_->local(rel)));
    EXPECT_EQ(0u, Record(rel).syncID);
    EXPECT_EQ("", Leftovers(Working()));
    EXPECT_NE(WorkerAction::kDone, WorkerErrorRowOf(ERR_SYS).action);
    rig_->server().ClearFaults();
    EXPECT_EQ(ERR_OK, Download(ServerChange(rel)));
    EXPECT_EQ(content, Slurp(rig_->local(rel)));
    ExpectNothingLost(before, TreeSnapshot::Take(rig_->local(), {.skip_working_folder = true}), rig_->storeSha256());
  }
}

TEST_F(DownloadTest, OversizeBodyRejected) {
  // DownloadSafety.OversizeBodyRejected: a whole body and a delta that make
  // more than "file"."size" announces.
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta);
    const std::string rel = delta ? "/o-delta.bin" : "/o-whole.bin";
    const std::string v1 = Pattern(50000, 8);
    const uint64_t s1 = rig_->server().Put(rel, v1);
    if (delta) Recorded(rel, v1, s1);
    std::string v2 = v1 + v1;
    rig_->server().Put(rel, v2);
    rig_->server().Fault({{"action", "resume_download"}, {"set", {{"file.size", 1000}}}});
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    EXPECT_EQ(ERR_SYS, Download(ServerChange(rel)));
    TreeSnapshot after = TreeSnapshot::Take(rig_->local());
    EXPECT_EQ("", before.Diff(after));
    EXPECT_EQ("", Leftovers(Working()));
  }
}

TEST_F(DownloadTest, CutBodyLeavesFileIntact) {
  // DownloadSafety.CutBodyLeavesFileIntact
  const size_t kLen = 300000;
  for (bool delta : {false, true}) {
    for (uint64_t k : {uint64_t{1}, uint64_t{81920}, uint64_t{kLen - 1}}) {
      if (delta && k == kLen - 1) continue;  // a delta is shorter than that
      SCOPED_TRACE(std::to_string(delta) + "/" + std::to_string(k));
      const std::string rel = "/cut" + std::to_string(delta) + "-" + std::to_string(k) + ".bin";
      const std::string v1 = Pattern(kLen, 9);
      const uint64_t s1 = rig_->server().Put(rel, v1);
      Recorded(rel, v1, s1);
      std::string v2 = delta ? v1 : Pattern(kLen, 10 + static_cast<unsigned>(k));
      v2[k % kLen] ^= 0x77;  // each case its own content: no local copy applies
      for (size_t i = 0; i < v2.size(); i += 1000) v2[i] ^= 0x33;
      rig_->server().Put(rel, v2);
      rig_->server().ClearFaults();
      rig_->server().Fault({{"action", "resume_download"}, {"close", "send_bytes"}, {"bytes", k}});
      ScriptedWorker* w = nullptr;
      const Event ev = ServerChange(rel);
      EXPECT_EQ(ERR_IO, Download(ev, &w));
      EXPECT_TRUE(Slurp(rig_->local(rel)) == v1);
      const PObject& cached = w->transfer().cached_response;
      const PObject::binary_type partial = cached["file"]["data"].asBinary();
      ASSERT_FALSE(partial.path.empty());
      EXPECT_EQ(0, partial.path.compare(w->event_context().working_directory, w->event_context().working_directory.length()));
      // The retry continues from the partial file's length.
      EXPECT_EQ(ERR_OK, w->RealOperation(ScriptedWorker::kDownload));
      const json last = rig_->requests().back()["request"];
      EXPECT_EQ(partial.length, last["file"].value("offset", uint64_t{0}));
      EXPECT_TRUE(Slurp(rig_->local(rel)) == v2);
      EXPECT_EQ("", Leftovers(Working()));
    }
  }
  // A server that ignores the offset sends the body from its start again:
  // the result fails its MD4 and the local file stays.
  const std::string v1 = Pattern(kLen, 11);
  const uint64_t s1 = rig_->server().Put("/ig.bin", v1);
  Recorded("/ig.bin", v1, s1);
  rig_->server().Put("/ig.bin", Pattern(kLen, 12));
  rig_->server().ClearFaults();
  rig_->server().Fault({{"action", "resume_download"}, {"close", "send_bytes"}, {"bytes", 81920}});
  rig_->server().Fault({{"action", "resume_download"}, {"nth", 2}, {"ignore_offset", true}});
  ScriptedWorker* w = nullptr;
  const Event ev = ServerChange("/ig.bin");
  EXPECT_EQ(ERR_IO, Download(ev, &w));
  EXPECT_EQ(ERR_SYS, w->RealOperation(ScriptedWorker::kDownload));
  EXPECT_TRUE(Slurp(rig_->local("/ig.bin")) == v1);
}

TEST_F(DownloadTest, StrayBodiesLeaveNoFile) {
  // Bodies a server sends under keys the download never reads: each lands
  // in the working folder and must go with its reply, whatever the outcome.
  struct Case {
    const char* name;
    std::vector<json> faults;
    ErrorCode result;
  } cases[] = {
      {"beside a whole body", {{{"action", "resume_download"}, {"set", {{"fyle.data", "b64:Ym9keQ=="}}}}}, ERR_OK},
      {"in an unusable reply",
       {{{"action", "resume_download"}, {"set", {{"fyle.data", "b64:Ym9keQ=="}}}, {"omit", {"sync_id"}}}},
       ERR_SYS},
      {"in the token reply", {{{"action", "resume_get_token"}, {"set", {{"junk", "b64:Ym9keQ=="}}}}}, ERR_OK},
      {"before a cut body",
       {{{"action", "resume_download"},
         {"set", {{"aaa.data", "b64:Ym9keQ=="}}},
         {"close", "send_bytes"},
         {"bytes", 1004}}},
       ERR_IO},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/stray" + std::to_string(++n) + ".bin";
    const std::string content = Pattern(5000, 30 + n);
    rig_->server().Put(rel, content);
    rig_->server().ClearFaults();
    for (const json& f : c.faults) rig_->server().Fault(f);
    ScriptedWorker* w = nullptr;
    EXPECT_EQ(c.result, Download(ServerChange(rel), &w));
    if (c.result == ERR_IO) {
      // Only the partial body stays, for the retry.
      const std::string partial = w->transfer().cached_response["file"]["data"].asBinary().path.c_str_utf8();
      EXPECT_EQ(partial.substr(partial.rfind('/')) + " ", Leftovers(Working()));
      EXPECT_EQ(ERR_OK, w->RealOperation(ScriptedWorker::kDownload));
      EXPECT_TRUE(Slurp(rig_->local(rel)) == content);
    }
    w->transfer().ClearCache();
    EXPECT_EQ("", Leftovers(Working()));
  }
}

TEST_F(DownloadTest, SaveBeforeRenameKept) {
  // DownloadSafety.SaveBeforeRenameKept
  const std::string v1 = Pattern(30000, 13);
  const uint64_t s1 = rig_->server().Put("/s.txt", v1);
  Recorded("/s.txt", v1, s1);
  rig_->server().Put("/s.txt", Pattern(30000, 14));
  ScriptedWorker& w = rig_->holding(ServerChange("/s.txt"));
  w.SetOnBeforeReplace([&](ScriptedWorker&) { Spill(rig_->local("/s.txt"), "saved just now"); });
  EXPECT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kDownload));
  EXPECT_EQ("saved just now", Slurp(rig_->local("/s.txt")));
  EXPECT_EQ(s1, Record("/s.txt").syncID);
  EXPECT_EQ("", Leftovers(Working()));
  // A new file made at a path that was free at the test is never replaced.
  rig_->server().Put("/fresh.txt", "server");
  ScriptedWorker& w2 = rig_->holding(ServerChange("/fresh.txt"));
  w2.SetOnBeforeReplace([&](ScriptedWorker&) { Spill(rig_->local("/fresh.txt"), "made by the user"); });
  EXPECT_EQ(ERR_INT, w2.RealOperation(ScriptedWorker::kDownload));
  EXPECT_EQ("made by the user", Slurp(rig_->local("/fresh.txt")));
  EXPECT_NE(WorkerAction::kDone, WorkerErrorRowOf(ERR_INT).action);
}

TEST_F(DownloadTest, LocalCopyKeepsEdit) {
  // DownloadSafety.LocalCopyKeepsEdit: the server's v2 is found on disk.
  enum Source { kSession, kRecycled, kNeverSynced };
  for (Source source : {kSession, kRecycled, kNeverSynced}) {
    SCOPED_TRACE(source);
    const std::string rel = "/a" + std::to_string(source) + ".txt";
    const std::string v2 = "version two " + std::to_string(source);
    if (source == kNeverSynced) {
      Spill(rig_->local(rel), "never synced");
    } else {
      Recorded(rel, "version one", 5);
      Spill(rig_->local(rel), "the edit");
    }
    if (source == kRecycled) {
      const std::string name = "/recycle" + std::to_string(source);
      Spill(Working() + "/#ZarqRecycle" + name, v2);
      ASSERT_EQ(0, rig_->eventDb().addFileToRecycleBin(name.c_str(), v2.size(),
                                                       OpensslMd4(Working() + "/#ZarqRecycle" + name).c_str(), ""));
    } else {
      Recorded("/b" + std::to_string(source) + ".txt", v2, 6);
    }
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    rig_->server().Put(rel, v2);
    ASSERT_EQ(ERR_OK, Download(ServerChange(rel)));
    EXPECT_EQ(0u, Count("resume_download"));
    EXPECT_EQ(v2, Slurp(rig_->local(rel)));
    const std::string sibling = ConflictSibling(rel);
    ASSERT_NE("", sibling);
    EXPECT_EQ(source == kNeverSynced ? "never synced" : "the edit", Slurp(rig_->local(sibling)));
    ExpectNothingLost(before, TreeSnapshot::Take(rig_->local(), {.skip_working_folder = true}), rig_->storeSha256());
  }
}

// The user removes the folder of a new server file right before its body
// is renamed into place: the body waits in the recycle folder, and the next
// attempt, which finds it there by its hash, makes the folder again, as a
// body from the server does. The same for content found in the session.
TEST_F(DownloadTest, LocalCopyMakesTheFolderTheUserRemovedAgain) {
  for (const bool recycled : {true, false}) {
    SCOPED_TRACE(recycled ? "the body kept in the recycle folder" : "the content of a recorded file");
    const std::string folder = recycled ? "/gone1" : "/gone2";
    const std::string rel = folder + "/deeper/new.txt";
    const std::string content = Pattern(3000, recycled ? 61 : 62);
    if (!recycled) Recorded("/same.txt", content, 3);
    ASSERT_EQ(0, mkdir(rig_->local(folder).c_str(), 0700));
    rig_->server().Put(rel, content);
    const Event ev = ServerChange(rel);
    const size_t bodies = Count("resume_download");
    ScriptedWorker& w = rig_->holding(ev);
    if (recycled) {
      // The body comes from the server; the folder goes before the rename.
      w.SetOnBeforeReplace([&](ScriptedWorker&) {
        (void)testsupport::RunCommand({"rm", "-rf", rig_->local(folder)});
      });
      EXPECT_EQ(ERR_SYS, w.RealOperation(ScriptedWorker::kDownload));
      EXPECT_EQ(bodies + 1, Count("resume_download"));
      w.SetOnBeforeReplace(nullptr);
    } else {
      ASSERT_EQ(0, rmdir(rig_->local(folder).c_str()));
    }
    ASSERT_FALSE(IsFileExist(rig_->local(folder).c_str(), true));

    EXPECT_EQ(ERR_OK, rig_->holding(ev).RealOperation(ScriptedWorker::kDownload));
    EXPECT_EQ(content, Slurp(rig_->local(rel)));
    EXPECT_EQ(ev.m_sync_id, Record(rel).syncID);
    EXPECT_EQ(bodies + (recycled ? 1u : 0u), Count("resume_download")) << "no other body";
    EXPECT_EQ("", Leftovers(Working()));
  }
}

TEST_F(DownloadTest, DamagedRecycleRowsMoveNothingIn) {
  // A recycle row whose path climbs out of the recycle folder, with the MD4
  // of the server's version: the file it names (beside the session folder,
  // or the session's own "/x") must stay, and the body come from the server.
  const struct {
    std::string row;
    std::string canary;
  } cases[] = {
      {"/../../../x", Path("x")},
      {"/../../x", rig_->local("/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // A content of its own: a file downloaded before would be copied instead.
    const std::string v2 = "the server's version two of " + c.row;
    Spill(c.canary, v2);
    ASSERT_EQ(0, rig_->eventDb().addFileToRecycleBin(c.row.c_str(), v2.size(), OpensslMd4(c.canary).c_str(), ""));
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    const std::string rel = "/got" + std::to_string(&c - cases) + ".txt";
    rig_->server().Put(rel, v2);
    const size_t bodies = Count("resume_download");
    ASSERT_EQ(ERR_OK, Download(ServerChange(rel)));
    EXPECT_EQ(bodies + 1, Count("resume_download"));
    EXPECT_EQ(v2, Slurp(rig_->local(rel)));
    EXPECT_EQ(v2, Slurp(c.canary));
    // The downloaded file is the session's only change.
    EXPECT_EQ("+ " + rel + " (" + testsupport::Describe(TreeSnapshot::Take(rig_->local()).entries().at(rel)) + ")\n",
              before.Diff(TreeSnapshot::Take(rig_->local())));
    ASSERT_EQ(0, rig_->eventDb().resetRecycleBin());
  }
}

TEST_F(DownloadTest, HostileHashSkipsLookup) {
  // DownloadSafety.HostileHashSkipsLookup
  Recorded("/x.txt", "some content", 5);
  const std::string md4 = Record("/x.txt").fileCheckSum.c_str_utf8();
  std::string upper = md4;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (const std::string& hash : {std::string("x' OR '1'='1"), upper}) {
    SCOPED_TRACE(hash);
    Spill(rig_->local("/y.txt"), "mine");
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    Event ev = rig_->serverEvent(Event::EV_MODIFY, "/y.txt", 9);
    ev.m_data_hash = hash.c_str();
    ev.m_data_size = 12;
    ScriptedWorker& w = rig_->holding(ev);
    EXPECT_EQ(::Download::LocalCopy::kNone, w.download().PrepareFileFromLocal());
    EXPECT_EQ("", before.Diff(TreeSnapshot::Take(rig_->local())));
  }
}

TEST_F(DownloadTest, TypeJumpKeepsChangedFolder) {
  // DownloadSafety.TypeJumpKeepsChangedFolder
  RecordedDir("/d", 5);
  Recorded("/d/kept.txt", "recorded", 5);
  Spill(rig_->local("/d/new.txt"), "never synced");
  Recorded("/d/edited.txt", "before", 5);
  Spill(rig_->local("/d/edited.txt"), "after the edit");
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  rig_->server().Put("/d", "the server's file");
  ASSERT_EQ(ERR_OK, Download(ServerChange("/d")));
  EXPECT_EQ("the server's file", Slurp(rig_->local("/d")));
  const std::string sibling = ConflictSibling("/d");
  ASSERT_NE("", sibling);
  EXPECT_EQ("never synced", Slurp(rig_->local(sibling + "/new.txt")));
  EXPECT_EQ("after the edit", Slurp(rig_->local(sibling + "/edited.txt")));
  EXPECT_EQ(0u, Record("/d/kept.txt").syncID);
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()), rig_->storeSha256());
}

TEST_F(DownloadTest, TypeJumpRecycles) {
  // DownloadSafety.TypeJumpRecycles
  RecordedDir("/d", 5);
  Recorded("/d/one.txt", "one", 5);
  Recorded("/d/two.txt", "two", 5);
  Recorded("/f", "a file", 5);
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  rig_->server().Put("/d", "now a file");
  ASSERT_EQ(ERR_OK, Download(ServerChange("/d")));
  rig_->server().Mkdir("/f");
  ASSERT_EQ(ERR_OK, Download(ServerChange("/f")));
  struct stat st;
  ASSERT_EQ(0, stat(rig_->local("/f").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ("now a file", Slurp(rig_->local("/d")));
  const auto rows = testsupport::RunSqlite3(
      {"-readonly", rig_->eventDbPath(), "SELECT path, fileSize FROM recycle_bin_table ORDER BY path;"});
  ASSERT_EQ(0, rows.exit_code) << rows.err;
  // The folder (size 0), its two files and the recycled file "/f".
  EXPECT_EQ(4, std::count(rows.out.begin(), rows.out.end(), '\n')) << rows.out;
  EXPECT_NE(std::string::npos, rows.out.find("/one.txt|3"));
  EXPECT_NE(std::string::npos, rows.out.find("|6\n"));
  EXPECT_GT(rig_->entry().recycle_time, 0u);
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()), rig_->storeSha256());
}

// ---- Forced download ----

// A forced download (sync id MAX_SYNC_ID, as a released held-back path
// queues it, described by the path's record): nothing is asked of the
// server without a record or while the local file is as recorded; a local
// file that is gone or differs gets the recorded version whole, recorded
// under its own sync id (a record of MAX_SYNC_ID would pass every later
// change of the path for an echo), and an edit is kept aside.
TEST_F(DownloadTest, ForcedDownloadFetchesTheRecordedVersionOnlyWhenTheLocalFileDiffers) {
  enum class Local { kAbsent, kAsRecorded, kEdited, kTouched };
  const struct {
    const char* name;
    bool recorded;
    Local local;
    bool fetched;  // one request for the recorded version, no basis
    const char* logged;
  } rows[] = {
      {"no record, no local file", false, Local::kAbsent, false, "cannot find any record in event DB, skipping"},
      {"no record, a local file", false, Local::kEdited, false, "cannot find any record in event DB, skipping"},
      {"as recorded", true, Local::kAsRecorded, false, "Force download event but NOT LocallyModified"},
      {"deleted locally", true, Local::kAbsent, true, "Convert MAX_SYNC_ID  to target_sync_id"},
      {"edited locally", true, Local::kEdited, true, "Convert MAX_SYNC_ID  to target_sync_id"},
      // Same bytes, another time: merged without a transfer, time put back.
      {"touched only", true, Local::kTouched, false, "is merged successfully"},
  };
  constexpr uint32_t kTime = 1600000000;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = "/forced" + std::to_string(++n) + ".txt";
    const std::string recorded = Pattern(3000 + n, 40 + n);
    const uint64_t s1 = rig_->server().Put(rel, recorded, kTime);
    if (row.recorded) Recorded(rel, recorded, s1, kTime);
    switch (row.local) {
      case Local::kAbsent:
        (void)unlink(rig_->local(rel).c_str());  // absent already without a record
        break;
      case Local::kAsRecorded:
        break;
      case Local::kEdited:
        Spill(rig_->local(rel), "the user's edit");
        break;
      case Local::kTouched:
        ASSERT_EQ(0, FSUTime(rig_->local(rel).c_str(), kTime + 100, kTime + 100));
        break;
    }
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    const DBFileInfo rec = Record(rel);
    // As the generator makes it: both ids MAX_SYNC_ID, the rest from the record.
    Event forced = rig_->serverEvent(Event::EV_MODIFY, rel, MAX_SYNC_ID);
    forced.m_max_id = MAX_SYNC_ID;
    forced.m_data_size = rec.fileSize;
    forced.m_time = rec.fileModTime;
    forced.m_data_hash = rec.fileCheckSum;
    const size_t requests_before = rig_->requests().size();
    const size_t log_mark = rig_->log().size();

    ASSERT_EQ(ERR_OK, Download(forced));
    EXPECT_NE(std::string::npos, rig_->log().find(row.logged, log_mark)) << rig_->log().substr(log_mark);
    std::vector<json> asked;
    const std::vector<json> requests = rig_->requests();
    for (size_t i = requests_before; i < requests.size(); ++i) {
      if (requests[i].value("action", "") == "resume_download") asked.push_back(requests[i]["request"]);
    }
    if (row.fetched) {
      ASSERT_EQ(1u, asked.size());
      EXPECT_EQ(0u, asked[0].value("sync_id", uint64_t{1}));
      EXPECT_EQ(0u, asked[0].value("max_id", uint64_t{1}));
      EXPECT_EQ(s1, asked[0].value("target_sync_id", uint64_t{0}));
      EXPECT_EQ(rel, asked[0].value("path", ""));
    } else {
      EXPECT_TRUE(asked.empty()) << asked.size() << " requests";
    }
    const DBFileInfo after = Record(rel);
    if (!row.recorded) {
      EXPECT_EQ(0u, after.syncID);
      if (row.local == Local::kAbsent) {
        EXPECT_FALSE(IsFileExist(rig_->local(rel).c_str(), false));
      } else {
        EXPECT_EQ("the user's edit", Slurp(rig_->local(rel)));
      }
    } else {
      EXPECT_TRUE(Slurp(rig_->local(rel)) == recorded);
      EXPECT_EQ(s1, after.syncID);
      EXPECT_EQ(s1, after.maxSyncID);
      EXPECT_EQ(rec.fileCheckSum, after.fileCheckSum);
      struct stat st;
      ASSERT_EQ(0, stat(rig_->local(rel).c_str(), &st));
      EXPECT_EQ(kTime, st.st_mtime);
    }
    const std::string sibling = ConflictSibling(rel);
    if (row.recorded && row.local == Local::kEdited) {
      ASSERT_NE("", sibling);
      EXPECT_EQ("the user's edit", Slurp(rig_->local(sibling)));
    } else {
      EXPECT_EQ("", sibling);
    }
    ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()), rig_->storeSha256());
  }
  EXPECT_EQ("", Leftovers(Working()));
}

// ---- Removes on either side ----

class RemoveTest : public DownloadTest {
 protected:
  ErrorCode RemoveLocal(const Event& ev, ScriptedWorker** out = nullptr) {
    ScriptedWorker& w = rig_->holding(ev);
    if (out != nullptr) *out = &w;
    return w.RealOperation(ScriptedWorker::kRemoveLocal);
  }
  ErrorCode RemoveRemote(const Event& ev) { return rig_->holding(ev).RealOperation(ScriptedWorker::kRemoveRemote); }
  std::string Rows() {
    const auto rows = testsupport::RunSqlite3(
        {"-readonly", rig_->eventDbPath(), "SELECT path, fileSize FROM recycle_bin_table ORDER BY path;"});
    EXPECT_EQ(0, rows.exit_code) << rows.err;
    return rows.out;
  }
};

TEST_F(RemoveTest, ServerDeleteRecyclesOrKeeps) {
  Recorded("/same.txt", "as recorded", 5);
  Recorded("/edited.txt", "as recorded", 5);
  Spill(rig_->local("/edited.txt"), "edited locally");
  // Edited within the recorded second: same size and time. The time is an
  // hour ahead, so that it is not over when the record is read.
  const uint32_t ahead = static_cast<uint32_t>(time(nullptr)) + 3600;
  Recorded("/racy.txt", "as recorded", 5, ahead);
  Spill(rig_->local("/racy.txt"), "as REcorded");
  ASSERT_EQ(0, FSUTime(rig_->local("/racy.txt").c_str(), ahead, ahead));
  Spill(rig_->local("/unsynced.txt"), "never synced");
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  ScriptedWorker* w = nullptr;
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/same.txt", 9), &w));
  EXPECT_EQ(Worker::NOTIFY_SERVER_REMOVE, w->report().notify_event_type);
  EXPECT_FALSE(IsFileExist(rig_->local("/same.txt").c_str(), false));
  EXPECT_NE(std::string::npos, Rows().find("|11\n"));
  EXPECT_GT(rig_->entry().recycle_time, 0u);
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/edited.txt", 9)));
  EXPECT_EQ("edited locally", Slurp(rig_->local(ConflictSibling("/edited.txt"))));
  EXPECT_EQ(0u, Record("/edited.txt").syncID);
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/racy.txt", 9)));
  EXPECT_EQ("as REcorded", Slurp(rig_->local(ConflictSibling("/racy.txt"))));
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/unsynced.txt", 9)));
  EXPECT_EQ("never synced", Slurp(rig_->local(ConflictSibling("/unsynced.txt"))));
  // Older than the record: nothing moves.
  Recorded("/newer.txt", "newer", 20);
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/newer.txt", 9)));
  EXPECT_EQ("newer", Slurp(rig_->local("/newer.txt")));
  EXPECT_EQ(20u, Record("/newer.txt").syncID);
  // Already gone: the record goes.
  Recorded("/gone.txt", "x", 5);
  ASSERT_EQ(0, unlink(rig_->local("/gone.txt").c_str()));
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/gone.txt", 9)));
  EXPECT_EQ(0u, Record("/gone.txt").syncID);
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()));
}

// A server delete of a file recorded within its last second, whose content
// decides, while the worker is interrupted (a pause raises the abort word):
// the broken-off read sets nothing aside and the event goes back; run again,
// the file, unchanged, is recycled.
TEST_F(RemoveTest, AContentCheckBrokenOffSetsNothingAside) {
  const uint32_t ahead = static_cast<uint32_t>(time(nullptr)) + 3600;
  Recorded("/checked.txt", "as recorded", 5, ahead);
  const Event ev = rig_->serverEvent(Event::EV_REMOVE, "/checked.txt", 9);
  ScriptedWorker& w = rig_->holding(ev);
  (void)w.SetAbort(true);
  EXPECT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kRemoveLocal));
  EXPECT_EQ("as recorded", Slurp(rig_->local("/checked.txt")));
  EXPECT_EQ("", ConflictSibling("/checked.txt"));
  EXPECT_EQ(5u, Record("/checked.txt").syncID);
  (void)w.SetAbort(false);
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveLocal));
  EXPECT_FALSE(IsFileExist(rig_->local("/checked.txt").c_str(), false));
  EXPECT_EQ("", ConflictSibling("/checked.txt"));
  EXPECT_NE(std::string::npos, Rows().find("|11\n")) << Rows();
}

TEST_F(RemoveTest, ServerFolderDeleteRecyclesMatchingTree) {
  RecordedDir("/d", 5);
  Recorded("/d/a.txt", "aaa", 5);
  RecordedDir("/d/sub", 5);
  Recorded("/d/sub/b.txt", "bb", 5);
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/d", 9, true)));
  EXPECT_FALSE(IsFileExist(rig_->local("/d").c_str(), false));
  const std::string rows = Rows();
  // One row for the folder and one per file, all under one recycle name.
  EXPECT_EQ(3, std::count(rows.begin(), rows.end(), '\n')) << rows;
  EXPECT_NE(std::string::npos, rows.find("/a.txt|3"));
  EXPECT_NE(std::string::npos, rows.find("/sub/b.txt|2"));
  EXPECT_EQ(0u, Record("/d").syncID);
  EXPECT_EQ(0u, Record("/d/a.txt").syncID);
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()));
}

TEST_F(RemoveTest, ServerFolderDeleteKeepsUnsynced) {
  // RemoveSafety.ServerFolderDeleteKeepsUnsynced: a recorded file, a new
  // one, and one a selective-sync rule holds back (never recorded).
  RecordedDir("/d", 5);
  Recorded("/d/recorded.txt", "recorded", 5);
  Spill(rig_->local("/d/new.txt"), "new");
  Spill(rig_->local("/d/held.tmp"), "held back");
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, "/d", 9, true)));
  const std::string sibling = ConflictSibling("/d");
  ASSERT_NE("", sibling);
  EXPECT_EQ("new", Slurp(rig_->local(sibling + "/new.txt")));
  EXPECT_EQ("held back", Slurp(rig_->local(sibling + "/held.tmp")));
  EXPECT_EQ(0u, Record("/d").syncID);
  EXPECT_EQ(0u, Record("/d/recorded.txt").syncID);
  EXPECT_EQ("", Rows());
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()));
}

TEST_F(RemoveTest, RecycleNeverReplaces) {
  // RemoveSafety.RecycleNeverReplaces: the next recycle name is already
  // taken in the recycle folder.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    unsigned char key[256];
    for (int i = 0; i < 256; ++i) key[i] = static_cast<unsigned char>(i * 7 + (folder ? 3 : 1));
    TmpNameGen probe;
    probe.setKeyForTest(key);
    const std::string next = probe.getTmpName().c_str_utf8();
    TmpNameGen::getInstance()->setKeyForTest(key);
    const std::string planted = "/" + next;
    Spill(Working() + "/#ZarqRecycle" + planted, "recycled earlier");
    ASSERT_EQ(0, rig_->eventDb().addFileToRecycleBin(planted.c_str(), 16, "", ""));
    const std::string rel = folder ? "/dir" : "/file.txt";
    if (folder) {
      RecordedDir(rel, 5);
      Recorded(rel + "/in.txt", "inside", 5);
    } else {
      Recorded(rel, "recycled now", 5);
    }
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    EXPECT_EQ(ERR_OK, RemoveLocal(rig_->serverEvent(Event::EV_REMOVE, rel, 9, folder)));
    EXPECT_EQ("recycled earlier", Slurp(Working() + "/#ZarqRecycle" + planted));
    const std::string rows = Rows();
    EXPECT_NE(std::string::npos, rows.find(planted + "|16")) << rows;
    EXPECT_NE(std::string::npos, rows.find(folder ? "/in.txt|6" : "|12")) << rows;
    ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()));
    ASSERT_EQ(0, FSRemove((Working() + "/#ZarqRecycle" + planted).c_str(), false));
    ASSERT_EQ(0, rig_->eventDb().resetRecycleBin());
  }
}

TEST_F(RemoveTest, DownloadedFileRecycledNeverUserFile) {
  ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_MODIFY, "/x.txt", 9));
  const std::string mine = Working() + "/downloaded";
  Spill(mine, "body");
  EXPECT_EQ(0, w.removal().moveFileToRecycleBin(mine.c_str(), 4, "0123456789abcdef0123456789abcdef", ""));
  EXPECT_FALSE(IsFileExist(mine.c_str(), false));
  EXPECT_NE(std::string::npos, Rows().find("|4"));
}

// A kept body whose recycle row cannot be written would lie in the recycle
// folder for good: the cleaner purges recorded items only. It goes at once.
TEST_F(RemoveTest, DownloadedFileUnrecordedDoesNotStayInTheRecycleFolder) {
  ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_MODIFY, "/x.txt", 9));
  const auto refuse = testsupport::RunSqlite3(
      {rig_->eventDbPath(), "CREATE TRIGGER refuse BEFORE INSERT ON recycle_bin_table BEGIN SELECT RAISE(ABORT, 'full'); END;"});
  ASSERT_EQ(0, refuse.exit_code) << refuse.err;
  const std::string mine = Working() + "/downloaded";
  Spill(mine, "body");
  EXPECT_EQ(-1, w.removal().moveFileToRecycleBin(mine.c_str(), 4, "0123456789abcdef0123456789abcdef", ""));
  EXPECT_TRUE(rig_->logged("moveFileToRecycleBin: failed to addFileToRecycleBin"));
  EXPECT_FALSE(IsFileExist(mine.c_str(), false));
  EXPECT_EQ("", Leftovers(Working() + "/#ZarqRecycle"));
  EXPECT_EQ("", Rows());
}

TEST_F(RemoveTest, LocalDeleteReachesServer) {
  struct Case {
    const char* name;
    json fault;
    bool folder;
    bool record_stays;
  } cases[] = {
      {"plain", nullptr, false, false},
      {"nofile", {{"action", "remove"}, {"error", 0xA001}}, false, false},
      {"modified file", {{"action", "remove"}, {"error", 0xA002}}, false, false},
      {"modified folder", {{"action", "remove"}, {"error", 0xA002}}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/l" + std::to_string(++n);
    const uint64_t v = c.folder ? rig_->server().Mkdir(rel) : rig_->server().Put(rel, "x");
    if (c.folder) {
      RecordedDir(rel, v);
      ASSERT_EQ(0, rmdir(rig_->local(rel).c_str()));
    } else {
      Recorded(rel, "x", v);
      ASSERT_EQ(0, unlink(rig_->local(rel).c_str()));
    }
    rig_->server().ClearFaults();
    if (!c.fault.is_null()) rig_->server().Fault(c.fault);
    EXPECT_EQ(ERR_OK, RemoveRemote(rig_->localEvent(Event::EV_REMOVE, rel, c.folder)));
    EXPECT_EQ(c.record_stays, Record(rel).syncID != 0);
  }
  EXPECT_FALSE(rig_->server().Get("/l1").has_value());
  // A folder the server keeps (changed below it by another client): what
  // was deleted below it goes up path by path.
  rig_->server().ClearFaults();
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  RecordedDir("/m", rig_->server().Mkdir("/m"));
  Recorded("/m/f", "x", rig_->server().Put("/m/f", "x"));
  ASSERT_EQ(0, unlink(rig_->local("/m/f").c_str()));
  ASSERT_EQ(0, rmdir(rig_->local("/m").c_str()));
  rig_->server().Fault({{"action", "remove"}, {"error", 0xA002}});
  EXPECT_EQ(ERR_OK, RemoveRemote(rig_->localEvent(Event::EV_REMOVE, "/m", true)));
  EXPECT_EQ(std::vector<std::string>{"local remove /m/f"}, testsupport::TakeQueued(*EventManager::getInstance()));
  // No record: nothing is sent.
  const size_t sent = Count("remove");
  EXPECT_EQ(ERR_OK, RemoveRemote(rig_->localEvent(Event::EV_REMOVE, "/never")));
  EXPECT_EQ(sent, Count("remove"));
  // A path that exists again: nothing is sent either.
  Recorded("/back.txt", "back", 5);
  EXPECT_EQ(ERR_OK, RemoveRemote(rig_->localEvent(Event::EV_REMOVE, "/back.txt")));
  EXPECT_EQ(sent, Count("remove"));
  EXPECT_EQ("back", Slurp(rig_->local("/back.txt")));
}

// Server changes pulled before this daemon's removal of a folder was
// accepted and handed on after it: none older than the removal brings
// anything back, whether it names the folder or a path below it, even when
// a copy of the content lies at hand; a stale server remove leaves alone
// what the user made there since; a newer change (another client's, after
// the removal) still comes down.
TEST_F(RemoveTest, ChangesOlderThanOwnRemovalAreStale) {
  const uint64_t dir_v = rig_->server().Mkdir("/s");
  RecordedDir("/s", dir_v);
  RecordedDir("/s/d", rig_->server().Mkdir("/s/d"));
  Recorded("/s/d/f", "same bytes", rig_->server().Put("/s/d/f", "same bytes"));
  Recorded("/s/d/g", "g bytes", rig_->server().Put("/s/d/g", "g bytes"));
  // The same content beside the folder: a local copy of it is at hand.
  Recorded("/keep", "same bytes", rig_->server().Put("/keep", "same bytes"));
  // A file below it that no record here names yet (as an upload of this
  // daemon's answered but not yet recorded), the folder's record covering
  // its version: only the removal's own version, from its reply, is above
  // it.
  const uint64_t h_v = rig_->server().Put("/s/d/h", "h bytes");
  DBFileInfo folder = Record("/s");
  folder.maxSyncID = h_v;
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(folder));
  // The stand-in's own writes are not this session's, as such an upload
  // would be: the session counts as having pulled up to h, so that the
  // removal may claim it.
  ASSERT_EQ(0, rig_->eventDb().setSyncId(h_v));
  Event h_created = ServerChange("/s/d/h");
  h_created.m_type = Event::EV_CREATE;
  // As pulled before the removal.
  Event dir_created = ServerChange("/s");
  dir_created.m_type = Event::EV_CREATE;
  Event file_created = ServerChange("/s/d/f");
  file_created.m_type = Event::EV_CREATE;
  Event sub_created = ServerChange("/s/d");
  sub_created.m_type = Event::EV_CREATE;
  Event file_removed = ServerChange("/s/d/g");
  file_removed.m_type = Event::EV_REMOVE;

  std::error_code ec;
  std::filesystem::remove_all(rig_->local("/s"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(ERR_OK, RemoveRemote(rig_->localEvent(Event::EV_REMOVE, "/s", true)));
  ASSERT_FALSE(rig_->server().Get("/s").has_value());
  EXPECT_EQ(0u, Record("/s/d/f").syncID);

  const size_t downloads = Count("resume_download");
  for (const Event& ev : {file_created, dir_created, sub_created, h_created}) {
    SCOPED_TRACE(ev.m_path.c_str_utf8());
    EXPECT_EQ(ERR_OK, Download(ev));
    EXPECT_NE(0, access(rig_->local("/s").c_str(), F_OK));
    EXPECT_EQ(0u, Record(ev.m_path.c_str_utf8()).syncID);
  }
  EXPECT_EQ(downloads, Count("resume_download"));
  EXPECT_EQ(std::vector<std::string>{}, testsupport::TakeQueued(*EventManager::getInstance()));

  // The user makes /s/d/g again; the server's old remove of it is not about
  // that file.
  ASSERT_EQ(0, mkdir(rig_->local("/s").c_str(), 0700));
  ASSERT_EQ(0, mkdir(rig_->local("/s/d").c_str(), 0700));
  Spill(rig_->local("/s/d/g"), "the user's new g");
  EXPECT_EQ(ERR_OK, RemoveLocal(file_removed));
  EXPECT_EQ("the user's new g", Slurp(rig_->local("/s/d/g")));
  EXPECT_EQ("", ConflictSibling("/s/d/g"));

  // Another client makes /s/d/f after the removal: that comes down.
  const uint64_t newer = rig_->server().Put("/s/d/f", "another client's f");
  Event file_again = ServerChange("/s/d/f");
  file_again.m_type = Event::EV_CREATE;
  EXPECT_EQ(ERR_OK, Download(file_again));
  EXPECT_EQ("another client's f", Slurp(rig_->local("/s/d/f")));
  EXPECT_EQ(newer, Record("/s/d/f").syncID);
}

TEST_F(RemoveTest, UnsafePathsNeverReachDisk) {
  // The real download and remove operations behind the frame's checks: a
  // server remove of "/" or "/.." and the other unsafe paths act on nothing.
  const std::string outside = Path("outside");
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  Spill(outside + "/x", "outside bytes");
  ASSERT_EQ(0, symlink(outside.c_str(), rig_->local("/ln").c_str()));
  Recorded("/keep", "user bytes", 5);
  const char* paths[] = {"/", "/..", "/../x", "x", "/a/../../x", "/.ZarqelonWorkingDirectory/#ZarqRecycle/y", "/ln/x"};
  const TreeSnapshot before = TreeSnapshot::Take(Path());
  for (const char* path : paths) {
    for (bool remove : {true, false}) {
      ScriptedWorker& w = rig_->addWorker();
      w.UseRealOperations();
      w.Inject(rig_->serverEvent(remove ? Event::EV_REMOVE : Event::EV_MODIFY, path, 9,
                                 std::string(path) == "/"));
    }
  }
  rig_->startWorkers();
  // Every worker has looked at its event: one line each that drops it.
  auto drops = [&] { return rig_->countLogged(", drop event") + rig_->countLogged("Ignore root folder event"); };
  EXPECT_TRUE(testsupport::ServerStandIn::WaitFor([&] { return drops() >= std::size(paths) * 2; }, 20s))
      << drops() << " drops\n"
      << rig_->log();
  rig_->stopWorkers();
  for (size_t i = 0; i < std::size(paths) * 2; ++i) EXPECT_TRUE(rig_->worker(i).calls().empty()) << i;
  const TreeSnapshot after = TreeSnapshot::Take(Path());
  EXPECT_EQ(before.entries().at("/outside/x"), after.entries().at("/outside/x"));
  EXPECT_EQ(before.entries().at("/local/keep"), after.entries().at("/local/keep"));
  EXPECT_EQ("", Rows());
}

}  // namespace
