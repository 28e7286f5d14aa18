// Folder expansion and rescans: the comparison's decision table without a
// disk, and expands and rescans of real folders with the pushes read back
// from the event queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/black_list2.h"
#include "filter/file_status_db.h"
#include "filter/filter_db.h"
#include "server/connection_manager.h"
#include "session/event_generator.h"
#include "session/event_manager.h"
#include "session/registry.h"
#include "session/ui_ipc.h"
#include "session/ui_notifier.h"
#include "session/file_event_db.h"
#include "session/string_buffer.h"
#include "session/volume_identity.h"
#include "support/command.h"
#include "support/permission_overrides.h"
#include "support/queued_events.h"
#include "support/recording_task.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/worker_rig.h"
#include "worker/compare_file_list.h"

namespace {

using testsupport::ScriptedWorker;
using testsupport::WorkerRig;

// ---- The decision table ----

class RecordingSink : public CompareSink {
 public:
  bool Aborted() override { return abort_after >= 0 && steps++ >= abort_after; }
  void Upload(const ustring& p, bool d) override { out.push_back("up " + Name(p, d)); }
  void Remove(const ustring& p, bool d) override { out.push_back("rm " + Name(p, d)); }
  void Download(const ustring& p, bool d) override { out.push_back("down " + Name(p, d)); }
  bool HeldBack(const ustring& p, bool /*d*/) override { return std::string(p.c_str_utf8()) == held; }
  LocalCheck Content(const ustring& p, const FileList::Attribute& /*record*/) override {
    const auto it = content.find(p.c_str_utf8());
    return it == content.end() ? LocalCheck::kAsRecorded : it->second;
  }

  static std::string Name(const ustring& p, bool d) { return std::string(p.c_str_utf8()) + (d ? "/" : ""); }
  std::vector<std::string> out;
  std::string held;
  std::map<std::string, LocalCheck> content;  // by path; as recorded when missing
  int abort_after = -1;
  int steps = 0;
};

// "d /a" a folder, "f /a/x 5 10" a file with time 5 and size 10; "+" in a
// path stands for a blank.
void Fill(FileList& list, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    char kind = 0;
    char path[256];
    unsigned mtime = 0;
    unsigned long long size = 0;
    ASSERT_GE(sscanf(e.c_str(), "%c %255s %u %llu", &kind, path, &mtime, &size), 2) << e;
    std::replace(path, path + strlen(path), '+', ' ');
    if (kind == 'd') {
      ASSERT_GE(list.AddDirectory(path, mtime, ustring()), 0) << e;
    } else {
      ASSERT_EQ(0, list.AddFile(path, mtime, size, ustring())) << e;
    }
  }
}

struct Case {
  const char* name;
  std::vector<std::string> disk;
  std::vector<std::string> records;
  std::vector<std::string> plain;   // without merge, sorted
  std::vector<std::string> merged;  // with merge, sorted
};

TEST(CompareFileList, Table) {
  const Case cases[] = {
      {"only on disk", {"f /n 1 1"}, {}, {"up /n"}, {"up /n"}},
      {"only in the records", {}, {"f /gone 1 1", "d /gd"}, {"rm /gd/", "rm /gone"}, {"down /gd/", "down /gone"}},
      {"same file and folders", {"d /a", "f /a/x 5 10"}, {"d /a", "f /a/x 5 10"}, {}, {}},
      {"time differs", {"f /t 6 10"}, {"f /t 5 10"}, {"up /t"}, {"up /t"}},
      {"size differs", {"f /s 5 11"}, {"f /s 5 10"}, {"up /s"}, {"up /s"}},
      {"folder time differs", {"d /d 9"}, {"d /d 1"}, {}, {}},
      {"file on disk, folder recorded", {"f /k 1 1"}, {"d /k"}, {"up /k"}, {"down /k/", "up /k"}},
      {"folder on disk, file recorded", {"d /k"}, {"f /k 1 1"}, {"up /k/"}, {"down /k", "up /k/"}},
      // Names that sort between a folder and its contents by bytes: "." and
      // "-" and " " come before "/". The walk puts them after the folder's
      // contents; nothing here differs.
      {"neighbours of a folder",
       {"d /a", "f /a/x 1 1", "f /a.txt 1 1", "f /a-b 1 1", "f /a+b 1 1"},
       {"d /a", "f /a/x 1 1", "f /a.txt 1 1", "f /a-b 1 1", "f /a+b 1 1"},
       {},
       {}},
      {"neighbours, one missing on disk",
       {"d /a", "f /a.txt 1 1"},
       {"d /a", "f /a/x 1 1", "f /a.txt 1 1"},
       {"rm /a/x"},
       {"down /a/x"}},
  };
  for (const Case& c : cases) {
    for (const bool merge : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (merge ? " (merge)" : ""));
      StringBuffer buf;
      FileList disk(buf);
      FileList records(buf);
      Fill(disk, c.disk);
      Fill(records, c.records);
      RecordingSink sink;
      EXPECT_EQ(0, CompareFileLists("/", disk, records, merge, {}, sink));
      std::sort(sink.out.begin(), sink.out.end());
      EXPECT_EQ(merge ? c.merged : c.plain, sink.out);
    }
  }
}

// The folder's path prefixes every push; a held-back path pushes nothing;
// an unlisted folder keeps everything below it out, and its own record too
// when it is not in the listing (too long a path to reach); an abort stops
// at the next step and keeps what was decided.
TEST(CompareFileList, PrefixHeldBackUnlistedAbort) {
  StringBuffer buf;
  FileList disk(buf);
  FileList records(buf);
  Fill(disk, {"f /new 1 1", "d /u"});
  Fill(records, {"f /held 1 1", "f /old 1 1", "d /u", "f /u/inside 1 1", "d /v", "f /v/in 1 1"});
  RecordingSink sink;
  sink.held = "/sub/held";
  EXPECT_EQ(0, CompareFileLists("/sub", disk, records, false, {"/u", "/v"}, sink));
  std::sort(sink.out.begin(), sink.out.end());
  EXPECT_EQ((std::vector<std::string>{"rm /sub/old", "up /sub/new"}), sink.out);

  RecordingSink stopping;
  stopping.abort_after = 1;
  EXPECT_EQ(-1, CompareFileLists("/", disk, records, false, {}, stopping));
  EXPECT_EQ(1u, stopping.out.size());
}

// ---- Folder by folder ----

// The node of the folder `rel` ("" the root, "/a/b") in `list`, or null.
const FileList::DirNode* FindFolder(const FileList& list, const std::string& rel) {
  const FileList::DirNode* node = list.root;
  std::istringstream parts(rel);
  std::string name;
  while (node != nullptr && std::getline(parts, name, '/')) {
    if (name.empty()) continue;
    auto it = node->dir.find(StringBuffer::String(name.c_str()));
    node = it == node->dir.end() ? nullptr : it->second;
  }
  return node;
}

// Hands out one folder of two whole listings at a time, as the rescan's
// source does, and keeps count of what it lists and holds.
class TreeSource : public FolderSource {
 public:
  TreeSource(const FileList& disk, const FileList& records) : disk_(disk), records_(records) {}

