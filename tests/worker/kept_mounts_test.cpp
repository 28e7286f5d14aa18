// A folder found a mount point that was not kept, with records written
// before below it: the records the volume does not hold as recorded become
// the covered folder's, a folder's whole subtree with it; those the volume
// holds stay its own, and a kept mount point inside keeps its records. The
// judge of the records (here the one of a record's write) decides alone;
// one broken off keeps nothing. (The folder itself need not be mounted:
// whether it is one is the caller's part.)
#include "worker/kept_mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <memory>
#include <string>
#include <vector>

#include "session/file_event_db.h"
#include "support/temp_dir.h"
#include "support/worker_rig.h"

namespace {

using testsupport::WorkerRig;

class KeptMounts : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<WorkerRig>(Path());
    for (const char* p : {"/m", "/m/d", "/m/f", "/m/in", "/m/same-dir"}) Record(p, true, "");
    for (const char* p : {"/m/same", "/m/changed", "/m/gone", "/m/d/x", "/m/in/y"}) Record(p, false, "abc");
    ASSERT_EQ(0, rig_->eventDb().addMountPoint("/m/in"));
    // The volume: "same" and the folder "same-dir" as recorded, "changed"
    // longer, "f" a file where a folder is recorded; "gone" and "d" absent.
    for (const char* d : {"/m", "/m/same-dir", "/m/in"}) ASSERT_EQ(0, mkdir(rig_->local(d).c_str(), 0755)) << d;
    Put("/m/same", "abc");
    Put("/m/changed", "abcd");
    Put("/m/f", "a file");
  }
  void TearDown() override { rig_.reset(); }

  void Record(const char* path, bool is_dir, const std::string& content) {
    DBFileInfo r;
    r.path = path;
    r.fileType = is_dir ? 1 : 0;
    r.isExist = 1;
    r.syncID = r.maxSyncID = 1;
    r.fileSize = content.size();
    r.fileModTime = kTime;
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(r)) << path;
  }
  void Put(const char* rel, const std::string& content) {
    WriteFile("local" + std::string(rel), content);
    const utimbuf times{kTime, kTime};
    ASSERT_EQ(0, utime(rig_->local(rel).c_str(), &times)) << rel;
  }
  std::vector<std::string> Bare() {
    std::vector<ustring> marked;
    EXPECT_EQ(0, rig_->eventDb().listSide(FileEventDB::Side::kBare, marked));
    std::vector<std::string> out;
    for (const ustring& p : marked) out.push_back(p.c_str_utf8());
    return out;
  }
  std::vector<std::string> Kept() {
    std::vector<ustring> kept;
    EXPECT_EQ(0, rig_->eventDb().getMountPoints(kept));
    std::vector<std::string> out;
    for (const ustring& p : kept) out.push_back(p.c_str_utf8());
    return out;
  }

  static constexpr time_t kTime = 1700000000;
  std::unique_ptr<WorkerRig> rig_;
};

TEST_F(KeptMounts, KeepingAFolderOverRecordsMarksWhatTheVolumeDoesNotHold) {
  FileEventDB& db = rig_->eventDb();
  const ustring session = rig_->local().c_str();
  const std::vector<ustring> kept{"/m/in"};
  const kept_mounts::CoveredJudge judge = [&](const ustring& p, bool dir) {
    return kept_mounts::SameKindSizeAndTime(db, session, p, dir);
  };
  ASSERT_EQ(1, kept_mounts::KeepOver(db, session, "/m", kept, judge));
  EXPECT_EQ((std::vector<std::string>{"/m/changed", "/m/d", "/m/d/x", "/m/f", "/m/gone"}), Bare());
  EXPECT_EQ((std::vector<std::string>{"/m", "/m/in"}), Kept());
  // Kept meanwhile (by another worker's write): nothing is marked again.
  const kept_mounts::CoveredJudge all = [](const ustring&, bool) { return LocalCheck::kModified; };
  EXPECT_EQ(0, kept_mounts::KeepOver(db, session, "/m", {"/m/in"}, all));
  EXPECT_EQ((std::vector<std::string>{"/m/changed", "/m/d", "/m/d/x", "/m/f", "/m/gone"}), Bare());
}

TEST_F(KeptMounts, AJudgeBrokenOffKeepsNothing) {
  FileEventDB& db = rig_->eventDb();
  const kept_mounts::CoveredJudge broken = [](const ustring& p, bool) {
    return p == "/m/gone" ? LocalCheck::kUnknown : LocalCheck::kModified;
  };
  EXPECT_EQ(-2, kept_mounts::KeepOver(db, rig_->local().c_str(), "/m", {"/m/in"}, broken));
  EXPECT_EQ(std::vector<std::string>{}, Bare());
  EXPECT_EQ(std::vector<std::string>{"/m/in"}, Kept());
}

}  // namespace
