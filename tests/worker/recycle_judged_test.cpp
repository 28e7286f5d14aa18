// A server delete of an object judged unchanged moves only that object into
// the recycle folder. Whatever took the path after the judgement (the
// server's new object of the other kind, downloaded by another worker with
// its records; another file; a save; nothing) stays where it is, with its
// records, and nothing enters the recycle folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "download_fixture.h"

namespace downloadtest {
namespace {

enum class Meanwhile { kNothing, kOtherKind, kAnotherOfItsKind, kWrittenInPlace, kGone };

struct Case {
  const char* name;
  bool folder;  // the removed object's kind
  Meanwhile meanwhile;
  bool recycled;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"FileUnchanged", false, Meanwhile::kNothing, true},
    {"FileReplacedByFolder", false, Meanwhile::kOtherKind, false},
    {"FileReplacedByFile", false, Meanwhile::kAnotherOfItsKind, false},
    {"FileWrittenInPlace", false, Meanwhile::kWrittenInPlace, false},
    {"FileGone", false, Meanwhile::kGone, false},
    {"FolderUnchanged", true, Meanwhile::kNothing, true},
    {"FolderReplacedByFile", true, Meanwhile::kOtherKind, false},
    {"FolderReplacedByFolder", true, Meanwhile::kAnotherOfItsKind, false},
    {"FolderGone", true, Meanwhile::kGone, false},
};

class RecycleJudged : public DownloadTest, public ::testing::WithParamInterface<Case> {
 protected:
  TreeSnapshot UserTree() {
    TreeSnapshot::Options o;
    o.skip_working_folder = true;
    return TreeSnapshot::Take(rig_->local(), o);
  }
  std::string RecycleRows() {
    const auto rows = testsupport::RunSqlite3(
        {"-readonly", rig_->eventDbPath(), "SELECT path, fileSize FROM recycle_bin_table ORDER BY path;"});
    EXPECT_EQ(0, rows.exit_code) << rows.err;
    return rows.out;
  }
  // Puts the case's change at "/x"; each new object is made beside and
  // renamed in, so it cannot reuse the old one's inode number. A new object
  // of the other kind comes with the records its download writes.
  void Replace(const Case& c) {
    const std::string full = rig_->local("/x");
    std::error_code ec;
    switch (c.meanwhile) {
      case Meanwhile::kNothing:
        return;
      case Meanwhile::kOtherKind:
        if (c.folder) {
          Spill(rig_->local("/beside"), "the server's new file");
          std::filesystem::remove_all(full, ec);
          ASSERT_EQ(0, rename(rig_->local("/beside").c_str(), full.c_str()));
          Recorded("/x", "the server's new file", 12);
        } else {
          ASSERT_EQ(0, unlink(full.c_str()));
          RecordedDir("/x", 12);
          Recorded("/x/in.txt", "another client's file", 13);
        }
        return;
      case Meanwhile::kAnotherOfItsKind:
        if (c.folder) {
          ASSERT_EQ(0, mkdir(rig_->local("/beside").c_str(), 0700));
          Spill(rig_->local("/beside/new.txt"), "made anew");
        } else {
          Spill(rig_->local("/beside"), "another file");
        }
        std::filesystem::remove_all(full, ec);
        ASSERT_EQ(0, rename(rig_->local("/beside").c_str(), full.c_str()));
        return;
      case Meanwhile::kWrittenInPlace:
        std::ofstream(full, std::ios::app) << " and saved again";
        return;
      case Meanwhile::kGone:
        std::filesystem::remove_all(full, ec);
        return;
    }
  }
};

TEST_P(RecycleJudged, OnlyTheObjectJudgedIsRecycled) {
  const Case& c = GetParam();
  if (c.folder) {
    RecordedDir("/x", 5);
    Recorded("/x/in.txt", "inside", 5);
  } else {
    Recorded("/x", "as recorded", 5);
  }
  ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_REMOVE, "/x", 9, c.folder));
  TreeSnapshot replaced;
  DBFileInfo record_replaced;
  int hooks = 0;
  w.SetOnBeforeRecycleMove([&](ScriptedWorker&) {
    ++hooks;
    Replace(c);
    replaced = UserTree();
    record_replaced = Record("/x");
  });
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRemoveLocal));
  ASSERT_EQ(1, hooks) << "the recycle move was reached once\n" << rig_->log();
  if (c.recycled) {
    EXPECT_FALSE(IsFileExist(rig_->local("/x").c_str(), false));
    EXPECT_NE("", RecycleRows());
    EXPECT_EQ(0u, Record("/x").syncID);
    EXPECT_EQ(Worker::NOTIFY_SERVER_REMOVE, w.report().notify_event_type);
    return;
  }
  // What stands at the path is left as it was put there, with its records.
  const TreeSnapshot after = UserTree();
  EXPECT_TRUE(after == replaced) << after.Diff(replaced);
  EXPECT_EQ("", RecycleRows());
  EXPECT_EQ("", Leftovers(Working() + "/#ZarqRecycle"));
  const DBFileInfo record = Record("/x");
  EXPECT_EQ(record_replaced.syncID, record.syncID);
  EXPECT_EQ(record_replaced.fileType, record.fileType);
  if (c.meanwhile == Meanwhile::kOtherKind && !c.folder) {
    EXPECT_EQ(13u, Record("/x/in.txt").syncID);
  }
  EXPECT_NE(Worker::NOTIFY_SERVER_REMOVE, w.report().notify_event_type);
}

INSTANTIATE_TEST_SUITE_P(Table, RecycleJudged, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace downloadtest