  int Enter(const ustring& rel, bool on_disk, bool recorded, FolderListing& out) override {
    const std::string r = rel.c_str_utf8();
    entered.push_back(r);
    max_open = std::max(max_open, ++open);
    if (on_disk) Copy(FindFolder(disk_, r), out.disk, r);
    if (recorded) Copy(FindFolder(records_, r), out.records, "");
    for (const std::string& k : kept_out) {
      if (k.rfind(r + "/", 0) == 0 && k.find('/', r.size() + 1) == std::string::npos) {
        out.kept_out.push_back(k.substr(r.size()).c_str());
      }
    }
    for (const std::string& h : hidden) {
      if (h.rfind(r + "/", 0) == 0 && h.find('/', r.size() + 1) == std::string::npos) {
        out.kept_out.push_back(h.substr(r.size()).c_str());
        out.hidden.push_back(h.substr(r.size()).c_str());
      }
    }
    out.unknown = unknown.count(r) != 0;
    return 0;
  }
  void Leave(const ustring& rel, bool /*on_disk*/) override {
    EXPECT_GT(open, 0) << rel.c_str_utf8();
    --open;
  }

  std::set<std::string> unknown;   // folders whose contents cannot be known
  std::set<std::string> kept_out;  // entries left off the disk listing
  std::set<std::string> hidden;    // entries whose record is hidden (both listings keep them)
  std::vector<std::string> entered;
  int open = 0;
  int max_open = 0;

 private:
  void Copy(const FileList::DirNode* node, FileList& out, const std::string& rel) const {
    if (node == nullptr) return;
    for (const FileList::FileNode& f : node->file) {
      if (kept_out.count(rel + "/" + f.name.c_str()) == 0) {
        ASSERT_EQ(0, out.AddFile(0, f.name.c_str(), f.attr));
      }
    }
    for (const auto& [name, dir] : node->dir) {
      if (kept_out.count(rel + "/" + name.c_str()) == 0) {
        ASSERT_GE(out.AddDirectory(0, name.c_str(), dir->attr), 0);
      }
    }
  }

  const FileList& disk_;
  const FileList& records_;
};

// A file found with its record's size and time is decided by its content:
// an upload when it differs, nothing when as recorded; a content check
// broken off decides nothing and ends the comparison as aborted, even at
// its last step (where no later abort poll would stop it). Both forms.
TEST(CompareFileList, ContentDecidesAndUndecidedEnds) {
  StringBuffer buf;
  FileList disk(buf);
  FileList records(buf);
  Fill(disk, {"d /d", "f /d/a 1 1", "f /d/b 1 1", "f /d/c 1 1"});
  Fill(records, {"d /d", "f /d/a 1 1", "f /d/b 1 1", "f /d/c 1 1"});
  // The walk decides /d/c first and /d/a last.
  const std::map<std::string, LocalCheck> content = {{"/d/c", LocalCheck::kModified},
                                                     {"/d/a", LocalCheck::kUnknown}};
  RecordingSink whole;
  whole.content = content;
  EXPECT_EQ(-1, CompareFileLists("/", disk, records, false, {}, whole));
  EXPECT_EQ((std::vector<std::string>{"up /d/c"}), whole.out);

  TreeSource source(disk, records);
  RecordingSink by_folder;
  by_folder.content = content;
  EXPECT_EQ(-1, CompareFolders("/", source, false, by_folder));
  EXPECT_EQ((std::vector<std::string>{"up /d/c"}), by_folder.out);

  // Decided, the same tree completes.
  RecordingSink decided;
  decided.content = {{"/d/c", LocalCheck::kModified}};
  EXPECT_EQ(0, CompareFileLists("/", disk, records, false, {}, decided));
  EXPECT_EQ((std::vector<std::string>{"up /d/c"}), decided.out);
}

// Folder by folder, the comparison decides what the whole-tree one decides,
// in the same order, while it holds only the folders from the root down to
// the one in hand, and lists each folder once: contents that differ below
// folders on both sides, on one side only, or of another kind on the
// other; names that sort between a folder and its contents by bytes.
TEST(CompareFolders, SameDecisionsInTheSameOrderOneFolderPathAtATime) {
  const std::vector<std::vector<std::string>> trees[] = {
      {{"f /n 1 1", "d /a", "f /a/x 5 10"}, {"f /gone 1 1", "d /a", "f /a/x 5 11", "d /gd", "f /gd/y 1 1"}},
      {{"d /k", "f /k/a 1 1", "d /k/s", "f /k/s/b 1 1", "f /z 1 1"},
       {"f /k 1 1", "d /z", "f /z/y 1 1", "d /z/w", "f /z/w/v 1 1"}},
      {{"d /a", "d /a/b", "d /a/b/c", "f /a/b/c/x 2 1", "f /a/b/y 1 1", "f /a.b 1 1", "f /a-b 1 1", "d /a+b"},
       {"d /a", "d /a/b", "d /a/b/c", "f /a/b/c/x 1 1", "f /a/b/c/gone 1 1", "f /a.b 1 1", "d /a/old",
        "f /a/old/f 1 1", "f /a+b/q 1 1"}},
      {{}, {"d /only", "d /only/in", "f /only/in/records 1 1"}},
      {{"d /only", "d /only/on", "f /only/on/disk 1 1"}, {}},
  };
  for (const auto& tree : trees) {
    for (const bool merge : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(tree[0]) + " | " + testing::PrintToString(tree[1]) + (merge ? " merge" : ""));
      StringBuffer buf;
      FileList disk(buf);
      FileList records(buf);
      Fill(disk, tree[0]);
      Fill(records, tree[1]);
      RecordingSink whole;
      ASSERT_EQ(0, CompareFileLists("/sub", disk, records, merge, {}, whole));
      ASSERT_FALSE(whole.out.empty());
      TreeSource source(disk, records);
      RecordingSink by_folder;
      EXPECT_EQ(0, CompareFolders("/sub", source, merge, by_folder));
      EXPECT_EQ(whole.out, by_folder.out);
      EXPECT_EQ(0, source.open);
      EXPECT_LE(source.max_open, 4);  // the root and three levels at most
      std::vector<std::string> entered = source.entered;
      std::sort(entered.begin(), entered.end());
      EXPECT_TRUE(std::adjacent_find(entered.begin(), entered.end()) == entered.end()) << "a folder listed twice";
    }
  }
}

