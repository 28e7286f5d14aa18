/*
 * Asks statx for the unique mount id and the reusable one at once, and returns whichever the
 * kernel fills, or 0.
 */
#include "platform/mount_instance.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

uint64_t MountInstanceOf(const char* path) {
  constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE, newer than some headers
  struct statx sx;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID | kUniqueMountId, &sx) != 0) return 0;
  // With neither bit in the mask, stx_mnt_id was not filled, so 0 is returned instead.
  if ((sx.stx_mask & (STATX_MNT_ID | kUniqueMountId)) == 0) return 0;
  return sx.stx_mnt_id;
}

}  // namespace platform
