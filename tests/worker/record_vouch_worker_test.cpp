// The records' marks at work in the worker's checks: a file edited within
// the second its record was taken in (same size, same time) is found by
// every road that judges it (a server delete of the file or of its folder,
// the rescan, the expansion), a record that vouches spares the read, a
// download whose time is ahead of this machine's clock is not read again,
// and a content check broken off decides nothing: the event goes back.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "download_fixture.h"
#include "session/event_manager.h"
#include "support/queued_events.h"

namespace downloadtest {
namespace {

using How = RecordTaken::How;

constexpr uint32_t kT = 1600000000;  // the recorded files' time
constexpr char kRecorded[] = "as recorded";
constexpr char kEdited[] = "as REcorded";  // the same size
constexpr char kReadLine[] = "is read: size and time do not vouch for it";

class VouchTest : public DownloadTest {
 protected:
  // `rel` holding kRecorded, recorded at time kT with the mark `taken`.
  void Marked(const std::string& rel, RecordTaken taken) {
    Recorded(rel, kRecorded, 5, kT);
    DBFileInfo rec = Record(rel);
    rec.taken = taken;
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
    ASSERT_EQ(taken, Record(rel).taken);
  }
  // An edit that leaves the file's size and time as recorded.
  void EditWithinItsSecond(const std::string& rel) {
    Spill(rig_->local(rel), kEdited);
    ASSERT_EQ(0, FSUTime(rig_->local(rel).c_str(), kT, kT));
  }
  std::string RecycleRows() {
    const auto rows = testsupport::RunSqlite3(
        {"-readonly", rig_->eventDbPath(), "SELECT path, fileSize FROM recycle_bin_table ORDER BY path;"});
    EXPECT_EQ(0, rows.exit_code) << rows.err;
    return rows.out;
  }
  // Whether a file outside the working folder holds `bytes`.
  bool UserTreeHolds(const std::string& bytes) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(rig_->local())) {
      if (e.path().string().find("/.ZarqelonWorkingDirectory") != std::string::npos) continue;
      if (e.is_regular_file() && Slurp(e.path().string()) == bytes) return true;
    }
    return false;
  }
  size_t Reads() { return rig_->countLogged(kReadLine); }
};

// ---- A server delete ----

struct DeleteCase {
  const char* name;
  bool folder;  // the server removes the folder /d, else the file /d/f.txt
  RecordTaken taken;
  bool edited;    // edited within its recorded second
  bool recycled;  // else kept (under a conflict name), nothing recycled
  bool read;      // its content was read to decide
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

const DeleteCase kDeleteCases[] = {
    {"FileEditedInItsSecond", false, {How::kRead, kT}, true, false, true},
    {"FileAsRecordedReadInItsSecond", false, {How::kRead, kT}, false, true, true},
    {"FileReadLater", false, {How::kRead, kT + 1}, false, true, false},
    {"FolderEditedInItsSecond", true, {How::kRead, kT}, true, false, true},
    {"FolderAsRecordedReadInItsSecond", true, {How::kRead, kT}, false, true, true},
    {"FolderReadLater", true, {How::kRead, kT + 1}, false, true, false},
    {"FolderPlacedAheadOfTheClock", true, {How::kPlaced, kT - 3600}, false, true, false},
    {"FolderPlacedInItsSecondThenEdited", true, {How::kPlaced, kT}, true, false, true},
};

class VouchDelete : public VouchTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(VouchDelete, AnEditInTheRecordsSecondIsKept) {
  const DeleteCase& c = GetParam();
  RecordedDir("/d", 5);
  ASSERT_NO_FATAL_FAILURE(Marked("/d/f.txt", c.taken));
  if (c.edited) {
    ASSERT_NO_FATAL_FAILURE(EditWithinItsSecond("/d/f.txt"));
  }
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  const Event ev = c.folder ? rig_->serverEvent(Event::EV_REMOVE, "/d", 9, true)
                            : rig_->serverEvent(Event::EV_REMOVE, "/d/f.txt", 9);
  ScriptedWorker& w = rig_->holding(ev);
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveLocal)) << rig_->log();
  EXPECT_EQ(c.read, Reads() > 0) << rig_->log();
  const std::string target = rig_->local(c.folder ? "/d" : "/d/f.txt");
  if (c.recycled) {
    EXPECT_FALSE(IsFileExist(target.c_str(), false));
    EXPECT_NE("", RecycleRows());
  } else {
    EXPECT_EQ("", RecycleRows()) << rig_->log();
    EXPECT_TRUE(UserTreeHolds(kEdited)) << "the edit left the user's tree\n" << rig_->log();
  }
  ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()));
}