// As CompareFileLists with those folders unlisted: a folder whose contents
// are unknown keeps everything below it out, and a kept-out entry its
// record too; the root unknown decides nothing. A held-back path pushes
// nothing; an abort stops at the next step; a folder the sink does not
// want is decided without being listed.
TEST(CompareFolders, UnknownKeptOutHeldBackAbortNotWanted) {
  StringBuffer buf;
  FileList disk(buf);
  FileList records(buf);
  Fill(disk, {"f /new 1 1", "d /u", "f /u/n 1 1", "d /w", "f /w/n 1 1"});
  Fill(records, {"f /held 1 1", "f /old 1 1", "d /u", "f /u/inside 1 1", "d /v", "f /v/in 1 1"});
  RecordingSink whole;
  whole.held = "/sub/held";
  ASSERT_EQ(0, CompareFileLists("/sub", disk, records, false, {"/u", "/v"}, whole));
  TreeSource source(disk, records);
  source.unknown = {"/u"};
  source.kept_out = {"/v"};
  RecordingSink by_folder;
  by_folder.held = "/sub/held";
  EXPECT_EQ(0, CompareFolders("/sub", source, false, by_folder));
  EXPECT_EQ(whole.out, by_folder.out);
  EXPECT_EQ((std::vector<std::string>{"up /sub/w/n", "up /sub/w/", "rm /sub/old", "up /sub/new"}), by_folder.out);

  TreeSource unknown_root(disk, records);
  unknown_root.unknown = {""};
  RecordingSink nothing;
  EXPECT_EQ(0, CompareFolders("/", unknown_root, false, nothing));
  EXPECT_TRUE(nothing.out.empty());
  EXPECT_EQ(0, unknown_root.open);

  TreeSource stopped_source(disk, records);
  RecordingSink stopping;
  stopping.abort_after = 1;
  EXPECT_EQ(-1, CompareFolders("/", stopped_source, false, stopping));
  EXPECT_EQ(1u, stopping.out.size());

  class NotW : public RecordingSink {
   public:
    bool Wants(const ustring& path) override { return std::string(path.c_str_utf8()) != "/w"; }
  };
  TreeSource partial(disk, records);
  NotW not_w;
  EXPECT_EQ(0, CompareFolders("/", partial, false, not_w));
  EXPECT_EQ(0, std::count(partial.entered.begin(), partial.entered.end(), "/w"));
  EXPECT_EQ(1, std::count(not_w.out.begin(), not_w.out.end(), "up /w/"));
  EXPECT_EQ(0, std::count(not_w.out.begin(), not_w.out.end(), "up /w/n"));
}

// An entry whose record is hidden (its object on the side of a mount point
// not there now): the object on disk with its name is new, uploaded without
// a look at the record (also with the record's size and time), a folder
// not entered (nothing below it decided), nothing fetched for the record
// with the merge, and a hidden record without an object is left alone.
TEST(CompareFolders, AnObjectAtAHiddenRecordsNameIsNew) {
  StringBuffer buf;
  FileList disk(buf);
  FileList records(buf);
  Fill(disk, {"f /a 1 1", "d /d", "f /d/x 1 1", "f /k 2 2", "f /plain 1 1"});
  Fill(records, {"f /a 1 1", "d /d", "f /d/v 1 1", "d /k", "f /k/in 1 1", "f /gone 1 1", "f /plain 1 1"});
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    TreeSource source(disk, records);
    source.hidden = {"/a", "/d", "/k", "/gone"};
    RecordingSink sink;
    sink.content = {{"/plain", LocalCheck::kAsRecorded}};
    EXPECT_EQ(0, CompareFolders("/", source, merge, sink));
    EXPECT_EQ((std::vector<std::string>{"up /k", "up /d/", "up /a"}), sink.out);
    EXPECT_EQ(0, std::count(source.entered.begin(), source.entered.end(), "/d"));
    EXPECT_EQ(0, std::count(source.entered.begin(), source.entered.end(), "/k"));
  }
}

// ---- Against a real folder and the real queue ----

class ExpandTest : public testsupport::TempDirTest {
 protected:
  // Not in SetUp: a case that forks must do so before any thread starts.
  void Make(WorkerRig::Options options = WorkerRig::Options()) {
    rig_ = std::make_unique<WorkerRig>(Path(), std::move(options));
    ASSERT_EQ(0, mkdir(rig_->local("/.ZarqelonWorkingDirectory").c_str(), 0700));
  }
  void TearDown() override { rig_.reset(); }

  void Dir(const std::string& rel) { ASSERT_EQ(0, mkdir(rig_->local(rel).c_str(), 0700)) << rel; }
  void File(const std::string& rel, const std::string& bytes = "x") {
    std::ofstream(rig_->local(rel), std::ios::binary) << bytes;
  }
  struct stat Stat(const std::string& rel) {
    struct stat st{};
    EXPECT_EQ(0, lstat(rig_->local(rel).c_str(), &st)) << rel;
    return st;
  }
  // A record of what is on disk now; with `signed_` a file's record gets a
  // signature file, as a finished transfer leaves it.
  void Record(const std::string& rel, uint64_t sync_id = 100, bool signed_ = false) {
    const struct stat st = Stat(rel);
    DBFileInfo r;
    if (signed_) {
      r.signaturePath = Path("sig-" + std::to_string(signatures_++)).c_str();
      std::ofstream(r.signaturePath.c_str_utf8()) << "signature";
    }
    r.path = rel.c_str();
    r.syncID = sync_id;
    r.maxSyncID = sync_id;
    r.fileType = S_ISDIR(st.st_mode) ? 1 : 0;
    r.fileSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    r.fileModTime = static_cast<uint32_t>(st.st_mtime);
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(r)) << rel;
  }

  Event FolderEvent(const std::string& rel, uint32_t bits) {
    Event ev = rig_->localEvent(Event::EV_CREATE, rel, true);
    ev.m_mode |= bits;
    return ev;
  }

  // Every event queued so far, sorted; the queue is empty afterwards.
  std::vector<std::string> Pushed() { return testsupport::TakeQueued(*EventManager::getInstance()); }

  std::unique_ptr<WorkerRig> rig_;
  int signatures_ = 0;
};

class Expand : public ExpandTest {};
class Rescan : public ExpandTest {};

// An expand of "/" and of "/sub" pushes exactly what find lists below it,
// and never the working folder.
TEST_F(Expand, RootPathsExact) {
  Make();
  Dir("/sub");
  Dir("/sub/deeper");
  File("/sub/deeper/f");
  File("/top");
  File("/.ZarqelonWorkingDirectory/tmp");
  ASSERT_EQ(0, symlink("/etc", rig_->local("/link").c_str()));
  ASSERT_EQ(0, mkfifo(rig_->local("/fifo").c_str(), 0600));
  for (const std::string rel : {"/", "/sub"}) {
    SCOPED_TRACE(rel);
    const std::string base = rel == "/" ? "" : rel;
    ScriptedWorker& w = rig_->holding(FolderEvent(rel, Event::F_EXPAND));
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpand));
    const auto found = testsupport::RunCommand(
        {"find", rig_->local(base), "-mindepth", "1", "(", "-type", "f", "-o", "-type", "d", ")", "-not", "-path",
         "*/.ZarqelonWorkingDirectory*", "-printf", "%y %P\\n"});
    std::vector<std::string> want;
    std::string line;
    std::istringstream lines(found.out);
    while (std::getline(lines, line)) {
      want.push_back("local modify " + base + "/" + line.substr(2) + (line[0] == 'd' ? "/" : ""));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, Pushed());
  }
  EXPECT_FALSE(rig_->logged("Unsafe path"));
}

