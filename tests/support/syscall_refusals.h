// Making system calls of the calling thread fail as the machine's limits or
// a refusing file system would: seccomp filters, which the thread keeps
// until it ends (call them on a thread of the test's own). Each gives false
// when the kernel does not take the filter (or on another architecture than
// x86-64).
#ifndef TESTS_SUPPORT_SYSCALL_REFUSALS_H_
#define TESTS_SUPPORT_SYSCALL_REFUSALS_H_

namespace testsupport {

// Every rename fails with `err`, as a file system that refuses the name.
bool RefuseRenamesOnThisThread(int err);

// Every thread the calling thread starts fails as when no thread can be
// made (a limit on tasks): clone3 is "not there" (the C library falls back
// to clone) and clone of a thread gives EAGAIN, so std::thread and
// std::async throw std::system_error; processes can still be made.
bool NoThreadsFromThisThread();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SYSCALL_REFUSALS_H_