INSTANTIATE_TEST_SUITE_P(Table, VouchDelete, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

// ---- The rescan and the expansion ----

// The file edited within its record's second is uploaded by the rescan and
// not left out by the expansion; the one whose record vouches is passed
// over by both without a read.
TEST_F(VouchTest, RescanAndExpansionFindAnEditInTheRecordsSecond) {
  RecordedDir("/d", 5);
  ASSERT_NO_FATAL_FAILURE(Marked("/d/edited.txt", {How::kRead, kT}));
  ASSERT_NO_FATAL_FAILURE(EditWithinItsSecond("/d/edited.txt"));
  ASSERT_NO_FATAL_FAILURE(Marked("/d/vouched.txt", {How::kPlaced, kT + 60}));
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  // The rescan reads the file whose size and time do not vouch (and finds
  // the edit); the expansion leaves it to the upload. Neither reads the
  // one that vouches.
  struct {
    uint32_t bits;
    ScriptedWorker::Op op;
    size_t reads_after;
  } const scans[] = {{Event::F_EXPAND | Event::F_RESCAN, ScriptedWorker::kRescan, 1},
                     {Event::F_EXPAND, ScriptedWorker::kExpand, 1}};
  for (const auto& scan : scans) {
    SCOPED_TRACE(scan.bits);
    Event ev = rig_->localEvent(Event::EV_CREATE, "/d", true);
    ev.m_mode |= scan.bits;
    ScriptedWorker& w = rig_->holding(ev);
    EXPECT_EQ(ERR_OK, w.RealOperation(scan.op)) << rig_->log();
    const std::vector<std::string> pushed = testsupport::TakeQueued(*EventManager::getInstance());
    EXPECT_EQ(1, std::count(pushed.begin(), pushed.end(), "local modify /d/edited.txt")) << rig_->log();
    EXPECT_EQ(0, std::count(pushed.begin(), pushed.end(), "local modify /d/vouched.txt")) << rig_->log();
    EXPECT_EQ(scan.reads_after, Reads()) << rig_->log();
  }
  // The check of the upload the rescan queued reads the file and finds the
  // edit.
  ScriptedWorker& up = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/d/edited.txt"));
  FILE_INFO info;
  ASSERT_EQ(0, FSStat(rig_->local("/d/edited.txt").c_str(), info, true));
  EXPECT_EQ(LocalCheck::kModified, up.in_hand().Local().LocallyModified(info, Record("/d/edited.txt"), ""));
  EXPECT_EQ(2u, Reads());
}

// ---- A check that confirms the record marks it ----

// The ways a file found with its record's size and time is judged.
enum class Road { kCheck, kFolderCheck, kRescan };

struct ConfirmCase {
  const char* name;
  RecordTaken taken;                  // kUnknown: an older build's record, without a mark
  std::optional<uint32_t> signed_at;  // the signature file's time, when set
  bool edited;                        // edited within its recorded second
  bool first_reads;                   // the first check reads the file
  // The mark after the first check: "now" (a read that began then), "kept"
  // (as it was), or the signature's second.
  enum { kNow, kKept, kSigned } mark;
};

void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }

const ConfirmCase kConfirmCases[] = {
    {"ReadInItsSecond", {How::kRead, kT}, std::nullopt, false, true, ConfirmCase::kNow},
    {"OlderBuildSignedInItsSecond", {}, kT, false, true, ConfirmCase::kNow},
    {"OlderBuildSignedLater", {}, kT + 5, false, false, ConfirmCase::kSigned},
    {"EditedInItsSecond", {How::kRead, kT}, std::nullopt, true, true, ConfirmCase::kKept},
};

class VouchConfirm : public VouchTest, public ::testing::WithParamInterface<std::tuple<ConfirmCase, Road>> {
 protected:
  // One judgement of /d/f.txt on `road`: whether it was found as recorded.
  bool Judge(Road road) {
    switch (road) {
      case Road::kCheck: {
        ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/d/f.txt"));
        FILE_INFO info;
        EXPECT_EQ(0, FSStat(rig_->local("/d/f.txt").c_str(), info, true));
        return w.in_hand().Local().LocallyModified(info, Record("/d/f.txt"), "") == LocalCheck::kAsRecorded;
      }
      case Road::kFolderCheck: {
        ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/d", true));
        return w.in_hand().Local().LocalFolderChanged() == LocalCheck::kAsRecorded;
      }
      case Road::kRescan: {
        Event ev = rig_->localEvent(Event::EV_CREATE, "/d", true);
        ev.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
        ScriptedWorker& w = rig_->holding(ev);
        EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan)) << rig_->log();
        return testsupport::TakeQueued(*EventManager::getInstance()).empty();
      }
    }
    return false;
  }
};

