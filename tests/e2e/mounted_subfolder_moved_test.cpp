// A folder above a volume mounted in the sync folder is renamed while the
// daemon runs: the volume moves along with it (the mount goes with the
// folder). That is a move, not a volume gone away: the old path leaves the
// server whole, the volume's files are there once, at the new path, and
// nothing comes back under the old path here (the volume:
// mounted_volume.h).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

class MountedSubFolderMoved : public MountedVolumeTest {};

TEST_F(MountedSubFolderMoved, RenamingAFolderAboveTheVolumeMovesIt) {
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why, "one", "/am/usb")) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/other/o.txt", "in a folder of its own");
  bed.WriteLocal("/am/side.txt", "beside the mount point");
  bed.WriteLocal("/am/usb/a.txt", "on the volume");
  bed.WriteLocal("/am/usb/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());
  const std::map<std::string, size_t> before{{"/top.txt", Uploads(bed, "/top.txt").size()},
                                             {"/other/o.txt", Uploads(bed, "/other/o.txt").size()}};

  ASSERT_TRUE(InNamespace({"/bin/mv", sync_ + "/am", sync_ + "/bm"}));
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return !bed.server().Get("/am").has_value() && bed.server().Get("/bm/usb/d/c.txt").has_value(); }, 60s))
      << "the move did not reach the server";
  ASSERT_TRUE(bed.WaitConverged());
  ASSERT_TRUE(bed.WaitDaemonLooked(3));

  // The server: the new path with the volume's files, nothing at the old.
  const std::map<std::string, testsupport::TreeEntry> server = bed.ServerTree();
  for (const std::string path : {"/bm", "/bm/side.txt", "/bm/usb", "/bm/usb/a.txt", "/bm/usb/d", "/bm/usb/d/c.txt",
                                 "/top.txt", "/other", "/other/o.txt"}) {
    EXPECT_EQ(1u, server.count(path)) << path << " is not on the server";
  }
  for (const auto& [path, entry] : server) {
    EXPECT_FALSE(path == "/am" || path.rfind("/am/", 0) == 0) << path << " stays on the server";
  }
  EXPECT_EQ(std::vector<std::string>{"/am"}, Removed(bed));
  // This client: no copy under the old path; the other folders untouched.
  for (const auto& [path, entry] : bed.LocalTree()) {
    EXPECT_FALSE(path == "/am" || path.rfind("/am/", 0) == 0) << path << " was made under the old path";
  }
  for (const auto& [path, n] : before) EXPECT_EQ(n, Uploads(bed, path).size()) << path << " was sent again";
  EXPECT_TRUE(About(bed, "locked_file", "/am/usb").empty()) << "the moved volume was reported away";
  const nlohmann::json kept = SyncBed::Query(bed.event_db_path(), "SELECT path FROM mount_point_table;");
  ASSERT_TRUE(kept.is_array()) << kept.dump();
  std::set<std::string> kept_paths;
  for (const nlohmann::json& row : kept) kept_paths.insert(row.value("path", ""));
  EXPECT_EQ(std::set<std::string>{"/bm/usb"}, kept_paths);

  // The volume is synchronised at its new place.
  bed.WriteLocal("/bm/usb/later.txt", "on the volume at its new place");
  ASSERT_TRUE(bed.WaitConverged());
  EXPECT_FALSE(bed.server().Get("/am").has_value());
  bed.Finish();
}

}  // namespace
}  // namespace e2e
