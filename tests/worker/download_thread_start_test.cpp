// A download whose helper threads cannot be made (a limit on tasks or
// memory reached): their work is done on the worker's own thread, the file
// arrives and the worker lives; each kind of helper is logged once, not
// once per download.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

#include "download_fixture.h"
#include "support/user_namespace_child.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;

// Makes every thread the calling thread starts fail as at a limit on tasks:
// clone3 is "not there" (the C library falls back to clone), and clone of
// a thread gives EAGAIN; processes can still be made. A seccomp filter,
// which the thread keeps until it ends. false when the kernel does not
// take it.
bool NoThreadsFromThisThread() {
#if defined(__x86_64__)
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The flags' low word (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#else
  return false;
#endif
}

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
    const std::string old_version = Pattern(3u << 20, 1);
    ASSERT_NO_FATAL_FAILURE(Recorded(p, old_version, rig_->server().Put(p, old_version, 1600000000)));
    rig_->server().Put(p, Pattern(3u << 20, p[1]), 1700000000);
  }
  bool filtered = false;
  bool made_thread = false;
  ErrorCode results[2] = {ERR_MAX, ERR_MAX};  // no code: not run
  // Its own thread: the filter goes with it.
  std::thread([&] {
    filtered = NoThreadsFromThisThread();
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
