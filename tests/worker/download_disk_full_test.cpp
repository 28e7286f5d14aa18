// A server change that meets a full local disk (a small tmpfs over the
// session folder, whose working folder takes bodies and new files): it waits for
// room with a growing pause, told once; a full disk is never a bad body, so
// every attempt asks for a delta against the recorded version and the body
// is never asked whole; and once room is made, the change lands. Each case
// runs in a user and mount namespace of its own (a child process), where
// the tmpfs can be mounted without privileges. Real worker loop, real
// stand-in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "download_fixture.h"
#include "support/command.h"
#include "support/short_timing.h"
#include "support/user_namespace_child.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kChildVariable[] = "DOWNLOAD_DISK_FULL_CHILD";
constexpr char kFile[] = "/big.bin";

bool InChild() { return testsupport::InChildRun(kChildVariable); }

struct FullCase {
  const char* name;
  // One byte changed (the small delta arrives, the rebuilt file meets the
  // full disk), else new content (its body meets it).
  bool edit;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class DownloadDiskFull : public DownloadTest, public ::testing::WithParamInterface<FullCase> {
 protected:
  // The rig exists only in the child; the test itself starts that child.
  void SetUp() override {
    if (InChild()) DownloadTest::SetUp();
  }
  void TearDown() override {
    if (!InChild()) return;
    DownloadTest::TearDown();
    if (!mounted_.empty()) (void)umount2(mounted_.c_str(), MNT_DETACH);
  }

  // A tmpfs of `size` over the session folder, with the working and
  // recycle folders (the working folder must lie on the session's file
  // system).
  void SmallDisk(const char* size) {
    const std::string session = rig_->local();
    ASSERT_EQ(0, mount("tmpfs", session.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()))
        << strerror(errno);
    mounted_ = session;
    ASSERT_EQ(0, mkdir(Working().c_str(), 0700));
    ASSERT_EQ(0, mkdir((Working() + "/#ZarqRecycle").c_str(), 0700));
  }

  std::string mounted_;
};

size_t Reports(const std::vector<PObject>& messages) {
  size_t n = 0;
  for (const PObject& m : messages) n += m["notify"].asString() == "locked_file" && m["path"].asString() == kFile;
  return n;
}

TEST_P(DownloadDiskFull, WaitsForRoomNeverCountedAsABadBody) {
  if (!InChild()) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  const FullCase& c = GetParam();
  // 1 MiB of the old version and 2.5 MiB of filler on 4 MiB: too little
  // room for the new one (its body, or the file rebuilt beside the old
  // one) until the filler goes.
  ASSERT_NO_FATAL_FAILURE(SmallDisk("4m"));
  Spill(rig_->local("/filler.bin"), Pattern(5u << 19, 30));
  const std::string v1 = Pattern(1u << 20, 31);
  const uint64_t s1 = rig_->server().Put(kFile, v1);
  ASSERT_NO_FATAL_FAILURE(Recorded(kFile, v1, s1));
  std::string v2 = c.edit ? v1 : Pattern(1u << 20, 32);
  if (c.edit) v2[1000] ^= 1;
  rig_->server().Put(kFile, v2);

  std::mutex mu;
  std::vector<Clock::time_point> attempts;
  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  w.SetOnEventInHand([&](ScriptedWorker&) {
    std::lock_guard<std::mutex> lock(mu);
    attempts.push_back(Clock::now());
  });
  rig_->startWorkers();
  rig_->push(ServerChange(kFile));

  // Five attempts: every gap at least the pause, which doubles from the
  // rig's; each one kept pending for the full disk.
  constexpr size_t kAttempts = 5;
  ASSERT_TRUE(w.waitForCalls(kAttempts, 30s)) << rig_->log();
  const DaemonTiming timing = testsupport::ShortTiming();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto pause = timing.worker_pending_rest;
    for (size_t i = 1; i < kAttempts; ++i, pause = std::min(pause * 2, timing.worker_pending_max_rest)) {
      EXPECT_GE(attempts[i] - attempts[i - 1], pause) << "attempt " << i;
    }
  }
  const auto calls = w.calls();
  for (size_t i = 0; i < kAttempts; ++i) {
    EXPECT_EQ(ERR_LOCAL_DISKFULL, calls[i].result) << i;
    EXPECT_EQ(WorkerAction::kReturnEvent, calls[i].action) << i;
  }
  // Never a bad body: every request names the recorded version.
  size_t asked = 0;
  for (const auto& r : rig_->requests()) {
    if (r.value("action", "") != "resume_download") continue;
    ++asked;
    EXPECT_EQ(s1, r["request"].value("sync_id", uint64_t{0})) << r;
  }
  EXPECT_GE(asked, kAttempts);
  EXPECT_FALSE(rig_->logged("incorrect patch file"));
  EXPECT_FALSE(rig_->logged("asking for the whole body"));
  // Told once: the file, and the session's full disk.
  ASSERT_TRUE(rig_->ui().waitFor([](const std::vector<PObject>& m) { return Reports(m) > 0; }, 5s));
  const std::vector<PObject> told = rig_->ui().messages();
  EXPECT_EQ(1u, Reports(told));
  EXPECT_EQ(1u, testsupport::UiStandIn::SessionErrors(told, rig_->entry().sess_id, ErrorNumber(ERR_LOCAL_DISKFULL)));
  for (const PObject& m : told) {
    if (m["notify"].asString() != "locked_file") continue;
    EXPECT_EQ(ErrorNumber(ERR_LOCAL_DISKFULL), testsupport::UiStandIn::ErrorCode(m));
    EXPECT_EQ(ustring("local disk is full"), m["error"]["reason"].asString());
  }
  EXPECT_TRUE(Slurp(rig_->local(kFile)) == v1);
  EXPECT_EQ(s1, Record(kFile).syncID);

  // Room made: the change lands, with its record, and nothing is left of
  // the attempts.
  ASSERT_EQ(0, unlink(rig_->local("/filler.bin").c_str()));
  ASSERT_TRUE(rig_->drain(30s)) << rig_->log();
  EXPECT_TRUE(Slurp(rig_->local(kFile)) == v2);
  EXPECT_EQ(rig_->server().Get(kFile)->version, Record(kFile).syncID);
  EXPECT_EQ(OpensslMd4(rig_->local(kFile)), Record(kFile).fileCheckSum.c_str_utf8());
  EXPECT_EQ("", Leftovers(Working()));
}

const FullCase kCases[] = {{"RebuildMeetsIt", true}, {"BodyMeetsIt", false}};

INSTANTIATE_TEST_SUITE_P(Table, DownloadDiskFull, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; });

}  // namespace