// A check whose read confirms the record (or an older build's record whose
// signature vouches) marks it, so that the next check on any road reads
// nothing; an edit is found every time, and earns no mark.
TEST_P(VouchConfirm, TheNextCheckReadsNothing) {
  const auto& [c, road] = GetParam();
  RecordedDir("/d", 5);
  ASSERT_NO_FATAL_FAILURE(Marked("/d/f.txt", c.taken));
  if (c.signed_at) {
    const std::string sign = Record("/d/f.txt").signaturePath.c_str_utf8();
    ASSERT_EQ(0, FSUTime(sign.c_str(), *c.signed_at, *c.signed_at)) << sign;
  }
  if (c.edited) {
    ASSERT_NO_FATAL_FAILURE(EditWithinItsSecond("/d/f.txt"));
  }
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(!c.edited, Judge(road)) << rig_->log();
  const uint32_t after = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(c.first_reads ? 1u : 0u, Reads()) << rig_->log();
  const RecordTaken mark = Record("/d/f.txt").taken;
  switch (c.mark) {
    case ConfirmCase::kNow:
      EXPECT_EQ(How::kRead, mark.how);
      EXPECT_LE(before, mark.at);
      EXPECT_GE(after, mark.at);
      break;
    case ConfirmCase::kKept:
      EXPECT_EQ(c.taken, mark);
      break;
    case ConfirmCase::kSigned:
      EXPECT_EQ((RecordTaken{How::kRead, *c.signed_at}), mark);
      break;
  }
  // Judged again, on every road: the mark spares the read.
  for (Road again : {Road::kCheck, Road::kFolderCheck, Road::kRescan}) {
    const size_t reads = Reads();
    EXPECT_EQ(!c.edited, Judge(again)) << rig_->log();
    EXPECT_EQ(reads + (c.edited ? 1 : 0), Reads()) << static_cast<int>(again) << "\n" << rig_->log();
  }
}

std::string ConfirmName(const ::testing::TestParamInfo<VouchConfirm::ParamType>& info) {
  static const char* const kRoads[] = {"Check", "FolderCheck", "Rescan"};
  return std::string(std::get<0>(info.param).name) + "_" + kRoads[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Table, VouchConfirm,
                         ::testing::Combine(::testing::ValuesIn(kConfirmCases),
                                            ::testing::Values(Road::kCheck, Road::kFolderCheck, Road::kRescan)),
                         ConfirmName);

// The rescan judges each file from the records listing: no record is read
// per file, whatever its mark, and a second rescan reads no file.
class VouchListed : public VouchTest {
 protected:
  void Tune(WorkerRig::Options& options) override { options.log_levels += "event_db_debug=7\n"; }
  // Whole records of the files in /d read (FileEventDB::getEventInfo's
  // statement; the event's own record, /d, is read once per event).
  size_t RecordReads() { return rig_->countLogged("FROM event_table where path = '/d/"); }
};

TEST_F(VouchListed, TheRescanReadsNoRecordPerFile) {
  RecordedDir("/d", 5);
  ASSERT_NO_FATAL_FAILURE(Marked("/d/in_its_second.txt", {How::kRead, kT}));
  ASSERT_NO_FATAL_FAILURE(Marked("/d/older_build.txt", RecordTaken()));
  const std::string sign = Record("/d/older_build.txt").signaturePath.c_str_utf8();
  ASSERT_EQ(0, FSUTime(sign.c_str(), kT + 5, kT + 5));
  ASSERT_NO_FATAL_FAILURE(Marked("/d/vouched.txt", {How::kRead, kT + 1}));
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const size_t records = RecordReads();
    Event ev = rig_->localEvent(Event::EV_CREATE, "/d", true);
    ev.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
    ScriptedWorker& w = rig_->holding(ev);
    ASSERT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan)) << rig_->log();
    EXPECT_TRUE(testsupport::TakeQueued(*EventManager::getInstance()).empty());
    EXPECT_EQ(records, RecordReads()) << rig_->log();
    EXPECT_EQ(1u, Reads()) << "the second pass read a file\n" << rig_->log();
  }
  EXPECT_EQ((RecordTaken{How::kRead, kT + 5}), Record("/d/older_build.txt").taken);
}

