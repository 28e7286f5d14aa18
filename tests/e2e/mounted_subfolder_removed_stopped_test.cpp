// While the daemon is stopped, the user removes the folder a volume left
// behind (with a file made there), or a folder above it, the volume away.
// The start meets it as it meets any removal made while the daemon was
// stopped: with the merge what was removed comes back, without it the
// removes go up; either way the volume's objects stay on the server, none
// is fetched here, and the mount point is forgotten as when the folder is
// removed while the daemon runs: the folder made again syncs both ways
// (the volume: mounted_volume.h). Also when nothing else is in the session
// folder, which then lists nothing.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

struct RemovedCase {
  const char* name;
  const char* removed;  // what the user removes while the daemon is stopped
  bool merge;           // the start-up rescan merges (the session's default) or the local side wins
  // The session folder holds nothing beside the way to the volume: once
  // the folder above it is removed, the session folder lists nothing.
  bool alone = false;
};

void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderRemovedWhileStopped : public MountedVolumeTest,
                                            public ::testing::WithParamInterface<RemovedCase> {
 protected:
  static bool Exists(const std::string& full) {
    struct stat st;
    return lstat(full.c_str(), &st) == 0;
  }
  static bool OnServer(SyncBed& bed, const std::string& path, bool there) {
    return ServerStandIn::WaitFor([&] { return bed.server().Get(path).has_value() == there; }, 60s);
  }
  static int Count(SyncBed& bed, const std::string& sql) {
    const nlohmann::json rows = SyncBed::Query(bed.event_db_path(), sql);
    return rows.is_array() && rows.size() == 1 ? rows[0].value("n", -1) : -1;
  }
  // Up on the server and recorded by the daemon.
  static bool UpAndRecorded(SyncBed& bed, const std::string& path) {
    return OnServer(bed, path, true) && ServerStandIn::WaitFor(
                                            [&] {
                                              return Count(bed, "SELECT count(*) AS n FROM event_table WHERE path = '" +
                                                                    path + "';") == 1;
                                            },
                                            60s);
  }
  // Downloads (any reply) of the volume's objects.
  static size_t FetchedOfVolume(SyncBed& bed, const std::vector<std::string>& volume) {
    size_t n = 0;
    for (const json& e : bed.JournalOf("request", "resume_download")) {
      const std::string path = e["request"].value("path", "");
      for (const std::string& v : volume) n += v != "/am/usb" && path == v ? 1 : 0;
    }
    return n;
  }
};

TEST_P(MountedSubFolderRemovedWhileStopped, TheStartMeetsTheRemovalAndEndsTheWait) {
  const RemovedCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why, "one", "/am/usb")) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  const std::string bare_text = "made in the folder the volume left";
  if (!c.alone) {
    bed.WriteLocal("/top.txt", "beside it");
    bed.WriteLocal("/am/side.txt", "beside the mount point");
  }
  bed.WriteLocal("/am/usb/a.txt", "on the volume");
  bed.WriteLocal("/am/usb/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());
  const std::vector<std::string> volume{"/am/usb", "/am/usb/a.txt", "/am/usb/d", "/am/usb/d/c.txt"};

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/am/usb").empty(); }, 60s))
      << "the user interface was not told that the volume is away";
  bed.WriteLocal("/am/usb/bare.txt", bare_text);
  ASSERT_TRUE(UpAndRecorded(bed, "/am/usb/bare.txt")) << "the file made in the bare folder did not go up";

  bed.Kill();
  const std::string removed = c.removed;
  std::filesystem::remove_all(bed.local(removed));
  bed.SetSyncMode(!c.merge);
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, 0, "rescaning directory", sync_); }, 60s))
      << "no rescan at the start";
  // What was removed beside the volume is removed on the server, or comes
  // back here.
  std::vector<std::string> gone{"/am/usb/bare.txt"};
  if (removed == "/am" && !c.alone) gone.push_back("/am/side.txt");
  for (const std::string& path : gone) {
    if (c.merge) {
      EXPECT_TRUE(ServerStandIn::WaitFor([&] { return Exists(bed.local(path)); }, 60s))
          << path << " did not come back";
    } else {
      EXPECT_TRUE(OnServer(bed, path, false)) << "the remove of " << path << " did not go up";
    }
  }
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s)) << "the start did not end";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  if (c.merge) {
    EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
    EXPECT_EQ(bare_text, ReadWhole(bed.local("/am/usb/bare.txt")));
  } else {
    const std::set<std::string> sent(gone.begin(), gone.end());
    for (const std::string& path : Removed(bed)) EXPECT_EQ(1u, sent.count(path)) << path << " was removed";
    EXPECT_FALSE(Exists(bed.local(removed))) << removed << " was fetched back";
  }
  // The volume's objects stay on the server, none comes here; the mount
  // point is forgotten with what waited for it.
  for (const std::string& path : volume) {
    EXPECT_TRUE(bed.server().Get(path).has_value()) << path << " was removed on the server";
  }
  EXPECT_TRUE(bed.server().Get("/am").has_value());
  EXPECT_EQ(0u, FetchedOfVolume(bed, volume));
  for (const std::string path : {"/am/usb/a.txt", "/am/usb/d"}) {
    EXPECT_FALSE(Exists(bed.local(path))) << path << " was fetched into the bare folder";
  }
  EXPECT_EQ(0, Count(bed, "SELECT count(*) AS n FROM mount_point_table;")) << "the mount point is still kept";

  // The folder made again (or back) is an ordinary folder: what the user
  // writes there goes up, and another client's file comes down.
  bed.WriteLocal("/am/usb/again.txt", "in the folder made again");
  EXPECT_TRUE(UpAndRecorded(bed, "/am/usb/again.txt")) << "the file in the folder made again did not go up";
  const std::string other = "another client's file";
  bed.PutServer("/am/usb/other.txt", other);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Exists(bed.local("/am/usb/other.txt")); }, 60s))
      << "another client's file in the folder made again did not come down";
  EXPECT_EQ(other, ReadWhole(bed.local("/am/usb/other.txt")));
  EXPECT_EQ(0, Count(bed, "SELECT count(*) AS n FROM held_change_table;"));
  for (const std::string& path : volume) {
    EXPECT_TRUE(bed.server().Get(path).has_value()) << path << " was removed on the server";
  }
  EXPECT_EQ(0u, FetchedOfVolume(bed, volume));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountedSubFolderRemovedWhileStopped,
    ::testing::Values(RemovedCase{"BareFolderMerged", "/am/usb", true},
                      RemovedCase{"BareFolderLocalWins", "/am/usb", false},
                      RemovedCase{"FolderAboveMerged", "/am", true},
                      RemovedCase{"FolderAboveLocalWins", "/am", false},
                      RemovedCase{"AloneInTheSessionFolderMerged", "/am", true, true},
                      RemovedCase{"AloneInTheSessionFolderLocalWins", "/am", false, true}),
    [](const ::testing::TestParamInfo<RemovedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
