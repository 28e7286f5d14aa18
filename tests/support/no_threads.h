// Making the calling thread unable to start threads, as at a limit on tasks.
#ifndef TESTS_SUPPORT_NO_THREADS_H_
#define TESTS_SUPPORT_NO_THREADS_H_

namespace testsupport {

// From now on every thread the calling thread starts fails as when no
// thread can be made: clone3 is "not there" (the C library falls back to
// clone) and clone of a thread gives EAGAIN, so std::thread and std::async
// throw std::system_error; processes can still be made. A seccomp filter,
// which the thread keeps until it ends: call it on a thread of the test's
// own. false when the kernel does not take it (or on another architecture
// than x86-64).
bool NoThreadsFromThisThread();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_NO_THREADS_H_
