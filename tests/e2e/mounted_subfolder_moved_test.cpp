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

class MountedSubFolderMoved : public MountedVolumeTest {
 protected:
  // The daemon's lines about the path `path` itself, for a failure.
  static std::string LinesAbout(SyncBed& bed, const std::string& path) {
    const std::string out = bed.daemon().Stdout();
    std::string lines;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      for (const std::string& quoted : {"'" + path + "'", "\"" + path + "\"", path + "'", path + "\""}) {
        if (line.find(quoted) != std::string::npos) {
          lines += line + "\n";
          break;
        }
      }
    }
    return lines;
  }
};

// Also with a file of the bare folder that the volume covers (made while
// it was away, then hidden by its return): it goes with the old path.
TEST_F(MountedSubFolderMoved, RenamingAFolderAboveTheVolumeMovesIt) {
  struct Case {
    const char* name;
    bool bare_file;
  };
  for (const Case& c : {Case{"volume only", false}, Case{"a bare file hidden", true}}) {
    SCOPED_TRACE(c.name);
    E2eTest::TearDown();  // the bed of the case before
    SyncBedOptions options = Defaults();
    std::string why;
    if (!HoldVolume(options, &why, c.bare_file ? "bare" : "plain", "/am/usb")) GTEST_SKIP() << why;
    options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
    SyncBed& bed = Bed(options);
    ASSERT_TRUE(started_);
    bed.WriteLocal("/top.txt", "beside it");
    bed.WriteLocal("/other/o.txt", "in a folder of its own");
    bed.WriteLocal("/am/side.txt", "beside the mount point");
    bed.WriteLocal("/am/usb/a.txt", "on the volume");
    bed.WriteLocal("/am/usb/d/c.txt", "deeper on the volume");
    ASSERT_TRUE(bed.WaitConverged());
    if (c.bare_file) {
      ASSERT_TRUE(Unplug());
      bed.WriteLocal("/am/usb/bare.txt", "made in the folder the volume left");
      const std::string sql = "SELECT count(*) AS n FROM event_table WHERE path = '/am/usb/bare.txt';";
      ASSERT_TRUE(ServerStandIn::WaitFor(
          [&] {
            const nlohmann::json rows = SyncBed::Query(bed.event_db_path(), sql);
            return bed.server().Get("/am/usb/bare.txt").has_value() && rows.is_array() && rows.size() == 1 &&
                   rows[0].value("n", 0) == 1;
          },
          60s))
          << "the file made in the bare folder did not go up";
      const size_t mark = bed.daemon().Stdout().size();
      ASSERT_TRUE(Plug());
      ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "is back", sync_ + "/am/usb"); }, 60s))
          << "the volume's return was not seen";
      bed.IgnoreInTrees({"/am/usb/bare.txt"});  // hidden by the volume
      ASSERT_TRUE(bed.WaitConverged());
    }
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
    EXPECT_EQ(c.bare_file ? 1u : 0u, About(bed, "locked_file", "/am/usb").size())
        << "the moved volume was reported away:\n"
        << LinesAbout(bed, "/am/usb");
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
}

}  // namespace
}  // namespace e2e
