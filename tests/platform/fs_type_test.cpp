/*
 * Checks the platform file-system type helpers. Pure classifiers turn a numeric type, plus a
 * casefold flag for the case rule, into a case rule, FAT and vfat flags, a printable name and a
 * time-keeping kind. FsTypeOfPath reads a real path's type or returns an errno. Two process-wide
 * test answers can replace that lookup: one for every path, and one per path that takes precedence
 * over it. Passing nullptr clears either one, and each test that sets an answer clears it before
 * it ends.
 */
#include "platform/fs_type.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace {

using platform::CaseRule;

// The casefold flag changes the rule only for some types: the ext4 and f2fs rows go from
// kSensitive to kPerFolder with it set, while the tmpfs row stays kSensitive. The last row shows
// an unknown type falling back to kSensitive and to neither FAT flag.
TEST(FsTypeTest, ClassifiesFileSystemsForTheCaseCheck) {
  struct Case {
    unsigned long magic;
    bool casefold;
    CaseRule rule;
    bool fat;
    const char* name;
  } cases[] = {
      {0x4d44, false, CaseRule::kInsensitive, true, "vfat"},
      {0x2011BAB0, false, CaseRule::kInsensitive, true, "exfat"},
      {0x7366746e, false, CaseRule::kInsensitive, false, "ntfs3"},
      {0xFF534D42, false, CaseRule::kInsensitive, false, "cifs"},
      {0xFE534D42, false, CaseRule::kInsensitive, false, "smb2"},
      {0xEF53, false, CaseRule::kSensitive, false, "ext4"},
      {0xEF53, true, CaseRule::kPerFolder, false, "ext4"},
      {0xF2F52010, false, CaseRule::kSensitive, false, "f2fs"},
      {0xF2F52010, true, CaseRule::kPerFolder, false, "f2fs"},
      {0x01021994, true, CaseRule::kSensitive, false, "tmpfs"},
      {0x58465342, false, CaseRule::kSensitive, false, "xfs"},
      {0x12345678, false, CaseRule::kSensitive, false, "0x12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule, platform::CaseRuleOfType(c.magic, c.casefold));
    EXPECT_EQ(c.fat, platform::IsFatType(c.magic));
    // Only vfat caps a file below 4 GiB; exFAT holds larger ones.
    EXPECT_EQ(c.magic == 0x4d44, platform::IsVfatType(c.magic));
    // An unknown type is named by its number written in hex, as the last row expects.
    EXPECT_EQ(c.name, platform::FsTypeName(c.magic));
  }
}

// How each kind keeps its files' times: FAT and exFAT in even seconds
// (as the daemon has always taken both), network file systems by the
// server's clock, every other local one in this machine's seconds.
TEST(FsTypeTest, TimeKeepingOfEachKind) {
  using platform::TimeKeeping;
  const struct {
    unsigned long magic;
    TimeKeeping times;
  } cases[] = {
      {0x4d44, TimeKeeping::kEvenSeconds},     {0x2011BAB0, TimeKeeping::kEvenSeconds},
      {0x6969, TimeKeeping::kOtherClock},      {0xFF534D42, TimeKeeping::kOtherClock},
      {0xFE534D42, TimeKeeping::kOtherClock},  {0x517B, TimeKeeping::kOtherClock},
      {0x65735546, TimeKeeping::kOtherClock},  {0x01021997, TimeKeeping::kOtherClock},
      {0x00c36400, TimeKeeping::kOtherClock},  {0xEF53, TimeKeeping::kExact},
      {0x01021994, TimeKeeping::kExact},       {0x7366746e, TimeKeeping::kExact},
      {0x9123683E, TimeKeeping::kExact},       {0x12345678, TimeKeeping::kExact},
  };
  for (const auto& c : cases) {
    // Streaming the type's name makes a failing row say which type it was.
    EXPECT_EQ(c.times, platform::TimeKeepingOfType(c.magic)) << platform::FsTypeName(c.magic);
  }
}

TEST(FsTypeTest, ReadsTypeOfPathOrReportsErrno) {
  testsupport::TempDir tmp;
  unsigned long type = 0;
  ASSERT_EQ(0, platform::FsTypeOfPath(tmp.path().c_str(), &type));
  EXPECT_NE(0ul, type);
  EXPECT_FALSE(platform::IsFatType(type));
  // The error comes back as the return value, and the missing path yields ENOENT.
  EXPECT_EQ(ENOENT, platform::FsTypeOfPath((tmp.path() + "/missing").c_str(), &type));
}

TEST(FsTypeTest, TestAnswerStandsInForEveryPathUntilCleared) {
  testsupport::TempDir tmp;
  const unsigned long vfat = 0x4d44;
  platform::SetFsTypeForTest(&vfat);
  unsigned long type = 0;
  // While the answer for every path is set, even a missing path returns 0 and gives the set type.
  EXPECT_EQ(0, platform::FsTypeOfPath((tmp.path() + "/missing").c_str(), &type));
  EXPECT_EQ(vfat, type);
  platform::SetFsTypeForTest(nullptr);
  // Clearing with nullptr restores the real lookup, so the missing path fails again.
  EXPECT_EQ(ENOENT, platform::FsTypeOfPath((tmp.path() + "/missing").c_str(), &type));
  ASSERT_EQ(0, platform::FsTypeOfPath(tmp.path().c_str(), &type));
  EXPECT_NE(vfat, type);
}

// A path's answer stands for that path alone, ahead of the answer for
// every path, until it is dropped.
TEST(FsTypeTest, APathsTestAnswerStandsForThatPathAlone) {
  testsupport::TempDir tmp;
  const std::string volume = tmp.path() + "/volume";
  const unsigned long nfs = 0x6969;
  const unsigned long vfat = 0x4d44;
  platform::SetFsTypeOfPathForTest(volume, &nfs);
  unsigned long type = 0;
  EXPECT_EQ(0, platform::FsTypeOfPath(volume.c_str(), &type));
  EXPECT_EQ(nfs, type);
  platform::SetFsTypeForTest(&vfat);
  // The answer for every path, set afterwards, does not override the per-path one for volume, but
  // other paths get it.
  EXPECT_EQ(0, platform::FsTypeOfPath(volume.c_str(), &type));
  EXPECT_EQ(nfs, type);
  EXPECT_EQ(0, platform::FsTypeOfPath(tmp.path().c_str(), &type));
  EXPECT_EQ(vfat, type);
  platform::SetFsTypeForTest(nullptr);
  ASSERT_EQ(0, platform::FsTypeOfPath(tmp.path().c_str(), &type));
  EXPECT_NE(nfs, type);
  platform::SetFsTypeOfPathForTest(volume, nullptr);
  // With its answer dropped, volume goes to a real lookup, which fails because the folder was
  // never made.
  EXPECT_EQ(ENOENT, platform::FsTypeOfPath(volume.c_str(), &type));
}

}  // namespace