// A folder that a download made is expanded once its files are in place:
// a file its upload would find unchanged since its record (size, time and
// signature as recorded) is not pushed. Every other file still is: one that
// changed, one without record or signature, a name the upload renames, a
// name whose content is always hashed; and every folder.
TEST_F(Expand, LeavesOutFilesAsRecorded) {
  WorkerRig::Options options;
  options.force_hash_list = "[File]\nforce_hash_ext = \"chk\"\n";
  Make(std::move(options));
  Dir("/d");
  Dir("/d/sub");
  // Each written at a time well before its record is taken, so that size
  // and time vouch for it.
  struct utimbuf past{1500000000, 1500000000};
  for (const char* rel : {"/d/same", "/d/sub/deep", "/d/grown", "/d/retimed", "/d/unsigned", "/d/tail.", "/d/x.chk",
                          "/d/unrecorded"}) {
    File(rel, "content");
    ASSERT_EQ(0, utime(rig_->local(rel).c_str(), &past));
  }
  Record("/d");
  Record("/d/sub");
  for (const char* rel : {"/d/same", "/d/sub/deep", "/d/grown", "/d/retimed", "/d/tail.", "/d/x.chk"}) {
    Record(rel, 100, true);
  }
  Record("/d/unsigned");
  File("/d/grown", "more content");
  struct utimbuf t{1000000, 1000000};
  ASSERT_EQ(0, utime(rig_->local("/d/retimed").c_str(), &t));
  const auto before = testsupport::TreeSnapshot::Take(rig_->local());

  ScriptedWorker& w = rig_->holding(FolderEvent("/d", Event::F_EXPAND));
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpand));
  EXPECT_EQ((std::vector<std::string>{"local modify /d/grown", "local modify /d/retimed", "local modify /d/sub/",
                                      "local modify /d/tail.", "local modify /d/unrecorded",
                                      "local modify /d/unsigned", "local modify /d/x.chk"}),
            Pushed());
  EXPECT_TRUE(before == testsupport::TreeSnapshot::Take(rig_->local()));

  // On an MS-DOS session the times compare in even seconds.
  File("/odd");
  struct utimbuf odd{1000001, 1000001};
  ASSERT_EQ(0, utime(rig_->local("/odd").c_str(), &odd));
  Record("/odd", 100, true);
  DBFileInfo r;
  ASSERT_EQ(1, rig_->eventDb().getEventInfo("/odd", r));
  r.fileModTime = 1000000;
  r.signaturePath = "";  // keeps the one in place
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(r));
  for (const bool msdos : {false, true}) {
    SCOPED_TRACE(msdos);
    Registry::Entry e = rig_->entry();
    e.isMSDOS = msdos;
    rig_->setEntry(e);
    ScriptedWorker& w2 = rig_->holding(FolderEvent("/", Event::F_EXPAND));
    EXPECT_EQ(ERR_OK, w2.RealOperation(ScriptedWorker::kExpand));
    std::vector<std::string> pushed = Pushed();
    EXPECT_EQ(msdos ? 0 : 1, std::count(pushed.begin(), pushed.end(), "local modify /odd"));
  }
}

// The mount table's reads while a test counts them (the real reading).
std::atomic<int> g_mount_table_reads{0};
bool CountedMountTableRead(std::string& out) {
  ++g_mount_table_reads;
  return volume_identity::ReadMountTable(out);
}

// An expansion looks at the mount state once for its pass, not once per
// recorded file it meets: with a kept mount point beside the folder whose
// volume is away (its identity kept, so that telling it moved from away
// reads the mount table), the table is read once, and the files as
// recorded are still left out.
TEST_F(Expand, TheMountStateIsReadOncePerPass) {
  Make();
  Dir("/m");
  Dir("/d");
  struct utimbuf past{1500000000, 1500000000};
  const std::vector<std::string> files{"/d/a", "/d/b", "/d/c", "/d/e"};
  for (const std::string& rel : files) {
    File(rel, "content");
    ASSERT_EQ(0, utime(rig_->local(rel).c_str(), &past));
  }
  Record("/m");
  Record("/d");
  for (const std::string& rel : files) Record(rel, 100, true);
  FileEventDB& db = rig_->eventDb();
  ASSERT_EQ(0, db.addMountPoint("/m"));
  FileEventDB::MountVolume volume;
  volume.dev = 0xfe01;  // another device than the bare folder's: away
  volume.root = 1;
  volume.covered = 4242;
  volume.fstype = "tmpfs";  // kept whole: telling it moved reads the mount table
  volume.source = "tmpfs";
  ASSERT_EQ(0, db.setMountVolume("/m", volume));

  g_mount_table_reads = 0;
  volume_identity::SetMountTableReaderForTest(&CountedMountTableRead);
  ScriptedWorker& w = rig_->holding(FolderEvent("/d", Event::F_EXPAND));
  const ErrorCode rc = w.RealOperation(ScriptedWorker::kExpand);
  volume_identity::SetMountTableReaderForTest(nullptr);
  EXPECT_EQ(ERR_OK, rc);
  EXPECT_EQ(std::vector<std::string>{}, Pushed());
  EXPECT_EQ(1, g_mount_table_reads.load());
}

// An expansion of more than a pass queues one pass at a time, its rest as
// a continuation behind the pass's events; together its passes push every
// path below the folder exactly once: what one unbounded pass pushes, also
// where names sort between a folder and its contents by bytes and where a
// pass ends on a folder.
TEST_F(Expand, PassesQueueOneBatchEachAndPushEveryPathOnce) {
  Make();
  for (const char* d : {"/e", "/e/a", "/e/a-", "/e/b", "/e/b/c", "/e/b/c/d"}) Dir(d);
  for (const char* f : {"/e/a/1", "/e/a/2", "/e/a/3", "/e/a-/x", "/e/a.txt", "/e/b/1", "/e/b/c/1", "/e/b/c/2",
                        "/e/b/c/d/1", "/e/top"}) {
    File(f);
  }
  EventManager& em = *EventManager::getInstance();
  // One pass: its queued paths, and its continuation if any.
  auto run = [&](const Event& ev, size_t batch, std::vector<std::string>& paths) {
    ScriptedWorker& w = rig_->holding(ev);
    w.set_rescan_batch(batch);
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpand));
    testsupport::RecordingTask task;
    Event out, next, handed;
    size_t queued = 0;
    while (em.PullEvent(&task, out) == 0) {
      if (out.isExpand()) {
        EXPECT_FALSE(next.isValid()) << "two continuations";
        next = out;
      } else {
        ++queued;
        paths.push_back(std::string(out.m_path.c_str_utf8()) + (out.isDir() ? "/" : ""));
      }
      while (em.DoneEvent(&task, handed) < 0) {
      }
    }
    EXPECT_LE(queued, batch) << "one pass queued more than its batch";
    return next;
  };

  std::vector<std::string> want;
  EXPECT_FALSE(run(FolderEvent("/e", Event::F_EXPAND), 1000, want).isValid());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(15u, want.size());  // 5 folders and 10 files
  // Batches of 1, 2, 4 and 5 end passes on a folder, whose contents the
  // next pass must still walk; 3 ends them on files only.
  for (const size_t batch : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(batch);
    std::vector<std::string> got;
    Event ev = FolderEvent("/e", Event::F_EXPAND);
    size_t passes = 0;
    do {
      ASSERT_LT(++passes, 40u) << "the passes do not end";
      ev = run(ev, batch, got);
    } while (ev.isValid());
    EXPECT_GE(passes, want.size() / batch);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
  }
}