// ---- A download whose time is ahead of the clock ----

TEST_F(VouchTest, ADownloadAheadOfTheClockIsNotReadAgain) {
  const uint32_t ahead = static_cast<uint32_t>(time(nullptr)) + 3600;
  rig_->server().Put("/ahead.txt", "from a clock an hour ahead", ahead);
  ASSERT_EQ(ERR_OK, Download(ServerChange("/ahead.txt"))) << rig_->log();
  ASSERT_EQ("from a clock an hour ahead", Slurp(rig_->local("/ahead.txt")));
  const DBFileInfo record = Record("/ahead.txt");
  ASSERT_EQ(ahead, record.fileModTime);
  EXPECT_EQ(How::kPlaced, record.taken.how);
  const size_t reads = Reads();
  // The checks that follow (a local modify, as the watcher reports the
  // placement's echo) find it unchanged unread, and send nothing.
  const uint64_t version = rig_->server().Get("/ahead.txt")->version;
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/ahead.txt"));
  FILE_INFO info;
  ASSERT_EQ(0, FSStat(rig_->local("/ahead.txt").c_str(), info, true));
  EXPECT_EQ(LocalCheck::kAsRecorded, w.in_hand().Local().LocallyModified(info, record, ""));
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kUpload)) << rig_->log();
  EXPECT_EQ(reads, Reads()) << rig_->log();
  EXPECT_EQ(version, rig_->server().Get("/ahead.txt")->version);
}

// ---- A content check broken off ----

struct BrokenOffCase {
  const char* name;
  ScriptedWorker::Op op;
  Event (*event)(testsupport::WorkerRig&);
};

void PrintTo(const BrokenOffCase& c, std::ostream* os) { *os << c.name; }

const BrokenOffCase kBrokenOffCases[] = {
    {"ServerFileDelete", ScriptedWorker::kRemoveLocal,
     [](WorkerRig& r) { return r.serverEvent(Event::EV_REMOVE, "/d/f.txt", 9); }},
    {"ServerFolderDelete", ScriptedWorker::kRemoveLocal,
     [](WorkerRig& r) { return r.serverEvent(Event::EV_REMOVE, "/d", 9, true); }},
    {"LocalModify", ScriptedWorker::kUpload, [](WorkerRig& r) { return r.localEvent(Event::EV_MODIFY, "/d/f.txt"); }},
    {"ServerEcho", ScriptedWorker::kDownload,
     [](WorkerRig& r) { return r.serverEvent(Event::EV_MODIFY, "/d/f.txt", 5); }},
};

class VouchBrokenOff : public VouchTest, public ::testing::WithParamInterface<BrokenOffCase> {};

// The abort word breaks off the read that must decide: nothing is done on
// that undecided answer (nothing set aside, recycled, sent or queued), and
// the event goes back (ERR_INT); judged again, it is carried out.
TEST_P(VouchBrokenOff, GivesTheEventBack) {
  const BrokenOffCase& c = GetParam();
  RecordedDir("/d", 5);
  ASSERT_NO_FATAL_FAILURE(Marked("/d/f.txt", {How::kRead, kT}));
  (void)testsupport::TakeQueued(*EventManager::getInstance());
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  const uint64_t server_head = rig_->server().Head();
  ScriptedWorker& w = rig_->holding(c.event(*rig_));
  (void)w.SetAbort(true);
  EXPECT_EQ(ERR_INT, w.RealOperation(c.op)) << rig_->log();
  EXPECT_TRUE(rig_->logged("event given back")) << rig_->log();
  EXPECT_TRUE(before == TreeSnapshot::Take(rig_->local()));
  EXPECT_EQ(5u, Record("/d/f.txt").syncID);
  EXPECT_EQ("", RecycleRows());
  EXPECT_EQ(server_head, rig_->server().Head());
  EXPECT_FALSE(w.report().upload_when_done);
  EXPECT_TRUE(testsupport::TakeQueued(*EventManager::getInstance()).empty());
  (void)w.SetAbort(false);
  EXPECT_NE(ERR_INT, w.RealOperation(c.op)) << rig_->log();
}

INSTANTIATE_TEST_SUITE_P(Table, VouchBrokenOff, ::testing::ValuesIn(kBrokenOffCases),
                         [](const ::testing::TestParamInfo<BrokenOffCase>& info) { return info.param.name; });

}  // namespace
}  // namespace downloadtest
