/*
 * Gives the kind of a statfs f_type value: a case rule, a time keeping, FAT checks and a printable
 * name from kNames. FsTypeOfPath answers first from the per-path test map, then from the one test
 * answer for every path, and only then calls statfs. The test setters and FsTypeOfPath share two
 * atomic flags and a map guarded by a mutex. Each setter writes its value first and then publishes
 * a flag with release, and the reader loads that flag with acquire.
 */
#include "platform/fs_type.h"

#include <sys/statfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr unsigned long kMsdosMagic = 0x4d44;
constexpr unsigned long kExfatMagic = 0x2011BAB0;
constexpr unsigned long kNtfs3Magic = 0x7366746e;
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;
constexpr unsigned long kExt4Magic = 0xEF53;
constexpr unsigned long kF2fsMagic = 0xF2F52010;
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kSmbMagic = 0x517B;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long k9pMagic = 0x01021997;
constexpr unsigned long kCephMagic = 0x00c36400;
constexpr unsigned long kAfsMagic = 0x6B414653;
constexpr unsigned long kCodaMagic = 0x73757245;

struct NamedType {
  unsigned long magic;
  const char* name;
};

// The file systems a sync folder may plausibly sit on; others print in hex.
constexpr NamedType kNames[] = {
    {kMsdosMagic, "vfat"},       {kExfatMagic, "exfat"},      {kNtfs3Magic, "ntfs3"},
    {0x5346544e, "ntfs"},        {kCifsMagic, "cifs"},        {kSmb2Magic, "smb2"},
    {kExt4Magic, "ext4"},        {kF2fsMagic, "f2fs"},        {0x58465342, "xfs"},
    {0x9123683E, "btrfs"},       {0x01021994, "tmpfs"},       {0x858458f6, "ramfs"},
    {0x794c7630, "overlay"},     {kNfsMagic, "nfs"},          {kFuseMagic, "fuse"},
    {0x2fc12fc1, "zfs"},         {0x73717368, "squashfs"},    {0xE0F5E1E2, "erofs"},
    {0x4244, "hfs"},             {0x482b, "hfsplus"},         {0x9660, "iso9660"},
    {0x15013346, "udf"},         {k9pMagic, "9p"},            {0x52654973, "reiserfs"},
    {0x3153464a, "jfs"},         {0xca451a4e, "bcachefs"},    {0x3434, "nilfs"},
    {0xf15f, "ecryptfs"},        {kSmbMagic, "smb"},          {kCephMagic, "ceph"},
    {kAfsMagic, "afs"},          {kCodaMagic, "coda"},
};

// A test's answer for every path: a flag and the value, so that any f_type
// (0 included) can be given.
std::atomic<bool> g_test_answer_set{false};
// Read only while g_test_answer_set is true, so 0 can be a test answer like any other.
std::atomic<unsigned long> g_test_answer{0};
// Tests' answers for single paths; the flag spares the lock when none is set.
std::atomic<bool> g_path_answers_set{false};
std::mutex g_path_answers_mutex;
// The map is a function-local static, built on first use.
std::map<std::string, unsigned long>& PathAnswers() {
  static std::map<std::string, unsigned long> answers;
  return answers;
}

}  // namespace

// ext4 with casefold_supported gives kPerFolder, and without it kSensitive; an f_type not listed
// here also gives kSensitive.
CaseRule CaseRuleOfType(unsigned long f_type, bool casefold_supported) {
  switch (f_type) {
    case kMsdosMagic:
    case kExfatMagic:
    case kNtfs3Magic:
    case kCifsMagic:
    case kSmb2Magic:
      return CaseRule::kInsensitive;
    case kExt4Magic:
    case kF2fsMagic:
      return casefold_supported ? CaseRule::kPerFolder : CaseRule::kSensitive;
    default:
      return CaseRule::kSensitive;
  }
}

bool IsFatType(unsigned long f_type) { return f_type == kMsdosMagic || f_type == kExfatMagic; }

bool IsVfatType(unsigned long f_type) { return f_type == kMsdosMagic; }

TimeKeeping TimeKeepingOfType(unsigned long f_type) {
  // FAT and exFAT are tested before the switch; any type not listed after it, unknown ones
  // included, gives kExact.
  if (IsFatType(f_type)) return TimeKeeping::kEvenSeconds;
  switch (f_type) {
    case kNfsMagic:
    case kCifsMagic:
    case kSmb2Magic:
    case kSmbMagic:
    case kFuseMagic:
    case k9pMagic:
    case kCephMagic:
    case kAfsMagic:
    case kCodaMagic:
      return TimeKeeping::kOtherClock;
    default:
      return TimeKeeping::kExact;
  }
}

std::string FsTypeName(unsigned long f_type) {
  // Linear scan of kNames, first match wins; 255, which is not in the table, prints as "0xff".
  for (const NamedType& t : kNames) {
    if (t.magic == f_type) return t.name;
  }
  // 32 bytes hold "0x", up to 16 hex digits of a 64-bit value, and the terminator.
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", f_type);
  return buf;
}

int FsTypeOfPath(const char* path, unsigned long* f_type) {
  // The flag goes false once the last path answer is dropped, so the lock is skipped only while
  // the map is empty.
  if (g_path_answers_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_path_answers_mutex);
    // Exact string match: "/mnt/a/" and "/mnt/a" are different keys.
    const auto it = PathAnswers().find(path);
    if (it != PathAnswers().end()) {
      *f_type = it->second;
      return 0;
    }
  }
  if (g_test_answer_set.load(std::memory_order_acquire)) {
    *f_type = g_test_answer.load(std::memory_order_relaxed);
    return 0;
  }
  struct statfs sfs;
  // On failure, *f_type is left untouched.
  if (statfs(path, &sfs) != 0) return errno;
  // f_type is a signed word; the magic numbers are compared unsigned.
  *f_type = static_cast<unsigned long>(sfs.f_type) & 0xFFFFFFFFul;
  return 0;
}

void SetFsTypeForTest(const unsigned long* f_type) {
  if (f_type == nullptr) {
    // The old value stays stored, but nothing reads it while the flag is false.
    g_test_answer_set.store(false, std::memory_order_release);
    return;
  }
  // The value is stored before the flag is raised, so a reader that sees the flag true also sees
  // this value.
  g_test_answer.store(*f_type, std::memory_order_relaxed);
  g_test_answer_set.store(true, std::memory_order_release);
}

void SetFsTypeOfPathForTest(const std::string& path, const unsigned long* f_type) {
  std::lock_guard<std::mutex> lock(g_path_answers_mutex);
  if (f_type == nullptr) {
    PathAnswers().erase(path);
  } else {
    PathAnswers()[path] = *f_type;
  }
  // Recomputed under the lock after every change, so the flag matches whether the map is empty.
  g_path_answers_set.store(!PathAnswers().empty(), std::memory_order_release);
}

}  // namespace platform