// A rescan and an expand of "/" never walk into the working folder: no
// pushes, no "Unsafe path" line, nothing of it on the server side, bytes
// untouched.
TEST_F(Rescan, WorkingFolderNeverUploaded) {
  Make();
  Dir("/.ZarqelonWorkingDirectory/#ZarqRecycle");
  Dir("/.ZarqelonWorkingDirectory/#ZarqRecycle/ab12cd34");
  File("/.ZarqelonWorkingDirectory/#ZarqRecycle/ab12cd34/x", "recycled");
  File("/.ZarqelonWorkingDirectory/partial", "half a download");
  File("/real", "real");
  const auto before = testsupport::TreeSnapshot::Take(rig_->local());
  ScriptedWorker& w = rig_->holding(FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN));
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
  EXPECT_EQ(std::vector<std::string>{"local modify /real"}, Pushed());
  ScriptedWorker& w2 = rig_->holding(FolderEvent("/", Event::F_EXPAND));
  EXPECT_EQ(ERR_OK, w2.RealOperation(ScriptedWorker::kExpand));
  EXPECT_EQ(std::vector<std::string>{"local modify /real"}, Pushed());
  EXPECT_FALSE(rig_->logged("Unsafe path"));
  EXPECT_FALSE(rig_->logged("ZarqRecycle"));
  EXPECT_TRUE(before == testsupport::TreeSnapshot::Take(rig_->local()));
}

// A worker built on a queue of its own: its rescan's and expansion's
// events, local and server ones, go into that queue and none into the
// process-wide one, which a pass of the daemon's workers would otherwise
// carry out for a session they do not serve.
TEST_F(Rescan, OwnQueueTakesEveryPush) {
  Make();
  Dir("/d");
  File("/d/new");
  File("/d/gone");
  Record("/d");
  Record("/d/gone");
  ASSERT_EQ(0, unlink(rig_->local("/d/gone").c_str()));
  EventManager own;
  EventGenerator generator(own);
  UiNotifier notifier(8, [](const PObject&, const std::atomic<int>*) { return 0; });
  UiReporter ui(notifier);
  FileStatusDBRows file_status;
  const Worker::Collaborators with{own, Registry::getInstance(), *ConnectionManager::getInstance(),
                                   *FilterDB::getInstance(), *BlackList2::getInstance(), file_status,
                                   ui, generator, testsupport::ShortTiming()};
  const struct {
    uint32_t bits;
    ScriptedWorker::Op op;
    std::vector<std::string> want;
  } cases[] = {
      {Event::F_EXPAND | Event::F_RESCAN, ScriptedWorker::kRescan, {"local modify /d/new", "local remove /d/gone"}},
      {Event::F_EXPAND | Event::F_RESCAN | Event::F_MERGE, ScriptedWorker::kRescan,
       {"local modify /d/new", "server modify /d/gone"}},
      {Event::F_EXPAND, ScriptedWorker::kExpand, {"local modify /d/new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    ScriptedWorker w(with);
    w.Inject(FolderEvent("/d", c.bits));
    ASSERT_EQ(ContextVerdict::kRun, w.Resolve());
    EXPECT_EQ(ERR_OK, w.RealOperation(c.op));
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, testsupport::TakeQueued(own));
    EXPECT_EQ(std::vector<std::string>{}, Pushed());
  }
  // A server removal below a folder (a subfolder rescan's) goes there too.
  Event ev = rig_->serverEvent(Event::EV_REMOVE, "/d", 200, true);
  ev.setServerSubDirRescan();
  ScriptedWorker w(with);
  w.Inject(ev);
  ASSERT_EQ(ContextVerdict::kRun, w.Resolve());
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpandDelete));
  EXPECT_EQ(std::vector<std::string>{"server remove /d/gone"}, testsupport::TakeQueued(own));
  EXPECT_EQ(std::vector<std::string>{}, Pushed());
}

// The rescan's decisions on disk: new, changed, gone, kinds swapped, with
// and without merge; a folder before its contents in the log.
TEST_F(Rescan, Decisions) {
  Make();
  Dir("/d");
  File("/d/same");
  File("/d/changed", "old");
  File("/d/gone");
  File("/d/kind");
  Record("/d");
  Record("/d/same");
  Record("/d/changed");
  Record("/d/gone");
  Record("/d/kind");
  File("/d/changed", "newer bytes");
  ASSERT_EQ(0, unlink(rig_->local("/d/gone").c_str()));
  ASSERT_EQ(0, unlink(rig_->local("/d/kind").c_str()));
  Dir("/d/kind");
  File("/d/new");
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    ScriptedWorker& w =
        rig_->holding(FolderEvent("/d", Event::F_EXPAND | Event::F_RESCAN | (merge ? static_cast<uint32_t>(Event::F_MERGE) : 0u)));
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
    std::vector<std::string> want{"local modify /d/changed", "local modify /d/kind/", "local modify /d/new"};
    if (merge) {
      want.push_back("server modify /d/gone");
      want.push_back("server modify /d/kind");
    } else {
      want.push_back("local remove /d/gone");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, Pushed());
  }
}

// A rescan of more than a pass queues one pass at a time, its rest as a
// continuation behind the pass's events, and its passes together decide
// every path exactly once and nothing else: the decisions of one unbounded
// pass. Whether the earlier passes' events were carried out (recorded, and
// with them the folders above) or not (failed, or still in progress) makes
// no difference: a folder whose contents span passes is still uploaded, a
// pass never repeats a decision, and the passes always end.
TEST_F(Rescan, PassesQueueOneBatchEachAndDecideEveryPathOnce) {
  Make();
  for (const char* d : {"/a", "/b", "/b/c", "/b/c/d"}) Dir(d);
  for (const char* f : {"/a/1", "/a/2", "/a/3", "/a/4", "/a.txt", "/b/1", "/b/c/1", "/b/c/2", "/b/c/d/1", "/top",
                        "/gone"}) {
    File(f);
  }
  Record("/a");
  Record("/a/1");  // unchanged: decided by no pass
  Record("/gone");
  ASSERT_EQ(0, unlink(rig_->local("/gone").c_str()));
  constexpr size_t kBatch = 3;

  EventManager& em = *EventManager::getInstance();
  // One pass: its queued events by name, and its continuation if any.
  auto run = [&](const Event& ev, size_t batch, bool carry_out, std::vector<std::string>& names) {
    ScriptedWorker& w = rig_->holding(ev);
    w.set_rescan_batch(batch);
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
    testsupport::RecordingTask task;
    Event out, next, handed;
    size_t queued = 0;
    while (em.PullEvent(&task, out) == 0) {
      if (out.isRescan()) {
        next = out;
      } else {
        ++queued;
        static const char* kTypes[] = {"empty", "create", "remove", "modify", "rename"};
        names.push_back(std::string(out.isServerEvent() ? "server " : "local ") + kTypes[out.m_type] + " " +
                        out.m_path.c_str_utf8() + (out.isDir() ? "/" : ""));
        if (carry_out) {
          const std::string path = out.m_path.c_str_utf8();
          if (out.m_type == Event::EV_REMOVE) {
            EXPECT_EQ(0, rig_->eventDb().rmEventInfo(out.m_path));
          } else {
            Record(path);
          }
        }
      }
      while (em.DoneEvent(&task, handed) < 0) {
      }
    }
    // Plus the folders above the pass's last decision (three at most here).
    EXPECT_LE(queued, batch + 3) << "one pass queued more than its batch";
    return next;
  };

  std::vector<std::string> want;
  EXPECT_FALSE(run(FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN), 1000, false, want).isValid());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(13u, want.size());  // 3 folders and 9 files to upload, 1 remove

  for (const bool carry_out : {false, true}) {
    SCOPED_TRACE(carry_out ? "passes carried out" : "passes not carried out");
    std::vector<std::string> got;
    Event ev = FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN);
    size_t passes = 0;
    do {
      ASSERT_LT(++passes, 20u) << "the passes do not end";
      ev = run(ev, kBatch, carry_out, got);
    } while (ev.isValid());
    EXPECT_GE(passes, want.size() / (kBatch + 3) + 1);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
    // Back to the state before, for the next round.
    for (const char* p : {"/b", "/b/c", "/b/c/d", "/a/2", "/a/3", "/a/4", "/a.txt", "/b/1", "/b/c/1", "/b/c/2",
                          "/b/c/d/1", "/top"}) {
      ASSERT_EQ(0, rig_->eventDb().rmEventInfo(p));
    }
    Record("/a");
    File("/gone");
    Record("/gone");
    ASSERT_EQ(0, unlink(rig_->local("/gone").c_str()));
  }
}

