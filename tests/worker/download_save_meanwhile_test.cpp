// A user's save while a download is being put in place, and a copy across
// file systems cut short by a kill.
//
// The save comes in place (the file rewritten) or by an editor's write and
// rename, during the copy beside a target on another file system (a tmpfs
// mounted inside the session, in a user and mount namespace of its own) or
// right before the rename on the same file system. The download must not
// replace it: it answers "changed meanwhile", the watcher queues the save
// as the user's, and the next attempt's conflict test keeps the user's
// bytes beside the server's version.
//
// A copy killed once its temporary exists leaves that temporary behind: the
// watcher never queues it, the next start's rescan removes it, and nothing
// of it reaches the server.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download_own_change_fixture.h"
#include "foundation/copy_across.h"
#include "foundation/tmp_name_gen.h"
#include "platform/unique_fd.h"
#include "support/command.h"
#include "support/user_namespace_child.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;

constexpr char kChildVariable[] = "DOWNLOAD_SAVE_MEANWHILE_CHILD";
bool InChild() { return testsupport::InChildRun(kChildVariable); }

// ---- A save during the placement ----

enum class Save { kInPlace, kByRename };

struct SaveCase {
  const char* name;
  bool across;  // the target on a file system of its own
  Save save;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

const SaveCase kSaveCases[] = {
    {"AcrossInPlace", true, Save::kInPlace},
    {"AcrossByRename", true, Save::kByRename},
    {"SameFileSystemInPlace", false, Save::kInPlace},
    {"SameFileSystemByRename", false, Save::kByRename},
};

class DownloadSaveMeanwhile : public DownloadOwnChange, public ::testing::WithParamInterface<SaveCase> {
 protected:
  // Across file systems the rig exists only in the child, which the test
  // itself starts.
  bool Here() const { return !GetParam().across || InChild(); }
  void SetUp() override {
    if (Here()) DownloadOwnChange::SetUp();
  }
  void TearDown() override {
    if (!Here()) return;
    DownloadOwnChange::TearDown();
    if (mounted_) (void)umount2(mnt_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs at <session>/mnt.
  void MountSubFolder() {
    mnt_ = rig_->local("/mnt");
    ASSERT_EQ(0, mkdir(mnt_.c_str(), 0755));
    ASSERT_EQ(0, mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64m")) << strerror(errno);
    mounted_ = true;
  }

  std::string mnt_;
  bool mounted_ = false;
};

TEST_P(DownloadSaveMeanwhile, TheSaveIsNeverReplaced) {
  const SaveCase& c = GetParam();
  if (!Here()) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  std::string rel = "/doc.bin";
  if (c.across) {
    ASSERT_NO_FATAL_FAILURE(MountSubFolder());
    rel = "/mnt/doc.bin";
  }
  const std::string full = rig_->local(rel);
  // The synced version, then the server's next one: many chunks to copy.
  const std::string v1 = Pattern(1u << 20, 1);
  const uint64_t s1 = rig_->server().Put(rel, v1, 1600000000);
  ASSERT_NO_FATAL_FAILURE(Recorded(rel, v1, s1));
  const std::string v2 = Pattern(1u << 20, 2);
  rig_->server().Put(rel, v2, 1700000000);
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_NO_FATAL_FAILURE(Sentinel());

  const std::string saved = "the user's save, made while the download was put in place";
  int saves = 0;
  auto save = [&](ScriptedWorker&) {
    if (saves++ > 0) return;  // one save, at the first chance
    if (c.save == Save::kInPlace) {
      std::ofstream(full, std::ios::binary | std::ios::trunc) << saved;
    } else {
      Spill(full + ".saving", saved);
      ASSERT_EQ(0, rename((full + ".saving").c_str(), full.c_str()));
    }
  };
  ScriptedWorker& w = rig_->holding(ServerChange(rel));
  if (c.across) {
    w.SetOnCopyStarted(save);
  } else {
    w.SetOnBeforeLastLook(save);
  }
  EXPECT_EQ(ERR_INT, w.RealOperation(ScriptedWorker::kDownload)) << rig_->log();
  EXPECT_EQ(1, saves);
  EXPECT_EQ(saved, Slurp(full));
  EXPECT_EQ(s1, Record(rel).syncID);
  // Nothing of the copy or the body is left.
  EXPECT_EQ("", Leftovers(Working()));
  if (c.across) {
    EXPECT_EQ(std::vector<std::string>{"doc.bin"}, Names(mnt_));
  }
  // The watcher has read past the save and took none of it for the
  // daemon's own act: it goes up as the user's.
  ASSERT_NO_FATAL_FAILURE(Sentinel(1));
  EXPECT_EQ(0u, rig_->countLogged("own change of " + rel)) << rig_->log();

  // The next attempt runs the conflict test again: the user's bytes stay,
  // under the conflict name, and the server's version takes the path.
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kDownload)) << rig_->log();
  const std::string sibling = ConflictSibling(rel);
  ASSERT_NE("", sibling) << rig_->log();
  EXPECT_EQ(saved, Slurp(rig_->local(sibling)));
  EXPECT_EQ(v2, Slurp(full));
  EXPECT_EQ(rig_->server().Get(rel)->version, Record(rel).syncID);
  EXPECT_EQ("", Leftovers(Working()));
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadSaveMeanwhile, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& info) { return info.param.name; });

// ---- A copy killed half way ----

constexpr char kKillVariable[] = "COPY_KILLED_CHILD";
constexpr char kKillFrom[] = "COPY_KILLED_FROM";
constexpr char kKillInto[] = "COPY_KILLED_INTO";

// The child: CopyAcross of $COPY_KILLED_FROM into the folder
// $COPY_KILLED_INTO, killed once its temporary exists. Returns only when
// the copy never got that far.
int CopyThenDie() {
  const char* from = getenv(kKillFrom);
  const char* into = getenv(kKillInto);
  if (from == nullptr || into == nullptr) return 2;
  platform::UniqueFd dir(open(into, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 3;
  TmpNameGen names;
  const CopyAcrossSteps steps{names, nullptr, [] { (void)raise(SIGKILL); }};
  const int err = CopyAcross(from, dir.get(), steps, [](int, const char*) { return 0; });
  fprintf(stderr, "the copy ended (%d) before it was killed\n", err);
  return 4;
}

[[maybe_unused]] const bool kRanAsKilledChild = testsupport::RunAsChildIf(kKillVariable, &CopyThenDie);

using CopyKilled = DownloadOwnChange;

TEST_F(CopyKilled, TheNextStartRemovesItsTemporaryAndSendsNothingOfIt) {
  const std::string from = Path("body.bin");
  Spill(from, Pattern(1u << 20, 5));
  ASSERT_EQ(0, mkdir(rig_->local("/sub").c_str(), 0700));
  Spill(rig_->local("/sub/real.txt"), "the user's file");
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_NO_FATAL_FAILURE(Sentinel());

  const testsupport::CommandResult killed = testsupport::RunCommand(
      {"/proc/self/exe"}, "",
      {std::string(kKillVariable) + "=1", std::string(kKillFrom) + "=" + from,
       std::string(kKillInto) + "=" + rig_->local("/sub")});
  ASSERT_EQ(128 + SIGKILL, killed.exit_code) << killed.err;
  std::string temp;
  for (const std::string& n : Names(rig_->local("/sub"))) {
    if (n != "real.txt") temp = n;
  }
  ASSERT_TRUE(IsCopyTemporaryName(temp)) << "left: '" << temp << "'";
  const std::string temp_full = rig_->local("/sub/" + temp);
  // The watcher read the temporary's making and queued none of it.
  ASSERT_NO_FATAL_FAILURE(Sentinel());
  EXPECT_EQ(0u, rig_->countLogged("PushEvent: /sub/" + temp)) << rig_->log();

  // The next start: its workers are made once the clock that stamps file
  // times has passed the temporary's last change.
  ASSERT_NO_FATAL_FAILURE(WaitFileClockPast(temp_full));
  Event scan = rig_->localEvent(Event::EV_CREATE, "/", true);
  scan.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
  ScriptedWorker& w = rig_->holding(scan);
  EXPECT_EQ(ERR_OK, w.RealOperation(ScriptedWorker::kRescan)) << rig_->log();
  EXPECT_FALSE(IsFileExist(temp_full.c_str(), false)) << "the temporary is still there";
  EXPECT_TRUE(rig_->logged("removed '" + temp_full + "', a copy an earlier run left unfinished")) << rig_->log();

  // Everything queued is carried out: the user's file reaches the server,
  // nothing of the copy does.
  w.UseRealOperations();
  rig_->startWorkers();
  ASSERT_TRUE(rig_->drain()) << rig_->log();
  EXPECT_EQ("the user's file", Content("/sub/real.txt")) << rig_->log();
  for (const auto& obj : rig_->server().List("/sub")) {
    EXPECT_FALSE(IsCopyTemporaryPath(obj.path)) << obj.path;
  }
  EXPECT_EQ(0u, rig_->countLogged("PushEvent: /sub/" + temp)) << rig_->log();
}

}  // namespace
