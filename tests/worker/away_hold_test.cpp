// A pulled server change at or below a mount point whose volume is away
// waits in the event database, and the bare folder left behind and the
// volume's records stay as they are; a server remove of a folder around the
// volume takes the rest of the folder and waits for its own part. A change
// released while the volume is still away waits again. Changes that do not
// touch the volume, echoes, and forced downloads, which come from the
// records, go their usual way. The bare folder's permissions play no part in the hold.
//
// The volume: "/up/m", kept as a mount point and now a plain folder (what a
// kept mount point whose volume is away looks like).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "session/event_manager.h"
#include "session/held_changes.h"
#include "session/volume_identity.h"
#include "support/permission_overrides.h"
#include "support/queued_events.h"

namespace downloadtest {
namespace {

struct HoldCase {
  const char* name;
  Event::Type type;
  const char* path;
  bool is_dir;
  uint64_t sync_id;
  std::vector<std::string> held;  // the paths held afterwards, sorted
  bool beside_stays;              // /up/x.txt, beside the volume
  // The bare folder refuses the worker's writes (as a mount point folder
  // owned by another user does).
  bool bare_read_only = false;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

const HoldCase kHoldCases[] = {
    {"EditOnTheVolume", Event::EV_CREATE, "/up/m/a.txt", false, 9, {"/up/m/a.txt"}, true},
    {"NewFileOnTheVolume", Event::EV_CREATE, "/up/m/new.txt", false, 9, {"/up/m/new.txt"}, true},
    {"NewFolderOnTheVolume", Event::EV_CREATE, "/up/m/sub", true, 9, {"/up/m/sub"}, true},
    {"RemoveOnTheVolume", Event::EV_REMOVE, "/up/m/a.txt", false, 9, {"/up/m/a.txt"}, true},
    {"RemoveOfTheMountPoint", Event::EV_REMOVE, "/up/m", true, 9, {"/up/m"}, true},
    {"ChangeOfTheMountPointReadOnly", Event::EV_CREATE, "/up/m", true, 9, {"/up/m"}, true, true},
    {"RemoveOfTheMountPointReadOnly", Event::EV_REMOVE, "/up/m", true, 9, {"/up/m"}, true, true},
    {"RemoveAroundTheVolume", Event::EV_REMOVE, "/up", true, 9, {"/up", "/up/m"}, false},
    {"EchoOnTheVolume", Event::EV_CREATE, "/up/m/a.txt", false, 5, {}, true},
    {"ForcedDownloadOnTheVolume", Event::EV_MODIFY, "/up/m/a.txt", false, MAX_SYNC_ID, {}, true},
    {"RemoveBesideTheVolume", Event::EV_REMOVE, "/up/x.txt", false, 9, {}, false},
};

class AwayHold : public DownloadTest, public ::testing::WithParamInterface<HoldCase> {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    RecordedDir("/up", 5);
    RecordedDir("/up/m", 5);
    Recorded("/up/m/a.txt", kOnVolume, 5);
    Recorded("/up/x.txt", "beside the volume", 5);
    ASSERT_EQ(0, rig_->eventDb().addMountPoint("/up/m"));
  }

  // Carries out what the queue holds with real operations, to the end;
  // with `read_only`, on a worker thread that file permissions bind.
  void RunQueue(bool read_only) {
    ScriptedWorker& w = rig_->addWorker();
    w.UseRealOperations();
    if (read_only) {
      w.SetOnPassStart([](ScriptedWorker&) { (void)testsupport::DropPermissionOverridesOnThisThread(); });
    }
    rig_->startWorkers();
    ASSERT_TRUE(rig_->drain()) << rig_->log();
    rig_->stopWorkers();
  }

