// Running part of a test binary again as root of a user namespace of its
// own, where /proc/sys/user limits are writable and bind that namespace
// alone. unshare(CLONE_NEWUSER) refuses a threaded process, so the binary is
// started again under `unshare --user --map-root-user` and does its work
// before the test runner (and its threads) start.
#ifndef TESTS_SUPPORT_USER_NAMESPACE_CHILD_H_
#define TESTS_SUPPORT_USER_NAMESPACE_CHILD_H_

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// Checks made in the child, where gtest does not run yet.
int& ChildFailures();

#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++::testsupport::ChildFailures();                                        \
    }                                                                          \
  } while (0)

// Writes `value` to /proc/sys/user/<name>; false when it cannot.
bool WriteUserLimit(const char* name, int value);

// Entries of /proc/self/fd (the listing's own descriptor included); sockets
// left out when `sockets` is false (a stand-in's thread opens and closes
// them on its own schedule).
size_t OpenDescriptorCount(bool sockets = true);

// When the environment variable `child_variable` is set, runs `child` and
// _exits with its result; else returns false. Call it from a namespace-scope
// initializer so that it runs before main.
bool RunAsChildIf(const char* child_variable, int (*child)());

// From a test: starts this binary again in a new user namespace with
// `child_variable`=1 and expects exit status 0. Skips the test where user
// namespaces are forbidden.
void RunSelfInUserNamespace(const char* child_variable);

// Whether this process is a child run (`child_variable` set and not empty).
bool InChildRun(const char* child_variable);

// Runs the current test again in a child process of its own: this binary
// with --gtest_filter naming only that test and `child_variable`=1 in its
// environment, started through `launcher` (argv put before the binary, e.g.
// {"unshare", "--user", "--map-root-user", "--mount"}; empty: directly).
// True in that child, where the test goes on; false in the test itself,
// which expects the child's exit status 0 (its output shown when not).
// For a test that changes its process for good (a namespace, a seccomp
// filter) or needs one fresh (a once-per-process log line): the whole
// run's process is left as it was.
bool InChildOfCurrentTest(const char* child_variable, const std::vector<std::string>& launcher = {});

}  // namespace testsupport

#endif  // TESTS_SUPPORT_USER_NAMESPACE_CHILD_H_
