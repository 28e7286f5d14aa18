// ResolveEventContext: each row an event and a session set up on real
// folders, the real registry and connections, and the verdict it must get,
// with the line that says why; a run also fills the context.
#include "worker/event_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/connection_manager.h"
#include "session/file_event_db.h"
#include "session/session_path.h"
#include "support/temp_dir.h"
#include "support/worker_rig.h"

namespace {

using testsupport::WorkerRig;

// How the session differs from the rig's default one (recursive, writable,
// running, its folder present).
enum class Setup {
  kNone,
  kReadOnly,
  kNonRecursive,
  kPaused,
  kSessionGone,     // the event names a session the registry does not hold
  kConnectionGone,  // the session names a connection that is not there
  kRootMissing,     // the session folder was moved away
  kRootIsFile,      // a file stands where the session folder was
  kRootIsLink,      // the session folder is a link to a folder
};

struct ContextCase {
  const char* name;
  Setup setup;
  bool server;
  const char* path;
  bool dir;
  uint32_t extra_mode;
  ContextVerdict verdict;
  // A fragment of the line logged for the verdict ("" for none checked).
  const char* logged;
};

constexpr uint32_t kSubdirRescan = Event::F_LOCAL_SUBDIR_RESCAN;

const ContextCase kCases[] = {
    {"LocalFileRuns", Setup::kNone, false, "/d/f.txt", false, 0, ContextVerdict::kRun, "current event:"},
    {"ServerFileRuns", Setup::kNone, true, "/d/f.txt", false, 0, ContextVerdict::kRun, "current event:"},
    {"RecordedFileRunsWithItsRecord", Setup::kNone, false, "/rec.txt", false, 0, ContextVerdict::kRun, ""},
    {"SessionGoneFinishes", Setup::kSessionGone, false, "/f.txt", false, 0, ContextVerdict::kFinish,
     "registry entry (with session 8) is removed"},
    {"ConnectionGoneFinishes", Setup::kConnectionGone, false, "/f.txt", false, 0, ContextVerdict::kFinish,
     "connection (with connection id 99) is removed"},
    {"DotDotPathFinishes", Setup::kNone, false, "/d/../f.txt", false, 0, ContextVerdict::kFinish,
     "unusable path '/d/../f.txt', drop event"},
    {"RelativePathFinishes", Setup::kNone, true, "f.txt", false, 0, ContextVerdict::kFinish,
     "unusable path 'f.txt', drop event"},
    {"RootAsAFileFinishes", Setup::kNone, true, "/", false, 0, ContextVerdict::kFinish,
     "unusable path '/', drop event"},
    // An unsafe path is dropped before the session folder is looked at.
    {"UnsafePathWithRootMissingFinishes", Setup::kRootMissing, false, "/../x", false, 0, ContextVerdict::kFinish,
     "unusable path '/../x', drop event"},
    {"RootMissingGivesBack", Setup::kRootMissing, true, "/f.txt", false, 0, ContextVerdict::kGiveBack,
     "is missing, event given back"},
    {"RootMissingGivesBackARescan", Setup::kRootMissing, false, "/d", true, kSubdirRescan,
     ContextVerdict::kGiveBack, "is missing, event given back"},
    {"RootIsAFileGivesBack", Setup::kRootIsFile, false, "/f.txt", false, 0, ContextVerdict::kGiveBack,
     "is missing, event given back"},
    {"RootIsALinkToAFolderRuns", Setup::kRootIsLink, false, "/f.txt", false, 0, ContextVerdict::kRun, ""},
    {"LinkInThePathFinishes", Setup::kNone, true, "/ln/f.txt", false, 0, ContextVerdict::kFinish,
     "unusable path '/ln/f.txt', drop event"},
    {"LinkAsLastComponentRuns", Setup::kNone, false, "/ln", false, 0, ContextVerdict::kRun, ""},
    {"FileInThePathFinishes", Setup::kNone, false, "/file/x", false, 0, ContextVerdict::kFinish,
     "unusable path '/file/x', drop event"},
    {"MissingFoldersInThePathRun", Setup::kNone, true, "/gone/b/c", false, 0, ContextVerdict::kRun, ""},
    {"ReadOnlyLocalFinishes", Setup::kReadOnly, false, "/f.txt", false, 0, ContextVerdict::kFinish,
     "registry entry (with session id 7) is read-only, ignore event"},
    {"ReadOnlyServerRuns", Setup::kReadOnly, true, "/f.txt", false, 0, ContextVerdict::kRun, ""},
    {"ReadOnlyLocalRescanRuns", Setup::kReadOnly, false, "/d", true, kSubdirRescan, ContextVerdict::kRun, ""},
    {"RootFolderEventFinishes", Setup::kNone, true, "/", true, 0, ContextVerdict::kFinish,
     "Ignore root folder event: sess_id = '7'"},
    {"RootFolderExpandRuns", Setup::kNone, false, "/", true, Event::F_EXPAND, ContextVerdict::kRun, ""},
    {"PausedGivesBack", Setup::kPaused, true, "/f.txt", false, 0, ContextVerdict::kGiveBack,
     "session 7 is paused, process this event"},
    {"PausedExpandRuns", Setup::kPaused, false, "/d", true, Event::F_EXPAND, ContextVerdict::kRun, ""},
    {"PausedRescanRuns", Setup::kPaused, false, "/d", true, Event::F_EXPAND | Event::F_RESCAN, ContextVerdict::kRun,
     ""},
    {"NonRecursiveTopFileRuns", Setup::kNonRecursive, false, "/f.txt", false, 0, ContextVerdict::kRun, ""},
    {"NonRecursiveDeepFileFinishes", Setup::kNonRecursive, true, "/d/f.txt", false, 0, ContextVerdict::kFinish,
     "filter out recursive events (/d/f.txt, file)"},
    {"NonRecursiveFolderFinishes", Setup::kNonRecursive, false, "/d", true, 0, ContextVerdict::kFinish,
     "filter out recursive events (/d, dir)"},
    {"NonRecursiveRootExpandRuns", Setup::kNonRecursive, false, "/", true, Event::F_EXPAND, ContextVerdict::kRun,
     ""},
};

class EventContextTable : public testsupport::TempDirTest, public ::testing::WithParamInterface<ContextCase> {
 protected:
  std::unique_ptr<WorkerRig> rig_;
};

TEST_P(EventContextTable, Verdict) {
  const ContextCase& c = GetParam();
  WorkerRig::Options options;
  options.read_only = c.setup == Setup::kReadOnly;
  options.recursive = c.setup != Setup::kNonRecursive;
  options.pause = c.setup == Setup::kPaused;
  rig_ = std::make_unique<WorkerRig>(Path(), options);
  const std::string local = rig_->local();
  ASSERT_EQ(0, mkdir(rig_->local("/d").c_str(), 0700));
  ASSERT_EQ(0, mkdir((Path() + "/outside").c_str(), 0700));
  ASSERT_EQ(0, symlink((Path() + "/outside").c_str(), rig_->local("/ln").c_str()));
  FILE* file = fopen(rig_->local("/file").c_str(), "w");
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(0, fclose(file));
  DBFileInfo row;
  row.isExist = 1;
  row.path = "/rec.txt";
  row.syncID = 42;
  row.fileSize = 5;
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(row));