  std::vector<std::string> Held() {
    std::vector<FileEventDB::HeldChange> held;
    EXPECT_EQ(0, rig_->eventDb().getHeldServerChanges("/up/m", held));
    std::vector<std::string> out;
    for (const FileEventDB::HeldChange& h : held) out.push_back(h.event.m_path.c_str_utf8());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The volume's folder, file and records as they were.
  void ExpectVolumeUntouched() {
    ExpectVolumeAsItWas();
    EXPECT_EQ(0u, Count("resume_download")) << "something was fetched";
  }
  // The same, for a case that fetches a file of the bare folder.
  void ExpectVolumeAsItWas() {
    EXPECT_EQ(kOnVolume, Slurp(rig_->local("/up/m/a.txt")));
    EXPECT_EQ(5u, Record("/up/m/a.txt").syncID);
    EXPECT_EQ(5u, Record("/up/m").syncID);
    EXPECT_EQ(5u, Record("/up").syncID);
    EXPECT_NE(0, access(rig_->local("/up/m/new.txt").c_str(), F_OK));
    EXPECT_NE(0, access(rig_->local("/up/m/sub").c_str(), F_OK));
  }

  static constexpr const char* kOnVolume = "on the volume";
};

TEST_P(AwayHold, ServerChangesTouchingTheVolumeWait) {
  const HoldCase& c = GetParam();
  if (c.bare_read_only) {
    ASSERT_EQ(0, chmod(rig_->local("/up/m").c_str(), 0555));
    bool refused = false;
    std::thread probe([&] {
      refused = testsupport::DropPermissionOverridesOnThisThread() &&
                faccessat(AT_FDCWD, rig_->local("/up/m").c_str(), W_OK, AT_EACCESS) != 0;
    });
    probe.join();
    if (!refused) GTEST_SKIP() << "a worker thread may still write into a read-only folder";
  }
  rig_->push(rig_->serverEvent(c.type, c.path, c.sync_id, c.is_dir));
  RunQueue(c.bare_read_only);
  EXPECT_EQ(c.held, Held());
  ExpectVolumeUntouched();
  EXPECT_EQ(c.beside_stays, access(rig_->local("/up/x.txt").c_str(), F_OK) == 0);
  EXPECT_EQ(c.beside_stays, Record("/up/x.txt").syncID != 0);

  // Released while the volume is still away: each waits again, as it was.
  std::set<uint64_t> released;
  EXPECT_EQ(static_cast<int>(c.held.size()), ReleaseHeldServerChanges(*EventManager::getInstance(), rig_->eventDb(),
                                                                      rig_->entry().sess_id, "/up/m", FileEventDB::Side::kVolume, released));
  RunQueue(c.bare_read_only);
  EXPECT_EQ(c.held, Held());
  ExpectVolumeUntouched();
}

// What a kill between a change carried out and its row forgotten leaves:
// the row of a change the record already has. Released again at the next
// start, it is an echo: nothing comes down, nothing changes, and the row
// goes.
TEST_F(AwayHold, AReleaseRepeatedAfterARestartDoesNothing) {
  ASSERT_EQ(0, rig_->eventDb().holdServerChange(rig_->serverEvent(Event::EV_MODIFY, "/up/m/a.txt", 5), "/up/m"));
  std::set<uint64_t> released;
  ASSERT_EQ(1, ReleaseHeldServerChanges(*EventManager::getInstance(), rig_->eventDb(), rig_->entry().sess_id,
                                        "/up/m", FileEventDB::Side::kVolume, released));
  RunQueue(false);
  EXPECT_EQ(std::vector<std::string>{}, Held());
  ExpectVolumeUntouched();
  EXPECT_EQ(0u, Count("upload"));
}

// A record of the bare folder (written while the volume was away) is the
// object there while the volume is away: another client's edit of it, and
// then its remove, are carried out on the bare folder at once, not held
// for the volume (released once it is back, they would wait for the bare
// folder again, for ever).
TEST_F(AwayHold, ChangesOfTheBareFoldersRecordsAreCarriedOutWhileAway) {
  Recorded("/up/m/b.txt", "written in the bare folder", 5);
  ASSERT_EQ(0, rig_->eventDb().setSide("/up/m/b.txt", FileEventDB::Side::kBare));
  const std::string edit = "another client's edit of the bare folder's file";
  rig_->server().Put("/up/m/b.txt", edit, 1600000100);
  rig_->push(ServerChange("/up/m/b.txt"));
  RunQueue(false);
  EXPECT_EQ(std::vector<std::string>{}, Held());
  EXPECT_EQ(edit, Slurp(rig_->local("/up/m/b.txt")));
  EXPECT_EQ(rig_->server().Head(), Record("/up/m/b.txt").syncID);
  FileEventDB::Side side = FileEventDB::Side::kVolume;
  ASSERT_EQ(0, rig_->eventDb().getSide("/up/m/b.txt", side));
  EXPECT_EQ(FileEventDB::Side::kBare, side);

  rig_->push(rig_->serverEvent(Event::EV_REMOVE, "/up/m/b.txt", rig_->server().Head() + 1));
  RunQueue(false);
  EXPECT_EQ(std::vector<std::string>{}, Held());
  EXPECT_NE(0, access(rig_->local("/up/m/b.txt").c_str(), F_OK)) << "the bare folder's file stayed";
  EXPECT_EQ(0u, Record("/up/m/b.txt").syncID);
  ExpectVolumeAsItWas();
}

// The mount table as this process reads it, counted. At its first read,
// when `breaking` is set, a second connection renames the kept mount
// points' table of `breaking` (at `db_path`), and a failed step of
// `breaking` itself (rolled back) makes its memory of them stale: any
// later read of the kept mount points then fails.
struct MountTableReads {
  static inline std::atomic<int> reads{0};
  static inline FileEventDB* breaking = nullptr;
  static inline std::string db_path;

