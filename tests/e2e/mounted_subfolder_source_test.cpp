// A volume mounted in the sync folder goes away while the daemon runs, is
// edited elsewhere (a file changed, another removed), and comes back at its
// place mounted from a source spelled another way: a share's name in other
// case, or a device node of another name with another device number (a
// stick in another port). Its file-system id, its own, is the same: it is
// the kept volume back, so the edit goes up at its name and the remove
// reaches the server; nothing is set aside under a conflict name.
//
// The volume is an overlay whose layers lie on the held tmpfs
// (mounted_volume.h): an overlay is mounted from any source the test names
// and, mounted again on the same layers, is the same volume with the same
// file-system id (its upper layer's). While it is away its files are
// reached through that upper layer.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

struct SourceCase {
  const char* name;
  const char* first;  // the source the volume is mounted from at first
  const char* again;  // and when it comes back
  bool other_device;  // another device number when it comes back
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderFromAnotherSource : public MountedVolumeTest, public ::testing::WithParamInterface<SourceCase> {
 protected:
  // The shell command that mounts the overlay at at_ from `source`.
  std::string MountOverlay(const std::string& source) const {
    return "mount -t overlay -o lowerdir='" + volume_ + "/lower',upperdir='" + volume_ + "/upper',workdir='" +
           volume_ + "/work' '" + source + "' '" + sync_ + at_ + "'";
  }
  // The full path of the volume's `rel` in its upper layer, as the test
  // reaches it.
  std::string Layer(const std::string& rel) const {
    return "/proc/" + std::to_string(holder_.pid()) + "/root" + volume_ + "/upper" + rel;
  }
  // The source the daemon keeps for the volume at /mnt ("" when none).
  static std::string KeptSource(SyncBed& bed) {
    const nlohmann::json rows =
        SyncBed::Query(bed.event_db_path(), "SELECT source FROM mount_volume_table WHERE path = '/mnt';");
    return rows.is_array() && rows.size() == 1 ? rows[0].value("source", "") : "";
  }
  static std::string ServerContent(SyncBed& bed, const std::string& path) {
    const auto got = bed.server().Get(path);
    return got.has_value() ? ReadWhole(got->content_path) : std::string();
  }
};

TEST_P(MountedSubFolderFromAnotherSource, TheVolumeBackIsTheKeptOne) {
  const SourceCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why)) GTEST_SKIP() << why;
  std::vector<std::string> overlay = enter_;
  overlay.insert(overlay.end(), {"/bin/sh", "-c",
                                 "set -e; umount '" + sync_ + at_ + "'; cd '" + volume_ +
                                     "'; mkdir lower upper work; " + MountOverlay(c.first)});
  const testsupport::CommandResult made = testsupport::RunCommand(overlay);
  if (made.exit_code != 0) GTEST_SKIP() << "an overlay cannot be mounted in a user namespace here: " << made.err;
  struct statfs sf;
  struct stat st;
  ASSERT_EQ(0, statfs((options.test_view + at_).c_str(), &sf));
  ASSERT_EQ(0, stat((options.test_view + at_).c_str(), &st));
  uint64_t fsid = 0;
  static_assert(sizeof(fsid) == sizeof(sf.f_fsid));
  std::memcpy(&fsid, &sf.f_fsid, sizeof(fsid));
  if (fsid == 0 || fsid == st.st_dev) GTEST_SKIP() << "this kernel gives the volume no file-system id of its own";
  options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/mnt/a.txt", "on the volume");
  bed.WriteLocal("/mnt/b.txt", "removed while the volume is away");
  bed.WriteLocal("/mnt/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return KeptSource(bed) == c.first; }, 60s))
      << "the volume was not kept; its source kept: '" << KeptSource(bed) << "'";

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/mnt").empty(); }, 60s))
      << "the volume's going was not seen";
  const std::string edited = "edited while the volume was away";
  std::ofstream(Layer("/a.txt"), std::ios::binary | std::ios::trunc) << edited;
  ASSERT_EQ(0, unlink(Layer("/b.txt").c_str()));
  const size_t mark = bed.daemon().Stdout().size();
  // A tmpfs mounted first takes the device number the volume left.
  const std::string hold = place_.path() + "/one/hold";
  ASSERT_TRUE(InNamespace({"/bin/sh", "-c",
                           "set -e; " +
                               (c.other_device ? "mkdir '" + hold + "'; mount -t tmpfs -o size=1m tmpfs '" + hold +
                                                     "'; "
                                               : std::string()) +
                               MountOverlay(c.again)}));

  const bool carried = ServerStandIn::WaitFor(
      [&] { return !bed.server().Get("/mnt/b.txt").has_value() && ServerContent(bed, "/mnt/a.txt") == edited; }, 60s);
  ASSERT_TRUE(carried) << "what was done on the volume while away did not reach the server"
                       << (Logged(bed, mark, "another volume", sync_ + "/mnt") ? ": it was taken for another volume"
                                                                                : "");
  ASSERT_TRUE(bed.WaitConverged());
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ(std::vector<std::string>{"/mnt/b.txt"}, Removed(bed));
  EXPECT_EQ("deeper on the volume", ServerContent(bed, "/mnt/d/c.txt"));
  for (const std::string& name : Names(bed.ServerTree(), "/mnt")) {
    EXPECT_FALSE(IsConflictName(name, "a.txt", bed.options().computer_name, "Conflict"))
        << name << ": the edit went up under a conflict name";
  }
  EXPECT_FALSE(Logged(bed, mark, "another volume", sync_ + "/mnt"));
  EXPECT_EQ(c.again, KeptSource(bed));
  bed.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountedSubFolderFromAnotherSource,
    ::testing::Values(SourceCase{"AShareSpelledAnotherWay", "//SERVER/share", "//server/share", false},
                      SourceCase{"AnotherDeviceNode", "/dev/by-test/sdb1", "/dev/by-test/sdc1", true}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