  Registry::Entry entry = rig_->entry();
  switch (c.setup) {
    case Setup::kConnectionGone:
      entry.conn_id = 99;
      rig_->setEntry(entry);
      break;
    case Setup::kRootMissing:
      ASSERT_EQ(0, rename(local.c_str(), (local + ".away").c_str()));
      break;
    case Setup::kRootIsFile:
      ASSERT_EQ(0, rename(local.c_str(), (local + ".away").c_str()));
      file = fopen(local.c_str(), "w");
      ASSERT_NE(nullptr, file);
      ASSERT_EQ(0, fclose(file));
      break;
    case Setup::kRootIsLink:
      ASSERT_EQ(0, rename(local.c_str(), (local + ".real").c_str()));
      ASSERT_EQ(0, symlink((local + ".real").c_str(), local.c_str()));
      break;
    default:
      break;
  }

  Event ev = c.server ? rig_->serverEvent(Event::EV_MODIFY, c.path, 12, c.dir)
                      : rig_->localEvent(Event::EV_MODIFY, c.path, c.dir);
  ev.m_mode |= c.extra_mode;
  if (c.setup == Setup::kSessionGone) ev.m_sess_id = 8;
  EventContext context;
  context.current_event = ev;
  EXPECT_EQ(c.verdict, ResolveEventContext(context, Registry::getInstance(), *ConnectionManager::getInstance(), 5));
  if (*c.logged != '\0') {
    EXPECT_TRUE(rig_->logged(c.logged)) << rig_->log();
  }
  // The event in hand is never altered, whatever the verdict.
  EXPECT_EQ(ustring(c.path), context.current_event.m_path);
  EXPECT_EQ(ev.m_mode, context.current_event.m_mode);
  if (c.verdict != ContextVerdict::kRun) return;

