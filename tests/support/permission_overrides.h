// Drops the capabilities that override file permissions (root would read a
// folder without read permission and write into a read-only one).
#ifndef TESTS_SUPPORT_PERMISSION_OVERRIDES_H_
#define TESTS_SUPPORT_PERMISSION_OVERRIDES_H_

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

inline constexpr int kPermissionOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// From the calling thread's effective set. Other threads keep theirs; the
// thread keeps them dropped until it ends, so a test runs the code under
// test on a thread of its own. False when the set cannot be changed.
inline bool DropPermissionOverridesOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : kPermissionOverrides) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// For good, in a child between fork and exec (system calls alone): from
// every set of the thread, and for root from the bounding set as well, so
// that a program it executes does not get them back. (Another user gets
// none on exec, a file's own capabilities aside, and may not change the
// bounding set.) A user namespace made after this gives them back inside
// it. False when the sets cannot be changed.
inline bool DropPermissionOverridesForExec() {
  if (geteuid() == 0) {
    for (const int cap : kPermissionOverrides) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
  }
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // fails only where there is none
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : kPermissionOverrides) {
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PERMISSION_OVERRIDES_H_