// On an MS-DOS session the rescan compares even seconds.
TEST_F(Rescan, EvenSecondsOnMsdos) {
  Make();
  File("/odd");
  struct utimbuf t{1000001, 1000001};
  ASSERT_EQ(0, utime(rig_->local("/odd").c_str(), &t));
  Record("/odd");
  DBFileInfo r;
  ASSERT_EQ(1, rig_->eventDb().getEventInfo("/odd", r));
  r.fileModTime = 1000000;
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(r));
  Registry::Entry e = rig_->entry();
  e.isMSDOS = true;
  rig_->setEntry(e);
  ScriptedWorker& w = rig_->holding(FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN));
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
  EXPECT_TRUE(Pushed().empty());
  e.isMSDOS = false;
  rig_->setEntry(e);
  ScriptedWorker& w2 = rig_->holding(FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN));
  EXPECT_EQ(ERR_OK, w2.RealOperation(ScriptedWorker::kRescan));
  EXPECT_EQ(std::vector<std::string>{"local modify /odd"}, Pushed());
}

// Everything of a recorded folder moved out, as an unmount leaves its mount
// point: no event below it, with or without merge; the root too.
TEST_F(Rescan, EmptyMountPointPushesNothing) {
  Make();
  Dir("/mnt");
  File("/mnt/a");
  Dir("/mnt/b");
  File("/mnt/b/c");
  File("/top");
  for (const char* rel : {"/mnt", "/mnt/a", "/mnt/b", "/mnt/b/c", "/top"}) Record(rel);
  ASSERT_EQ(0, rename(rig_->local("/mnt").c_str(), Path("away").c_str()));
  Dir("/mnt");
  for (const bool merge : {false, true}) {
    for (const std::string target : {"/", "/mnt"}) {
      SCOPED_TRACE(target + (merge ? " merge" : ""));
      ScriptedWorker& w = rig_->holding(
          FolderEvent(target, Event::F_EXPAND | Event::F_RESCAN | (merge ? static_cast<uint32_t>(Event::F_MERGE) : 0u)));
      EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
      EXPECT_TRUE(Pushed().empty());
    }
  }
  // The root emptied (its working folder aside).
  ASSERT_EQ(0, unlink(rig_->local("/top").c_str()));
  ASSERT_EQ(0, rmdir(rig_->local("/mnt").c_str()));
  for (const bool merge : {false, true}) {
    ScriptedWorker& w =
        rig_->holding(FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN | (merge ? static_cast<uint32_t>(Event::F_MERGE) : 0u)));
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
    EXPECT_TRUE(Pushed().empty()) << merge;
  }
  EXPECT_TRUE(rig_->logged("kept out of the rescan"));
}

// A kept mount point whose volume is away, gone with its bare folder (or
// with a folder above it): the bare folder's records and those beside it
// are decided as any gone record (removes, or with the merge fetched back
// with the folders above them), the volume's never. With the merge the
// rescan itself forgets the mount point and the volume's records, and
// keeps the folder's record for the server's objects below it; without it
// that is left to the removes (RemoveBesideVolumes).
TEST_F(Rescan, GoneAwayMountPointIsARemoval) {
  struct Case {
    const char* removed;
    bool merge;
    std::vector<std::string> want;
  };
  const std::vector<std::string> bare{"/am/usb/bare", "/am/usb/e/b2", "/am/usb/e/", "/am/usb/"};
  const auto with = [&bare](const char* kind, std::vector<std::string> more) {
    for (const std::string& p : bare) more.push_back(std::string(kind) + p);
    std::sort(more.begin(), more.end());
    return more;
  };
  // Without the merge the queue takes the folder's remove for what lies
  // below it.
  const Case cases[] = {
      {"/am/usb", false, {"local remove /am/usb/"}},
      {"/am/usb", true, with("server modify ", {})},
      {"/am", false, {"local remove /am/"}},
      {"/am", true, with("server modify ", {"server modify /am/", "server modify /am/side"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.removed) + (c.merge ? " merge" : ""));
    Make();
    for (const char* d : {"/am", "/am/usb", "/am/usb/d", "/am/usb/e"}) Dir(d);
    for (const char* f : {"/top", "/am/side", "/am/usb/a", "/am/usb/d/c", "/am/usb/e/b2", "/am/usb/bare"}) File(f);
    for (const char* r : {"/top", "/am", "/am/side", "/am/usb", "/am/usb/a", "/am/usb/d", "/am/usb/d/c", "/am/usb/e",
                          "/am/usb/e/b2", "/am/usb/bare"}) {
      Record(r);
    }
    FileEventDB& db = rig_->eventDb();
    ASSERT_EQ(0, db.addMountPoint("/am/usb"));
    // Written while the volume was away: a file, and one in a folder of
    // the volume's that the user made again.
    ASSERT_EQ(0, db.setSide("/am/usb/bare", FileEventDB::Side::kBare));
    ASSERT_EQ(0, db.setSide("/am/usb/e/b2", FileEventDB::Side::kBare));
    std::filesystem::remove_all(rig_->local(c.removed));
    ScriptedWorker& w = rig_->holding(
        FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN | (c.merge ? static_cast<uint32_t>(Event::F_MERGE) : 0u)));
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
    EXPECT_EQ(c.want, Pushed());
    std::vector<ustring> kept;
    ASSERT_EQ(0, db.getMountPoints(kept));
    EXPECT_EQ(c.merge ? 0u : 1u, kept.size());
    for (const char* r : {"/am/usb/a", "/am/usb/d", "/am/usb/d/c"}) {
      DBFileInfo rec;
      EXPECT_EQ(c.merge ? 0 : 1, db.getEventInfo(r, rec)) << r;
    }
    FileEventDB::Side side = FileEventDB::Side::kVolume;
    ASSERT_EQ(0, db.getSide("/am/usb", side));
    EXPECT_EQ(c.merge ? FileEventDB::Side::kKeptForServer : FileEventDB::Side::kVolume, side);
    rig_.reset();
    std::filesystem::remove_all(Path());
    ASSERT_EQ(0, mkdir(Path().c_str(), 0700));
  }
}