  EXPECT_EQ(entry.sess_id, context.root_entry.sess_id);
  EXPECT_EQ(entry.conn_id, context.connection.getConnectionInfo().conn_id);
  EXPECT_EQ(std::string(c.path) == "/" ? local : local + c.path, context.full_path.c_str_utf8());
  EXPECT_EQ(local + "/" + kWorkingDirName, context.working_directory.c_str_utf8());
  EXPECT_EQ(std::string(entry.config_path.c_str_utf8()) + "/db/sign", context.sign_directory.c_str_utf8());
  DBFileInfo record;
  EXPECT_EQ(0, context.GetDatabaseInfo(record));
  if (std::string(c.path) == "/rec.txt") {
    EXPECT_EQ(42u, record.syncID);
    EXPECT_EQ(5u, record.fileSize);
  } else {
    // The path's own row (the rig records the session folder), or none.
    DBFileInfo row_of_path;
    if (rig_->eventDb().getEventInfo(c.path, row_of_path) != 1) row_of_path.Clear();
    EXPECT_EQ(row_of_path.isExist, record.isExist);
    EXPECT_EQ(row_of_path.syncID, record.syncID);
    EXPECT_EQ(row_of_path.path, record.path);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EventContextTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ContextCase>& info) { return info.param.name; });

class EventContextFiles : public testsupport::TempDirTest {};

// Two events resolved into one context in turn: the second, whose path has
// no row, does not keep the first one's record.
TEST_F(EventContextFiles, ResolveClearsTheRecordOfThePreviousEvent) {
  WorkerRig rig(Path());
  DBFileInfo row;
  row.isExist = 1;
  row.path = "/rec.txt";
  row.syncID = 42;
  ASSERT_EQ(0, rig.eventDb().setEventInfo(row));
  EventContext context;
  context.current_event = rig.localEvent(Event::EV_MODIFY, "/rec.txt");
  ASSERT_EQ(ContextVerdict::kRun,
            ResolveEventContext(context, Registry::getInstance(), *ConnectionManager::getInstance(), 5));
  DBFileInfo record;
  ASSERT_EQ(0, context.GetDatabaseInfo(record));
  ASSERT_EQ(42u, record.syncID);
  context.current_event = rig.localEvent(Event::EV_MODIFY, "/other.txt");
  ASSERT_EQ(ContextVerdict::kRun,
            ResolveEventContext(context, Registry::getInstance(), *ConnectionManager::getInstance(), 5));
  ASSERT_EQ(0, context.GetDatabaseInfo(record));
  EXPECT_EQ(0u, record.syncID);
  EXPECT_EQ(0, record.isExist);
}

// GetFilesystemInfo: the exact-case stat of full_path, its time rounded
// down to even seconds on an MS-DOS session only; nothing there (here: the
// name in another case) is 0 with isExist false.
TEST_F(EventContextFiles, FilesystemInfoEvenSecondsOnlyOnMsDos) {
  const std::string path = Path() + "/f.txt";
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(0, fclose(file));
  const struct timeval odd[2] = {{1000001, 0}, {1000001, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), odd));
  EventContext context;
  context.full_path = path.c_str();
  FILE_INFO info;
  ASSERT_EQ(0, context.GetFilesystemInfo(info));
  EXPECT_EQ(1000001u, info.mtime);
  context.root_entry.isMSDOS = true;
  ASSERT_EQ(0, context.GetFilesystemInfo(info));
  EXPECT_EQ(1000000u, info.mtime);
  context.full_path = (Path() + "/F.txt").c_str();  // another case: not the file
  FILE_INFO other;
  EXPECT_EQ(0, context.GetFilesystemInfo(other));
  EXPECT_FALSE(other.isExist);
}

}  // namespace
