// A download into a sub-folder that is a file system of its own (a tmpfs
// mounted inside the session): the body crosses by a copy beside its target,
// made with no lock held, so the folder watcher reads on while it runs; the
// copy is never reported as the user's file, the target arrives whole, and
// nothing is left of the copy, also when it fails. Each case runs in a user
// and mount namespace of its own (a child process), where the tmpfs can be
// mounted without privileges.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "download_own_change_fixture.h"
#include "support/command.h"
#include "support/user_namespace_child.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;

constexpr char kChildVariable[] = "DOWNLOAD_ACROSS_CHILD";
constexpr char kTarget[] = "/mnt/big.bin";

bool InChild() { return testsupport::InChildRun(kChildVariable); }

struct AcrossCase {
  const char* name;
  const char* tmpfs_size;
  bool older_version_there;  // a recorded version at the target, replaced
  bool fits;                 // else the copy fails for want of room
};

void PrintTo(const AcrossCase& c, std::ostream* os) { *os << c.name; }

class DownloadAcross : public DownloadOwnChange, public ::testing::WithParamInterface<AcrossCase> {
 protected:
  // The rig exists only in the child; the test itself starts that child.
  void SetUp() override {
    if (InChild()) DownloadOwnChange::SetUp();
  }
  void TearDown() override {
    if (!InChild()) return;
    DownloadOwnChange::TearDown();
    if (mounted_) (void)umount2(mnt_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs of `size` at <session>/mnt.
  void MountSubFolder(const char* size) {
    mnt_ = rig_->local("/mnt");
    ASSERT_EQ(0, mkdir(mnt_.c_str(), 0755));
    ASSERT_EQ(0, mount("tmpfs", mnt_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str())) << strerror(errno);
    mounted_ = true;
  }

  std::string mnt_;
  bool mounted_ = false;
};

const AcrossCase kCases[] = {
    {"NewFile", "64m", false, true},
    {"OverAnOlderVersion", "64m", true, true},
    {"NoRoomThere", "2m", false, false},
};

TEST_P(DownloadAcross, CopyHoldsNoLockAndLeavesNothing) {
  if (!InChild()) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  const AcrossCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MountSubFolder(c.tmpfs_size));
  if (c.older_version_there) {
    const std::string older = Pattern(2u << 20, 3);
    ASSERT_NO_FATAL_FAILURE(Recorded(kTarget, older, rig_->server().Put(kTarget, older, 1600000000)));
  }
  // More than the small tmpfs holds, and many chunks of the copy.
  rig_->server().Put(kTarget, Pattern(3u << 20, 4), 1700000000);
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_NO_FATAL_FAILURE(Sentinel());

  // Halfway into the copy (its file made, no byte written yet), on the
  // worker's thread: the user adds a file elsewhere, and the watcher must
  // queue it. Had the copy the own-changes table's lock, the watcher's
  // claim of the copy's own creation would wait for it, and nothing more
  // would be read until the copy ended.
  int copies = 0;
  std::vector<std::string> beside_target;
  bool watcher_read_on = false;
  ScriptedWorker& w = rig_->holding(ServerChange(kTarget));
  w.SetOnCopyStarted([&](ScriptedWorker&) {
    ++copies;
    beside_target = Names(mnt_);
    Spill(rig_->local("/beside.txt"), "the user's");
    watcher_read_on = WaitLogged("PushEvent: /beside.txt at");
  });
  const ErrorCode result = w.RealOperation(ScriptedWorker::kDownload);

  EXPECT_EQ(1, copies);
  EXPECT_TRUE(watcher_read_on) << "the watcher waited for the copy\n" << rig_->log();
  // The copy was made beside its target, under a hidden name.
  const size_t before = c.older_version_there ? 2 : 1;
  ASSERT_EQ(before, beside_target.size());
  for (const std::string& n : beside_target) EXPECT_TRUE(n == "big.bin" || n[0] == '.') << n;
  if (c.fits) {
    EXPECT_EQ(ERR_OK, result) << rig_->log();
    EXPECT_EQ(Content(kTarget), Slurp(rig_->local(kTarget)));
    EXPECT_EQ(rig_->server().Get(kTarget)->version, Record(kTarget).syncID);
    EXPECT_EQ(std::vector<std::string>{"big.bin"}, Names(mnt_));
    // Its rename onto the target is the worker's own act.
    EXPECT_TRUE(WaitLogged(std::string("own change of ") + kTarget + ", not queued")) << rig_->log();
  } else {
    EXPECT_NE(ERR_OK, result);
    EXPECT_EQ(std::vector<std::string>{}, Names(mnt_));
  }
  EXPECT_EQ("", Leftovers(Working()));
  // Nothing of the copy (its making, writes, removal or rename) was queued:
  // the watcher has read past it, and the queue holds the user's file and
  // the sentinels only.
  ASSERT_NO_FATAL_FAILURE(Sentinel(1));
  EXPECT_EQ(0u, rig_->countLogged("PushEvent: /mnt/")) << rig_->log();
  EXPECT_EQ(static_cast<size_t>(sentinels_) + 1,
            EventManager::getInstance()->GetAllPendingEventCount(rig_->entry().sess_id));
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadAcross, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AcrossCase>& info) { return info.param.name; });

}  // namespace
