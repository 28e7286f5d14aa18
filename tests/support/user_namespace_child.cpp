/*
 * Helpers for re-running a test binary as a child process, in a fresh user namespace or under any
 * launcher. They also support checks made before gtest runs. A parent test calls
 * RunSelfInUserNamespace or InChildOfCurrentTest, which start this binary with the child variable
 * set to 1. In the child, RunAsChildIf (from a static initializer) or InChildOfCurrentTest sees
 * the variable and runs the child's part. CHILD_CHECK failures accumulate in ChildFailures, which
 * the child's function can fold into its exit status.
 */
#include "support/user_namespace_child.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/command.h"

namespace testsupport {

// A function-local static is built on first use, so CHILD_CHECK works even from initializers that
// run before main.
int& ChildFailures() {
  static int failures = 0;
  return failures;
}

bool WriteUserLimit(const char* name, int value) {
  std::string path = std::string("/proc/sys/user/") + name;
  // The "e" mode opens the file close-on-exec.
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  bool ok = fprintf(f, "%d\n", value) > 0;
  // A write error may only surface when fclose flushes the buffer, so both results must succeed.
  return fclose(f) == 0 && ok;
}

size_t OpenDescriptorCount(bool sockets) {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // "." and ".." are counted as well, so the figure is meaningful as a comparison between two
      // calls.
      if (!sockets && e->d_name[0] != '.') {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate the string; the zeroed buffer and the size minus 1 keep a
        // terminator. Socket links read "socket:[inode]".
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) {
          continue;
        }
      }
      ++n;
    }
    closedir(d);
  }
  return n;
}

bool RunAsChildIf(const char* child_variable, int (*child)()) {
  const char* v = getenv(child_variable);
  // _exit skips static destructors and atexit handlers, so the child never reaches main or gtest,
  // and child()'s result becomes the exit status.
  if (v != nullptr && *v != 0) _exit(child());
  return false;
}

void RunSelfInUserNamespace(const char* child_variable) {
  // A sandbox that forbids user namespaces leaves nothing to test here.
  if (RunCommand({"unshare", "--user", "--map-root-user", "true"}, "", {}).exit_code != 0) {
    GTEST_SKIP() << "user namespaces are not available";
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  CommandResult r =
      RunCommand({"unshare", "--user", "--map-root-user", exe}, "", {std::string(child_variable) + "=1"});
  EXPECT_EQ(0, r.exit_code) << r.err << r.out;
}

bool InChildRun(const char* child_variable) {
  const char* v = getenv(child_variable);
  return v != nullptr && *v != 0;
}

bool InChildOfCurrentTest(const char* child_variable, const std::vector<std::string>& launcher) {
  if (InChildRun(child_variable)) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  EXPECT_GT(n, 0);
  // current_test_info is null when called outside a running test.
  if (test == nullptr || n <= 0) return false;
  exe[n] = 0;
  std::vector<std::string> argv = launcher;
  argv.push_back(exe);
  // For example "Suite.Name", so the child runs just this test.
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  const CommandResult r = RunCommand(argv, "", {std::string(child_variable) + "=1"});
  EXPECT_EQ(0, r.exit_code) << r.err << r.out;
  // A child that ran nothing (a filter that matched no test) is no pass.
  EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
  // False tells the calling test body to stop. The child's verdict is already recorded by the
  // expectations above.
  return false;
}

}  // namespace testsupport