// A session folder that held nothing but the folder a volume left behind
// (the volume away), that folder removed while the daemon was stopped: the
// session folder lists nothing, and the removal still ends the wait as it
// does in a session folder that holds more. Without the merge its remove
// goes to the removes beside volumes; with it the bare folder's records
// come back and the mount point is forgotten. One that lists nothing while
// it holds any other record stays kept out
// (Rescan.EmptyMountPointPushesNothing).
TEST_F(Rescan, ASessionFolderLeftEmptyByTheBareFoldersRemovalEndsTheWait) {
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "local wins");
    Make();
    Dir("/mnt");
    File("/mnt/a");
    File("/mnt/bare");
    for (const char* r : {"/mnt", "/mnt/a", "/mnt/bare"}) Record(r);
    FileEventDB& db = rig_->eventDb();
    ASSERT_EQ(0, db.addMountPoint("/mnt"));
    ASSERT_EQ(0, db.setSide("/mnt/bare", FileEventDB::Side::kBare));
    std::filesystem::remove_all(rig_->local("/mnt"));
    ScriptedWorker& w = rig_->holding(
        FolderEvent("/", Event::F_EXPAND | Event::F_RESCAN | (merge ? static_cast<uint32_t>(Event::F_MERGE) : 0u)));
    EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan));
    const std::vector<std::string> want =
        merge ? std::vector<std::string>{"server modify /mnt/", "server modify /mnt/bare"}
              : std::vector<std::string>{"local remove /mnt/"};
    EXPECT_EQ(want, Pushed());
    std::vector<ustring> kept;
    ASSERT_EQ(0, db.getMountPoints(kept));
    EXPECT_EQ(merge ? 0u : 1u, kept.size());
    EXPECT_FALSE(rig_->logged("kept out of the rescan"));
    rig_.reset();
    std::filesystem::remove_all(Path());
    ASSERT_EQ(0, mkdir(Path().c_str(), 0700));
  }
}

// A subfolder that cannot be listed (mode 000, as an unprivileged user):
// nothing below it is pushed; a new file beside it is.
TEST_F(Rescan, UnlistableFolderKeepsRecords) {
  const std::string root = Path();
  ASSERT_EQ(0, chmod(root.c_str(), 0777));
  const int rc = testsupport::RunInChild(
      [&] {
        int failures = 0;
        {
          WorkerRig rig(root);
          const std::string locked = rig.local("/locked");
          if (mkdir(locked.c_str(), 0700) != 0) return 10;
          std::ofstream(locked + "/inside") << "x";
          for (const char* rel : {"/locked", "/locked/inside"}) {
            struct stat st;
            lstat(rig.local(rel).c_str(), &st);
            DBFileInfo r;
            r.path = rel;
            r.syncID = r.maxSyncID = 50;
            r.fileType = S_ISDIR(st.st_mode) ? 1 : 0;
            r.fileSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
            r.fileModTime = static_cast<uint32_t>(st.st_mtime);
            if (rig.eventDb().setEventInfo(r) != 0) return 11;
          }
          std::ofstream(rig.local("/beside")) << "new";
          chmod(locked.c_str(), 0);
          Event ev = rig.localEvent(Event::EV_CREATE, "/", true);
          ev.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
          ScriptedWorker& w = rig.holding(ev);
          if (w.RealOperation(ScriptedWorker::kRescan) != ERR_OK) ++failures;
          testsupport::RecordingTask task;
          Event got;
          std::vector<std::string> pushed;
          for (int misses = 0; misses < 3;) {
            if (EventManager::getInstance()->PullEvent(&task, got) < 0) {
              ++misses;
              continue;
            }
            pushed.push_back(got.m_path.c_str_utf8());
            Event next;
            while (EventManager::getInstance()->DoneEvent(&task, next) < 0) {
            }
          }
          if (pushed != std::vector<std::string>{"/beside"}) failures += 100;
          chmod(locked.c_str(), 0700);
        }
        return failures;
      },
      true);
  EXPECT_EQ(0, rc);
}

}  // namespace

namespace {

class SubfolderRescan : public ExpandTest {};

// A server folder delete expands into deletes of the direct children whose
// records are not newer than the delete.
TEST_F(SubfolderRescan, ServerDeleteGoesUpToItsSyncIdOnly) {
  Make();
  Dir("/s");
  File("/s/old");
  File("/s/newer");
  Dir("/s/sub");
  File("/s/sub/deep");
  Record("/s", 10);
  Record("/s/old", 10);
  Record("/s/newer", 30);
  Record("/s/sub", 10);
  Record("/s/sub/deep", 10);
  Event ev = rig_->serverEvent(Event::EV_REMOVE, "/s", 20, true);
  ev.setServerSubDirRescan();
  ScriptedWorker& w = rig_->holding(ev);
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpandDelete));
  EXPECT_EQ((std::vector<std::string>{"server remove /s/old", "server remove /s/sub/"}), Pushed());
}

// A local subfolder rescan compares one level, without the working folder,
// with the times as listed.
TEST_F(SubfolderRescan, LocalOneLevel) {
  Make();
  Dir("/l");
  File("/l/kept");
  File("/l/gone");
  Dir("/l/sub");
  File("/l/sub/deep");
  for (const char* rel : {"/l", "/l/kept", "/l/gone", "/l/sub", "/l/sub/deep"}) Record(rel);
  ASSERT_EQ(0, unlink(rig_->local("/l/gone").c_str()));
  // Below the level, /l/sub lists nothing while a record lies in it: kept,
  // as a rescan keeps it.
  ASSERT_EQ(0, unlink(rig_->local("/l/sub/deep").c_str()));
  File("/l/fresh");
  Event ev = rig_->localEvent(Event::EV_REMOVE, "/l", true);
  ev.setLocalSubDirRescan();
  ScriptedWorker& w = rig_->holding(ev);
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpandDelete));
  EXPECT_EQ((std::vector<std::string>{"local modify /l/fresh", "local remove /l/gone"}), Pushed());
}

// A folder deleted and made again (the delete and the re-creation merged
// into one subfolder rescan, the deletes below pruned under the folder's):
// every record below it whose object is gone becomes a remove, at any
// depth; a gone folder's remove covers what it held. Nothing else is
// decided below its own entries (a changed or new file has its own event),
// and a folder that lists nothing while records lie in it keeps them, as
// in a rescan (an unmounted one looks so).
TEST_F(SubfolderRescan, FolderMadeAgainRemovesWhatIsGoneAtEveryDepth) {
  Make();
  for (const char* dir : {"/q", "/q/a", "/q/a/deep", "/q/b", "/q/e"}) Dir(dir);
  for (const char* file : {"/q/top", "/q/a/s000", "/q/a/s001", "/q/a/deep/x", "/q/a/deep/w", "/q/b/y", "/q/e/z"}) {
    File(file);
  }
  for (const char* rel : {"/q", "/q/top", "/q/a", "/q/a/s000", "/q/a/s001", "/q/a/deep", "/q/a/deep/x", "/q/a/deep/w",
                          "/q/b", "/q/b/y", "/q/e", "/q/e/z"}) {
    Record(rel);
  }
  for (const char* file : {"/q/top", "/q/a/s000", "/q/a/deep/x", "/q/b/y", "/q/e/z"}) {
    ASSERT_EQ(0, unlink(rig_->local(file).c_str())) << file;
  }
  ASSERT_EQ(0, rmdir(rig_->local("/q/b").c_str()));
  File("/q/a/s001", "changed");
  File("/q/a/new");
  Event ev = rig_->localEvent(Event::EV_CREATE, "/q", true);
  ev.setLocalSubDirRescan();
  ScriptedWorker& w = rig_->holding(ev);
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kExpandDelete));
  EXPECT_EQ((std::vector<std::string>{"local remove /q/a/deep/x", "local remove /q/a/s000", "local remove /q/b/",
                                      "local remove /q/top"}),
            Pushed());
}

