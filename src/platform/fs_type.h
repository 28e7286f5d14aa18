// File-system kinds from statfs: names, FAT detection, case sensitivity,
// how a file system keeps its files' times.
#ifndef PLATFORM_FS_TYPE_H_
#define PLATFORM_FS_TYPE_H_

#include <cstdint>
#include <string>

namespace platform {

// How names are matched in folders of one file system.
enum class CaseRule {
  kSensitive,    // lstat already matches the exact bytes
  kInsensitive,  // every folder ignores letter case (FAT, exFAT, NTFS, SMB)
  kPerFolder,    // ext4 / f2fs with casefold support: folders carrying
                 // FS_CASEFOLD_FL ignore case, others do not
};

// Case rule of a statfs f_type. `casefold_supported` says whether the
// kernel's driver for that file system lists "casefold" among its features.
CaseRule CaseRuleOfType(unsigned long f_type, bool casefold_supported);

// Whether f_type is FAT (vfat/msdos) or exFAT.
bool IsFatType(unsigned long f_type);

// Whether f_type is FAT (vfat/msdos) alone, whose files stay below 4 GiB;
// exFAT is not.
bool IsVfatType(unsigned long f_type);

// How the files' modification times of one file system relate to this
// machine's clock, which tells for how long a recorded time may still be
// left by a later write.
enum class TimeKeeping : uint8_t {
  kExact,        // whole seconds of this machine's clock
  kEvenSeconds,  // FAT, exFAT: a time covers its even second and the next
  kOtherClock,   // a network file system (NFS, SMB, FUSE, 9p, ...): the
                 // server's clock sets the times, and it may lag this one
};

// The time keeping of a statfs f_type.
TimeKeeping TimeKeepingOfType(unsigned long f_type);

// A readable name for f_type ("vfat", "exfat", "ext4", ...), or "0x" and
// the hexadecimal value for a type not in the table.
std::string FsTypeName(unsigned long f_type);

// statfs(path): the f_type. Returns 0, or the errno value. With a test
// answer installed, that answer instead.
int FsTypeOfPath(const char* path, unsigned long* f_type);

// Makes FsTypeOfPath answer `f_type` (and 0) for every path, since no FAT
// volume can be mounted in a test; `nullptr` goes back to statfs. Safe from
// any thread.
void SetFsTypeForTest(const unsigned long* f_type);

// Makes FsTypeOfPath answer `f_type` (and 0) for the path `path` exactly
// (a volume's folder), ahead of the answer for every path; `nullptr` drops
// that path's answer. Safe from any thread.
void SetFsTypeOfPathForTest(const std::string& path, const unsigned long* f_type);

}  // namespace platform

#endif  // PLATFORM_FS_TYPE_H_
