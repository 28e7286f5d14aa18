// The mount a path is on, by the kernel's id for it.
#ifndef PLATFORM_MOUNT_INSTANCE_H_
#define PLATFORM_MOUNT_INSTANCE_H_

#include <cstdint>

namespace platform {

// The id of the mount the object at `path` is on (a link is not followed):
// one the kernel never gives to another mount while this system runs
// (STATX_MNT_ID_UNIQUE) where it has one, else one it may give again once
// that mount is gone (STATX_MNT_ID). 0 when it cannot be read.
uint64_t MountInstanceOf(const char* path);

}  // namespace platform

#endif  // PLATFORM_MOUNT_INSTANCE_H_
