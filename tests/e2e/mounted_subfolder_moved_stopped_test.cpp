// A folder above a volume mounted in the sync folder is renamed while the
// daemon is stopped: the volume moved along with it, and the start knows it
// by the volume's identity. It is not a volume gone away: the mount point
// at the old path is forgotten and the old path is met as any folder
// renamed while the daemon was stopped. Without the merge the old path
// leaves the server whole and the volume's files are there once, at the
// new path; with the merge the old path comes back here as the plain
// folders and files the server has (the volume's files included), an
// ordinary folder both ways (a file of the bare folder that the volume
// covered comes back beside the volume's files). Either way nothing says
// the volume is away and only the new path is kept (the volume:
// mounted_volume.h).
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

struct MovedCase {
  const char* name;
  bool merge;      // the start-up rescan merges (the session's default) or the local side wins
  bool bare_file;  // a file of the bare folder the volume covers (made while it was away, then hidden)
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderMovedWhileStopped : public MountedVolumeTest, public ::testing::WithParamInterface<MovedCase> {
 protected:
  static bool Exists(const std::string& full) {
    struct stat st;
    return lstat(full.c_str(), &st) == 0;
  }
  static bool Recorded(SyncBed& bed, const std::string& path) {
    const nlohmann::json rows =
        SyncBed::Query(bed.event_db_path(), "SELECT count(*) AS n FROM event_table WHERE path = '" + path + "';");
    return rows.is_array() && rows.size() == 1 && rows[0].value("n", 0) == 1;
  }
  static std::set<std::string> Column(SyncBed& bed, const std::string& sql) {
    const nlohmann::json rows = SyncBed::Query(bed.event_db_path(), sql);
    std::set<std::string> out;
    EXPECT_TRUE(rows.is_array()) << rows.dump();
    if (!rows.is_array()) return out;
    for (const nlohmann::json& row : rows) out.insert(row.value("path", ""));
    return out;
  }
};

TEST_P(MountedSubFolderMovedWhileStopped, TheStartMeetsTheMoveOnce) {
  const MovedCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why, c.bare_file ? "bare" : "plain", "/am/usb")) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/am/side.txt", "beside the mount point");
  bed.WriteLocal("/am/usb/a.txt", "on the volume");
  bed.WriteLocal("/am/usb/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());
  ASSERT_EQ(std::set<std::string>{"/am/usb"}, Column(bed, "SELECT path FROM mount_volume_table;"))
      << "the volume's identity was not kept";
  if (c.bare_file) {
    ASSERT_TRUE(Unplug());
    bed.WriteLocal("/am/usb/bare.txt", "made in the folder the volume left");
    ASSERT_TRUE(ServerStandIn::WaitFor(
        [&] { return bed.server().Get("/am/usb/bare.txt").has_value() && Recorded(bed, "/am/usb/bare.txt"); }, 60s))
        << "the file made in the bare folder did not go up";
    const size_t mark = bed.daemon().Stdout().size();
    ASSERT_TRUE(Plug());
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "is back", sync_ + "/am/usb"); }, 60s))
        << "the volume's return was not seen";
    bed.IgnoreInTrees({"/am/usb/bare.txt"});  // hidden by the volume
    ASSERT_TRUE(bed.WaitConverged());
    ASSERT_EQ(std::set<std::string>{"/am/usb/bare.txt"}, Column(bed, "SELECT path FROM mount_side_table;"));
  }
  const size_t top_sent = Uploads(bed, "/top.txt").size();
  const size_t told_away = About(bed, "locked_file", "/am/usb").size();  // the unplug's, in the bare file's case

  bed.Kill();
  ASSERT_TRUE(InNamespace({"/bin/mv", sync_ + "/am", sync_ + "/bm"}));
  bed.SetSyncMode(!c.merge);
  bed.IgnoreInTrees({});  // the old path is an ordinary folder from now on
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, 0, "rescaning directory", sync_); }, 60s))
      << "no rescan at the start";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get("/bm/usb/d/c.txt").has_value(); }, 60s))
      << "the new path did not go up";
  ASSERT_TRUE(bed.WaitConverged());
  ASSERT_TRUE(bed.WaitDaemonLooked(3));

  // The server: the volume's files at the new path, and at the old one
  // only what the merge brings back here.
  const std::vector<std::string> moved{"", "/side.txt", "/usb", "/usb/a.txt", "/usb/d", "/usb/d/c.txt"};
  for (const std::string& rel : moved) {
    EXPECT_TRUE(bed.server().Get("/bm" + rel).has_value()) << "/bm" << rel << " is not on the server";
  }
  EXPECT_FALSE(bed.server().Get("/bm/usb/bare.txt").has_value());
  if (c.merge) {
    EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
    std::vector<std::string> back = moved;
    if (c.bare_file) back.push_back("/usb/bare.txt");  // beside the volume's files, in a plain folder
    for (const std::string& rel : back) {
      EXPECT_TRUE(bed.server().Get("/am" + rel).has_value()) << "/am" << rel << " left the server";
      EXPECT_TRUE(Exists(bed.local("/am" + rel))) << "/am" << rel << " did not come back";
      EXPECT_TRUE(Recorded(bed, "/am" + rel)) << "/am" << rel << " is not recorded";
    }
    EXPECT_EQ("on the volume", ReadWhole(bed.local("/am/usb/a.txt")));
    if (c.bare_file) {
      EXPECT_EQ("made in the folder the volume left", ReadWhole(bed.local("/am/usb/bare.txt")));
    }
    EXPECT_EQ(std::set<std::string>{}, Column(bed, "SELECT path FROM mount_side_table;"))
        << "a record is still kept apart";
  } else {
    EXPECT_EQ(std::vector<std::string>{"/am"}, Removed(bed));
    for (const auto& [path, entry] : bed.ServerTree()) {
      EXPECT_FALSE(path == "/am" || path.rfind("/am/", 0) == 0) << path << " stays on the server";
    }
    EXPECT_FALSE(Exists(bed.local("/am"))) << "the old path was made again here";
  }
  EXPECT_EQ(top_sent, Uploads(bed, "/top.txt").size()) << "/top.txt was sent again";
  EXPECT_EQ(told_away, About(bed, "locked_file", "/am/usb").size()) << "the moved volume was reported away";
  EXPECT_FALSE(Logged(bed, 0, "is away", sync_ + "/am/usb")) << "the moved volume was logged away";
  EXPECT_EQ(std::set<std::string>{"/bm/usb"}, Column(bed, "SELECT path FROM mount_point_table;"));

  // The volume is synchronised at its new place, and the old path (where
  // it came back) is an ordinary folder both ways.
  bed.WriteLocal("/bm/usb/later.txt", "on the volume at its new place");
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get("/bm/usb/later.txt").has_value(); }, 60s))
      << "a write on the volume at its new place did not go up";
  if (c.merge) {
    bed.WriteLocal("/am/usb/again.txt", "in the folder that came back");
    bed.PutServer("/am/usb/other.txt", "another client's file");
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Exists(bed.local("/am/usb/other.txt")); }, 60s))
        << "another client's file under the old path did not come down";
  }
  ASSERT_TRUE(bed.WaitConverged());
  EXPECT_EQ(c.merge, bed.server().Get("/am").has_value());
  bed.Finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedSubFolderMovedWhileStopped,
                         ::testing::Values(MovedCase{"Merged", true, false}, MovedCase{"LocalWins", false, false},
                                           MovedCase{"MergedBareFileHidden", true, true},
                                           MovedCase{"LocalWinsBareFileHidden", false, true}),
                         [](const ::testing::TestParamInfo<MovedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
