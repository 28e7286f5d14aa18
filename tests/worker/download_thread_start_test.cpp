// A download whose helper threads cannot be made (a limit on tasks or
// memory reached): their work is done on the worker's own thread, the file
// arrives and the worker lives; each kind of helper is logged once, not
// once per download.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <thread>

#include "download_fixture.h"
#include "support/syscall_refusals.h"
#include "support/user_namespace_child.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;

constexpr char kChildVariable[] = "DOWNLOAD_THREAD_START_CHILD";

bool InChild() { return testsupport::InChildRun(kChildVariable); }

// Run in a child process of its own: each helper logs its first failure
// once per process, and a whole run's earlier cases must not have used it.
class DownloadThreadStart : public DownloadTest {
 protected:
  void SetUp() override {
    if (InChild()) DownloadTest::SetUp();
  }
  void TearDown() override {
    if (InChild()) DownloadTest::TearDown();
  }
};

TEST_F(DownloadThreadStart, NoThreadForItsHelpersTheWorkerDoesTheirWork) {
  if (!testsupport::InChildOfCurrentTest(kChildVariable)) return;
  // Recorded local versions of the size of the server's new ones: each
  // download reads the local file's MD4 while the server answers (a helper
  // thread); every file is more than one chunk, so its readers would hash
  // on lanes (helper threads) too.
  const char* const paths[] = {"/a.bin", "/b.bin"};
  for (const char* p : paths) {
    const std::string old_version = Pattern(2u << 20, 1);
    ASSERT_NO_FATAL_FAILURE(Recorded(p, old_version, rig_->server().Put(p, old_version, 1600000000)));
    rig_->server().Put(p, Pattern(2u << 20, p[1]), 1700000000);
  }
  bool filtered = false;
  bool made_thread = false;
  ErrorCode results[2] = {ERR_MAX, ERR_MAX};  // no code: not run
  // Its own thread: the filter goes with it.
  std::thread([&] {
    filtered = testsupport::NoThreadsFromThisThread();
    if (!filtered) return;
    try {
      std::thread([] {}).join();
      made_thread = true;
    } catch (const std::system_error&) {
    }
    for (size_t i = 0; i < 2; ++i) results[i] = Download(ServerChange(paths[i]));
  }).join();
  if (!filtered) GTEST_SKIP() << "the kernel took no seccomp filter";
  ASSERT_FALSE(made_thread) << "the filter let a thread start";
  for (size_t i = 0; i < 2; ++i) {
    const char* p = paths[i];
    EXPECT_EQ(ERR_OK, results[i]) << p << "\n" << rig_->log();
    EXPECT_EQ(Content(p), Slurp(rig_->local(p))) << p;
    EXPECT_EQ(rig_->server().Get(p)->version, Record(p).syncID) << p;
  }
  EXPECT_EQ("", Leftovers(Working()));
  // Once per kind of helper, not once per download.
  EXPECT_EQ(1u, rig_->countLogged("cannot start the basis MD4 reader")) << rig_->log();
  EXPECT_EQ(1u, rig_->countLogged("cannot start a hashing lane")) << rig_->log();
}

}  // namespace