// A folder that is there but cannot be listed (no read permission) is not
// an empty one: none of its recorded entries becomes a remove.
TEST_F(SubfolderRescan, AFolderThatCannotBeListedQueuesNoRemove) {
  Make();
  Dir("/u");
  File("/u/a");
  Dir("/u/d");
  for (const char* rel : {"/u", "/u/a", "/u/d"}) Record(rel);
  ASSERT_EQ(0, chmod(rig_->local("/u").c_str(), 0300));  // search, no read
  Event ev = rig_->localEvent(Event::EV_REMOVE, "/u", true);
  ev.setLocalSubDirRescan();
  ScriptedWorker& w = rig_->holding(ev);
  int refused = -1;
  ErrorCode result = ERR_MAX;
  std::thread([&] {
    refused = testsupport::DropPermissionOverridesOnThisThread() &&
              faccessat(AT_FDCWD, rig_->local("/u").c_str(), R_OK, AT_EACCESS) != 0;
    if (refused == 1) result = w.RealOperation(ScriptedWorker::kExpandDelete);
  }).join();
  ASSERT_EQ(0, chmod(rig_->local("/u").c_str(), 0755));
  if (refused != 1) GTEST_SKIP() << "this process reads any folder";
  EXPECT_EQ(ERR_OK, result);
  EXPECT_EQ(std::vector<std::string>{}, Pushed());
  EXPECT_TRUE(rig_->logged("cannot list '" + rig_->local("/u") + "' (errno 13), nothing below it is compared"));
}

// A removal that finds its folder still there (a local remove) or recorded
// newer than the remove (a server remove) removes nothing itself: it expands
// the folder one level, and the folder and what it holds stay on disk.
TEST_F(SubfolderRescan, RemovalOfAFolderThatChangedExpandsIt) {
  Make();
  Dir("/l");
  File("/l/kept");
  File("/l/gone");
  for (const char* rel : {"/l", "/l/kept", "/l/gone"}) Record(rel);
  ASSERT_EQ(0, unlink(rig_->local("/l/gone").c_str()));
  File("/l/fresh");
  Dir("/s");
  File("/s/old");
  File("/s/newer");
  Record("/s", 30);
  Record("/s/old", 10);
  Record("/s/newer", 30);
  struct Row {
    Event ev;
    ScriptedWorker::Op op;
    std::vector<std::string> pushed;
    std::vector<std::string> stay;
  };
  const Row rows[] = {
      {rig_->localEvent(Event::EV_REMOVE, "/l", true), ScriptedWorker::kRemoveRemote,
       {"local modify /l/fresh", "local remove /l/gone"}, {"/l", "/l/kept", "/l/fresh"}},
      {rig_->serverEvent(Event::EV_REMOVE, "/s", 20, true), ScriptedWorker::kRemoveLocal,
       {"server remove /s/old"}, {"/s", "/s/old", "/s/newer"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ev.m_path.c_str_utf8());
    EXPECT_EQ(ERR_OK, rig_->holding(row.ev).RealOperation(row.op));
    EXPECT_EQ(row.pushed, Pushed());
    for (const std::string& rel : row.stay) EXPECT_EQ(0, access(rig_->local(rel).c_str(), F_OK)) << rel;
  }
}

// After a subfolder rescan: without _STAT the folder's own event is queued
// again as a bare folder event; with _STAT an upload (folder present) or a
// forced download (folder absent). A local folder delete is never turned
// into a download: with the folder still gone and recorded, its remove is
// queued again; a folder without a record needs nothing.
TEST_F(SubfolderRescan, CreateDirSelfEvent) {
  Make();
  Dir("/here");
  Record("/here");
  Dir("/p");
  Record("/p");
  DBFileInfo r;
  r.fileType = 1;
  r.syncID = r.maxSyncID = 40;
  for (const char* rel : {"/absent", "/p/absent", "/p/q/absent"}) {
    r.path = rel;
    ASSERT_EQ(0, rig_->eventDb().setEventInfo(r));
  }
  struct Row {
    const char* path;
    uint32_t bits;
    bool server;
    Event::Type type;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"/here", Event::F_LOCAL_SUBDIR_RESCAN, false, Event::EV_CREATE, {"local create /here/"}},
      {"/here", Event::F_SERVER_SUBDIR_RESCAN, true, Event::EV_CREATE, {"server create /here/"}},
      {"/here", Event::F_LOCAL_SUBDIR_RESCAN_STAT, false, Event::EV_REMOVE, {"local modify /here/"}},
      {"/absent", Event::F_SERVER_SUBDIR_RESCAN_STAT, true, Event::EV_REMOVE, {"server modify /absent/"}},
      {"/p/absent", Event::F_LOCAL_SUBDIR_RESCAN_STAT, false, Event::EV_REMOVE, {"local remove /p/absent/"}},
      {"/p/q/absent", Event::F_LOCAL_SUBDIR_RESCAN_STAT, false, Event::EV_REMOVE, {"local remove /p/q/absent/"}},
      {"/p/unrecorded", Event::F_LOCAL_SUBDIR_RESCAN_STAT, false, Event::EV_REMOVE, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Event ev = row.server ? rig_->serverEvent(row.type, row.path, 40, true) : rig_->localEvent(row.type, row.path, true);
    ev.m_mode |= row.bits;
    ScriptedWorker& w = rig_->holding(ev);
    w.folder_scan().CreateDirSelfEvent();
    EXPECT_EQ(row.want, Pushed());
  }

  // The folder's remove is queued to go up once nothing is pending below it,
  // as a plain remove: not as a rescan of the folder above, which lists
  // nothing beside its record and would send nothing.
  Event ev = rig_->localEvent(Event::EV_REMOVE, "/p/q/absent", true);
  ev.m_mode |= Event::F_LOCAL_SUBDIR_RESCAN_STAT;
  rig_->holding(ev).folder_scan().CreateDirSelfEvent();
  testsupport::RecordingTask task;
  Event queued;
  ASSERT_EQ(0, EventManager::getInstance()->PullEvent(&task, queued));
  EXPECT_EQ("/p/q/absent", queued.m_path);
  EXPECT_EQ(Event::EV_REMOVE, queued.m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_DIR | Event::F_AFTER_CONTENTS), queued.m_mode);
  Event next;
  EXPECT_EQ(0, EventManager::getInstance()->DoneEvent(&task, next));
}

}  // namespace
