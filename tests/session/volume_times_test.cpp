// How each volume in a session folder keeps its files' times: the answer
// for a kept mount point is found once per mount and kept until forgotten,
// and a folder is judged by the innermost kept mount point mounted above
// it, or by the session folder's own answer.
#include "session/volume_times.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"
#include "support/user_namespace_child.h"

namespace {

using platform::TimeKeeping;

constexpr unsigned long kMsdos = 0x4d44;
constexpr unsigned long kNfs = 0x6969;
constexpr char kChildVariable[] = "VOLUME_TIMES_MOUNT_CHILD";

class VolumeTimesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& p : answered_) {
      platform::SetFsTypeOfPathForTest(p, nullptr);
      volume_times::Forget(p.c_str());
    }
  }
  // The folder `rel` of the session folder answers `f_type`.
  std::string Answer(const std::string& rel, unsigned long f_type) {
    const std::string full = session_ + rel;
    platform::SetFsTypeOfPathForTest(full, &f_type);
    answered_.push_back(full);
    return full;
  }

  testsupport::TempDir tmp_;
  const std::string session_ = tmp_.path() + "/s";
  std::vector<std::string> answered_;
};

// Found once: a later answer of the file system is not asked for until
// the kept one is forgotten (as the look does when the volume is away).
TEST_F(VolumeTimesTest, AFolderIsAskedOnceUntilForgotten) {
  const std::string usb = Answer("/usb", kMsdos);
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(usb.c_str()));
  (void)Answer("/usb", kNfs);
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(usb.c_str()));
  volume_times::Forget(usb.c_str());
  EXPECT_EQ(TimeKeeping::kOtherClock, volume_times::Of(usb.c_str()));
}

// A folder whose file system cannot be asked (gone) takes the widest
// margin, and is asked again.
TEST_F(VolumeTimesTest, AFolderThatCannotBeAskedHasTheWidestMarginUntilItCan) {
  const std::string gone = session_ + "/gone";
  EXPECT_EQ(TimeKeeping::kOtherClock, volume_times::Of(gone.c_str()));
  (void)Answer("/gone", kMsdos);
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(gone.c_str()));
}

// Another volume mounted at a kept place is asked for its own answer
// whoever meets it first (a rescan before the look, which forgets): the
// answer is kept per mount, not per folder. Run in a user and mount
// namespace of its own (a child process), where a tmpfs can be mounted;
// the second is mounted over the first, so that no mount id can be given
// again.
TEST_F(VolumeTimesTest, AnotherVolumeMountedAtTheFolderIsAskedForItsOwn) {
  if (!testsupport::InChildRun(kChildVariable)) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  ASSERT_EQ(0, mkdir(session_.c_str(), 0700));
  const std::string m = Answer("/m", kMsdos);
  ASSERT_EQ(0, mkdir(m.c_str(), 0700));
  ASSERT_EQ(0, mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(m.c_str()));
  (void)Answer("/m", kNfs);
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(m.c_str()));  // the same mount: asked once
  ASSERT_EQ(0, mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
  EXPECT_EQ(TimeKeeping::kOtherClock, volume_times::Of(m.c_str()));
  // The first one back on top of the folder: asked anew, as another mount.
  (void)Answer("/m", kMsdos);
  ASSERT_EQ(0, umount2(m.c_str(), MNT_DETACH));
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(m.c_str()));
  (void)umount2(m.c_str(), MNT_DETACH);
}

// A removed session's answers go, and no other session's.
TEST_F(VolumeTimesTest, ForgettingAFolderTakesTheFoldersBelowItAlone) {
  const std::string session = Answer("", kMsdos);
  const std::string usb = Answer("/usb", kMsdos);
  const std::string other = Answer("2/usb", kMsdos);  // in the session folder "<s>2"
  for (const std::string& f : {session, usb, other}) (void)volume_times::Of(f.c_str());
  for (const char* rel : {"", "/usb", "2/usb"}) (void)Answer(rel, kNfs);
  volume_times::ForgetBelow(session.c_str());
  EXPECT_EQ(TimeKeeping::kOtherClock, volume_times::Of(usb.c_str()));
  EXPECT_EQ(TimeKeeping::kOtherClock, volume_times::Of(session.c_str()));
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Of(other.c_str()));
}

TEST_F(VolumeTimesTest, AFolderIsJudgedByTheInnermostMountedKeptMountPointAbove) {
  (void)Answer("/usb", kMsdos);
  (void)Answer("/usb/share", kNfs);
  (void)Answer("/away", kNfs);
  (void)Answer("/away/in", kMsdos);
  (void)Answer("/old", kNfs);
  const std::vector<mount_points::Kept> kept = {
      {"/away", true, ""},           {"/away/in", false, ""}, {"/away/out", true, ""},
      {"/old", false, "/new"},       {"/usb", false, ""},     {"/usb/share", false, ""},
  };
  const struct {
    const char* folder;
    TimeKeeping times;
  } cases[] = {
      {"/", TimeKeeping::kExact},                        // the session folder's
      {"/top", TimeKeeping::kExact},                     // below no kept one
      {"/usb", TimeKeeping::kEvenSeconds},               // the mount point's own files
      {"/usb/a/b", TimeKeeping::kEvenSeconds},
      {"/usb/share/c", TimeKeeping::kOtherClock},        // the inner volume
      {"/usbx", TimeKeeping::kExact},                    // a name that only begins alike
      {"/away/d", TimeKeeping::kExact},                  // its bare folder: on what is around it
      {"/away/in/e", TimeKeeping::kEvenSeconds},         // mounted inside an away one
      {"/away/out/f", TimeKeeping::kExact},              // away inside an away one
      {"/old/g", TimeKeeping::kExact},                   // moved: nothing of it is here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.times, volume_times::InFolder(kept, session_.c_str(), c.folder, TimeKeeping::kExact)) << c.folder;
  }
  // None kept: the session folder's answer, whatever it is.
  EXPECT_EQ(TimeKeeping::kOtherClock, volume_times::InFolder({}, session_.c_str(), "/usb", TimeKeeping::kOtherClock));
}

TEST_F(VolumeTimesTest, AnOperationJudgesByTheGatesAnswer) {
  (void)Answer("/usb", kMsdos);
  mount_points::Standing gate;
  EXPECT_EQ(TimeKeeping::kExact, volume_times::Under(gate, session_.c_str(), TimeKeeping::kExact));
  gate.stands = mount_points::Stands::kPresent;
  gate.mount_point = "/usb";
  EXPECT_EQ(TimeKeeping::kEvenSeconds, volume_times::Under(gate, session_.c_str(), TimeKeeping::kExact));
  gate.away = true;
  gate.present = FileEventDB::Side::kBare;
  EXPECT_EQ(TimeKeeping::kExact, volume_times::Under(gate, session_.c_str(), TimeKeeping::kExact));
}

}  // namespace
