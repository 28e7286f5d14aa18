// Drops the capabilities that override file permissions (root would read a
// folder without read permission and write into a read-only one) from the
// calling thread's effective set. Other threads keep theirs; the thread
// keeps them dropped until it ends, so a test runs the code under test on a
// thread of its own. False when the set cannot be changed.
#ifndef TESTS_SUPPORT_PERMISSION_OVERRIDES_H_
#define TESTS_SUPPORT_PERMISSION_OVERRIDES_H_

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

inline bool DropPermissionOverridesOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PERMISSION_OVERRIDES_H_
