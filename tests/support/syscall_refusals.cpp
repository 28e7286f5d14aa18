/*
 * Makes chosen system calls of the calling thread fail by installing seccomp BPF programs with the
 * seccomp system call. Install builds the program: a shared prefix that lets calls from other
 * architectures through and loads the call number, followed by the caller's rules. The two public
 * functions supply rules for renames and for thread creation. Only x86-64 builds install anything.
 */
#include "support/syscall_refusals.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace testsupport {
namespace {

#if defined(__x86_64__)
// Installs `rules` on the calling thread, run with the call's number
// loaded; calls of another architecture pass.
bool Install(const std::vector<sock_filter>& rules) {
  // The arch test jumps over the allow when the arch is x86-64. Any other arch falls onto the
  // allow. The rules run with the accumulator holding the call number.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  code.insert(code.end(), rules.begin(), rules.end());
  // The program length field is an unsigned short, so a program of more than 65535 instructions
  // would wrap.
  struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
  // The kernel refuses a filter from an unprivileged thread unless no_new_privs is set first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // With flags 0 the filter is attached to the calling thread only (no TSYNC), so other threads of
  // the process keep their calls.
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}
#endif

}  // namespace

bool RefuseRenamesOnThisThread(int err) {
#if defined(__x86_64__)
  // Each match jumps straight to the errno return: rename skips 3, renameat 2, renameat2 1. Any
  // other call falls onto the allow. `err` is masked to SECCOMP_RET_DATA, so with err = 18 the
  // refused call returns -1 with errno 18.
  return Install({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
  });
#else
  (void)err;
  return false;
#endif
}

bool NoThreadsFromThisThread() {
#if defined(__x86_64__)
  // clone3 jumps 0 onto ENOSYS and otherwise skips it. For clone, the jump of 1 skips the allow to
  // test the flags, and any other call is allowed. A clone whose flags have CLONE_THREAD set gets
  // EAGAIN, and one without it (a fork) is allowed.
  return Install({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The flags' low word (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
#else
  return false;
#endif
}

}  // namespace testsupport