  static bool Read(std::string& out) {
    if (reads.fetch_add(1) == 0 && breaking != nullptr) {
      Rename(db_path, "mount_point_table", "mount_point_gone");
      EXPECT_NE(0, breaking->forgetMountPoint("/none"));
    }
    return volume_identity::ReadMountTable(out);
  }
  static void Rename(const std::string& path, const char* from, const char* to) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    const std::string sql = std::string("ALTER TABLE ") + from + " RENAME TO " + to + ";";
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
};

// Counts the mount table's reads while it lives (breaking `breaking`'s
// kept mount points at the first one, when given); the real reading again
// after it, and the table back in place.
class CountedMountTable {
 public:
  CountedMountTable(FileEventDB* breaking, std::string db_path) {
    MountTableReads::reads = 0;
    MountTableReads::breaking = breaking;
    MountTableReads::db_path = std::move(db_path);
    volume_identity::SetMountTableReaderForTest(&MountTableReads::Read);
  }
  ~CountedMountTable() {
    volume_identity::SetMountTableReaderForTest(nullptr);
    if (MountTableReads::breaking != nullptr && MountTableReads::reads > 0) {
      MountTableReads::Rename(MountTableReads::db_path, "mount_point_gone", "mount_point_table");
    }
    MountTableReads::breaking = nullptr;
  }
  CountedMountTable(const CountedMountTable&) = delete;
  CountedMountTable& operator=(const CountedMountTable&) = delete;
  int Reads() const { return MountTableReads::reads.load(); }
};

// What a server change waits for is told from the one look at the mount
// state its gate took before the local side was looked at (the kept mount
// points, and the mount table, since the away volume's identity is kept):
// the event reads the mount table once, and kept mount points that can no
// longer be read after that look do not let the change through to the
// bare folder: a download or a remove around the volume waits for it.
TEST_F(AwayHold, AServerChangeWaitsByTheOneLookItsGateTook) {
  FileEventDB::MountVolume volume;
  volume.dev = 0xfe01;  // another device than the bare folder's
  volume.root = 1;
  volume.covered = 4242;
  volume.fstype = "tmpfs";  // kept whole: telling it moved reads the mount table
  volume.source = "tmpfs";
  ASSERT_EQ(0, rig_->eventDb().setMountVolume("/up/m", volume));
  rig_->server().Put("/up/m/new.txt", "new on the server", 1600000100);
  rig_->server().Put("/up/m/sub/b.txt", "another on the server", 1600000100);
  struct Case {
    Event ev;
    bool unreadable_after_the_look;
    std::vector<std::string> held;  // all held so far, sorted
  };
  const Case cases[] = {
      {ServerChange("/up/m/new.txt"), false, {"/up/m/new.txt"}},
      {ServerChange("/up/m/sub/b.txt"), true, {"/up/m/new.txt", "/up/m/sub/b.txt"}},
      {rig_->serverEvent(Event::EV_REMOVE, "/up", rig_->server().Head() + 1, true),
       true,
       {"/up", "/up/m/new.txt", "/up/m/sub/b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ev.m_path.c_str_utf8());
    std::vector<ustring> kept;
    ASSERT_EQ(0, rig_->eventDb().getMountPoints(kept));  // as the look leaves it: read and in memory
    ErrorCode rc = ERR_OK;
    int reads = 0;
    {
      const CountedMountTable table(c.unreadable_after_the_look ? &rig_->eventDb() : nullptr, rig_->eventDbPath());
      ScriptedWorker& w = rig_->holding(c.ev);
      rc = w.RealOperation(c.ev.m_type == Event::EV_REMOVE ? ScriptedWorker::kRemoveLocal : ScriptedWorker::kDownload);
      reads = table.Reads();
    }
    EXPECT_EQ(ERR_OK, rc) << rig_->log();
    EXPECT_EQ(1, reads) << "the mount state was not looked at once";
    EXPECT_EQ(c.held, Held()) << rig_->log();
    ExpectVolumeUntouched();
    EXPECT_NE(0, access(rig_->local("/up/m/sub").c_str(), F_OK));
    EXPECT_EQ(0, access(rig_->local("/up/x.txt").c_str(), F_OK));
    (void)testsupport::TakeQueued(*EventManager::getInstance());  // the remove's expansion, not carried out here
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AwayHold, ::testing::ValuesIn(kHoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// An object written into the bare folder under the name of one of the
// volume's records (hidden while the volume is away) is not that record's
// object: it never goes up over the volume's object, and no remove of that
// object goes first for one of the other kind. It is set aside under a
// conflict name, from where it goes up as new; the volume's record keeps
// its name, ids and side.
struct BareCase {
  const char* name;
  bool folder;  // a folder where the volume's record is a file
};

void PrintTo(const BareCase& c, std::ostream* os) { *os << c.name; }

class BareBesideVolume : public DownloadTest, public ::testing::WithParamInterface<BareCase> {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    RecordedDir("/up", 5);
    RecordedDir("/up/m", 5);
    Recorded("/up/m/a.txt", "on the volume", 5);
    ASSERT_EQ(0, rig_->eventDb().addMountPoint("/up/m"));
  }
};

TEST_P(BareBesideVolume, AnObjectAtAHiddenRecordsNameIsSetAsideNotSentOverIt) {
  const BareCase& c = GetParam();
  const std::string at = rig_->local("/up/m/a.txt");
  // The volume went away with its file; the user writes in the bare folder.
  ASSERT_EQ(0, unlink(at.c_str()));
  if (c.folder) {
    ASSERT_EQ(0, mkdir(at.c_str(), 0700));
  } else {
    Spill(at, "written in the bare folder");
  }
  rig_->push(rig_->localEvent(Event::EV_CREATE, "/up/m/a.txt", c.folder));
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  rig_->stopWorkers();

  EXPECT_EQ(0u, Count("upload") + Count("resume_upload")) << "sent over the volume's object";
  EXPECT_EQ(0u, Count("remove")) << "the volume's object removed";
  EXPECT_NE(0, access(at.c_str(), F_OK)) << "left at the volume's name";
  const std::string aside = ConflictSibling("/up/m/a.txt");
  ASSERT_NE("", aside) << Leftovers(rig_->local());
  if (!c.folder) {
    EXPECT_EQ("written in the bare folder", Slurp(rig_->local(aside)));
  }
  const DBFileInfo kept = Record("/up/m/a.txt");
  EXPECT_EQ(5u, kept.syncID);
  EXPECT_EQ(0, kept.fileType);
  FileEventDB::Side side = FileEventDB::Side::kBare;
  ASSERT_EQ(0, rig_->eventDb().getSide("/up/m/a.txt", side));
  EXPECT_EQ(FileEventDB::Side::kVolume, side);
}

INSTANTIATE_TEST_SUITE_P(Cases, BareBesideVolume,
                         ::testing::Values(BareCase{"File", false}, BareCase{"FolderOverAFile", true}),
                         [](const ::testing::TestParamInfo<BareCase>& info) { return std::string(info.param.name); });

// The mount state of the path changes between the upload's read of the
// object and its send (here the folder becomes a kept mount point that is
// away: the object read may be the bare folder's or not): nothing is sent
// and the event is given back; judged again, the object goes up as the
// bare folder's.
TEST_F(DownloadTest, AnUploadReadWhileTheMountStateChangedIsGivenBack) {
  RecordedDir("/up", 5);
  RecordedDir("/up/m", 5);
  Spill(rig_->local("/up/m/new.txt"), "new in the folder");
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_CREATE, "/up/m/new.txt"));
  int hashed = 0;
  w.SetOnUploadHashed([&](ScriptedWorker&) {
    if (++hashed == 1) {
      ASSERT_EQ(0, rig_->eventDb().addMountPoint("/up/m"));
    }
  });
  EXPECT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kUpload)) << rig_->log();
  EXPECT_TRUE(rig_->logged("changed while it was read")) << rig_->log();
  EXPECT_EQ(0u, Count("upload") + Count("resume_upload")) << "sent";
  EXPECT_EQ(0u, Record("/up/m/new.txt").syncID);

  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kUpload)) << rig_->log();
  EXPECT_EQ(2, hashed) << rig_->log();
  EXPECT_NE(0u, Record("/up/m/new.txt").syncID);
  FileEventDB::Side side = FileEventDB::Side::kVolume;
  ASSERT_EQ(0, rig_->eventDb().getSide("/up/m/new.txt", side));
  EXPECT_EQ(FileEventDB::Side::kBare, side);
}

// A file of a new folder of the bare folder, recorded before the folder
// (the rescan decides a folder's contents first): the folder record its
// write makes is the bare folder's too, not the volume's, so the folder is
// not set aside as hidden when its own event comes.
TEST_F(AwayHold, AFolderMadeWithABareFilesRecordIsTheBareFolders) {
  ASSERT_EQ(0, mkdir(rig_->local("/up/m/new").c_str(), 0700));
  Spill(rig_->local("/up/m/new/f.txt"), "in a new folder of the bare folder");
  rig_->push(rig_->localEvent(Event::EV_CREATE, "/up/m/new/f.txt"));
  RunQueue(false);
  ASSERT_NE(0u, Record("/up/m/new/f.txt").syncID) << rig_->log();
  ASSERT_EQ(1, Record("/up/m/new").fileType) << "no folder record made";
  for (const char* path : {"/up/m/new/f.txt", "/up/m/new"}) {
    FileEventDB::Side side = FileEventDB::Side::kVolume;
    ASSERT_EQ(0, rig_->eventDb().getSide(path, side));
    EXPECT_EQ(FileEventDB::Side::kBare, side) << path;
  }
  rig_->push(rig_->localEvent(Event::EV_CREATE, "/up/m/new", true));
  RunQueue(false);
  EXPECT_EQ(0, access(rig_->local("/up/m/new/f.txt").c_str(), F_OK)) << "the new folder was set aside";
  EXPECT_EQ("", ConflictSibling("/up/m/new"));
  // The volume's own folder keeps its mark.
  FileEventDB::Side side = FileEventDB::Side::kBare;
  ASSERT_EQ(0, rig_->eventDb().getSide("/up/m", side));
  EXPECT_EQ(FileEventDB::Side::kVolume, side);
}

// The same for a download: the folder becomes a kept mount point that is
// away while the body comes down. Nothing is placed and the event is given
// back; judged again, it waits for the volume.
TEST_F(DownloadTest, ADownloadWhoseMountStateChangedWhileItsBodyCameIsGivenBack) {
  RecordedDir("/up", 5);
  RecordedDir("/up/m", 5);
  rig_->server().Put("/up/m/new.txt", "new on the server", 1600000100);
  ScriptedWorker& w = rig_->holding(ServerChange("/up/m/new.txt"));
  int bodies = 0;
  w.SetOnBodyReceived([&](ScriptedWorker&) {
    if (++bodies == 1) {
      ASSERT_EQ(0, rig_->eventDb().addMountPoint("/up/m"));
    }
  });
  EXPECT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kDownload)) << rig_->log();
  EXPECT_TRUE(rig_->logged("changed while it was read")) << rig_->log();
  EXPECT_NE(0, access(rig_->local("/up/m/new.txt").c_str(), F_OK)) << "placed in the bare folder";
  EXPECT_EQ(0u, Record("/up/m/new.txt").syncID);

  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kDownload)) << rig_->log();
  EXPECT_EQ(1, bodies) << "fetched again";
  EXPECT_NE(0, access(rig_->local("/up/m/new.txt").c_str(), F_OK));
  std::vector<FileEventDB::HeldChange> held;
  ASSERT_EQ(0, rig_->eventDb().getHeldServerChanges("/up/m", held));
  ASSERT_EQ(1u, held.size());
  EXPECT_EQ(ustring("/up/m/new.txt"), held[0].event.m_path);
  EXPECT_EQ(FileEventDB::Side::kVolume, held[0].waits_for);
}

}  // namespace
}  // namespace downloadtest
