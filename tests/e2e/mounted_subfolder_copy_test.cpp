// A volume unplugged while the daemon runs, another client's newer version
// of its file put on the server meanwhile (held for the volume), and a copy
// of the volume's file system, with the file edited on it, plugged in at
// the kept place: the copy is another volume, the kept one is given up
// (its objects stay on the server), and the copy's files are new. Its
// edited file goes up under a conflict name, and the server's version
// comes down at the file's name: both versions stand on both sides. A
// file of the copy at the name of the server's folder goes up under a
// conflict name too, but no empty folder is made in its place: the
// server's folder is of the volume given up (the volume: mounted_volume.h).
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

struct CopyCase {
  const char* name;
  bool file_over_folder;  // the copy holds a file at the name of the volume's folder /mnt/d
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderCopy : public MountedVolumeTest, public ::testing::WithParamInterface<CopyCase> {
 protected:
  static bool Exists(const std::string& full) {
    struct stat st;
    return lstat(full.c_str(), &st) == 0;
  }
  static int Count(SyncBed& bed, const std::string& sql) {
    const nlohmann::json rows = SyncBed::Query(bed.event_db_path(), sql);
    return rows.is_array() && rows.size() == 1 ? rows[0].value("n", -1) : -1;
  }
  // The path of the object under a conflict name for `name` in /mnt on
  // the server ("" while there is none).
  static std::string Aside(SyncBed& bed, const std::string& name = "a.txt") {
    for (const ServerStandIn::Object& o : bed.server().List("/mnt")) {
      if (IsConflictName(o.path.substr(o.path.rfind('/') + 1), name, bed.options().computer_name)) return o.path;
    }
    return "";
  }
  // A new tmpfs at the test's folder `name` with the files of the volume
  // (unplugged, still mounted at volume_), a.txt holding `edited` and,
  // with `file_over_folder`, the folder d replaced by a file, bound at the
  // kept place.
  void PlugACopy(const std::string& name, const std::string& edited, bool file_over_folder) {
    const std::string folder = place_.path() + "/" + name;
    const std::string d = folder + "/d";
    ASSERT_TRUE(InNamespace({"/bin/sh", "-c",
                             "set -e; mkdir -p '" + folder + "'; mount -t tmpfs -o size=8m tmpfs '" + folder +
                                 "'; cp -a '" + volume_ + "/.' '" + folder + "/'; printf '%s' '" + edited + "' > '" +
                                 folder + "/a.txt'" +
                                 (file_over_folder ? "; rm -r '" + d + "'; printf 'a file now' > '" + d + "'" : "")}));
    volume_ = folder;
    ASSERT_TRUE(Plug());
  }
};

TEST_P(MountedSubFolderCopy, ACopyPluggedAtTheKeptPlaceHoldsBothVersions) {
  const CopyCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why)) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/mnt/a.txt", "v1, as the volume kept it");
  bed.WriteLocal("/mnt/d/c.txt", "in a folder of the volume");
  ASSERT_TRUE(bed.WaitConverged());

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/mnt").empty(); }, 60s))
      << "the user interface was not told that the volume is away";
  const std::string newer = "v2, another client's newer version";
  bed.PutServer("/mnt/a.txt", newer);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Count(bed, "SELECT count(*) AS n FROM held_change_table;") == 1; },
                                     60s))
      << "another client's version was not held for the volume";
  const uint64_t version = bed.server().Get("/mnt/a.txt")->version;

  const std::string edited = "v1 edited on a copy of the volume";
  const size_t mark = bed.daemon().Stdout().size();
  ASSERT_NO_FATAL_FAILURE(PlugACopy("copy", edited, c.file_over_folder));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "another volume", sync_ + "/mnt"); }, 60s))
      << "the copy was not taken for another volume";
  std::string aside;
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !(aside = Aside(bed)).empty(); }, 60s))
      << "the copy's a.txt did not go up under a conflict name";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return ReadWhole(bed.local("/mnt/a.txt")) == newer; }, 60s))
      << "the server's version did not come down onto the copy at a.txt";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
  ASSERT_TRUE(bed.WaitDaemonLooked(3));

  if (c.file_over_folder) {
    std::string d;
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !(d = Aside(bed, "d")).empty(); }, 60s))
        << "the copy's file d did not go up under a conflict name";
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
    ASSERT_TRUE(bed.WaitDaemonLooked(3));
    EXPECT_EQ("a file now", ReadWhole(bed.local(d)));
    EXPECT_EQ("in a folder of the volume", ReadWhole(bed.server().Get("/mnt/d/c.txt")->content_path));
    EXPECT_FALSE(Exists(bed.local("/mnt/d"))) << "the server's folder was made here without its content";
    EXPECT_EQ(0, Count(bed, "SELECT count(*) AS n FROM event_table WHERE path = '/mnt/d';"));
    // The volume given up keeps its folder on the server only.
    bed.IgnoreInTrees({"/mnt/d"});
  }
  // Both versions on both sides, the server's a.txt as another client left
  // it, and nothing removed.
  EXPECT_TRUE(bed.WaitConverged()) << bed.last_difference();
  EXPECT_EQ(edited, ReadWhole(bed.server().Get(aside)->content_path));
  EXPECT_EQ(edited, ReadWhole(bed.local(aside)));
  const auto kept = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(kept.has_value()) << "a.txt was removed on the server";
  EXPECT_EQ(version, kept->version) << "the newer version was replaced on the server";
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
  EXPECT_EQ(0, Count(bed, "SELECT count(*) AS n FROM held_change_table;")) << "a server change is still held";
  if (!c.file_over_folder) {
    bed.Finish();
    return;
  }
  // Not Finish: the server's folder of the volume given up has no record
  // here.
  bed.ExpectNoWritesInPlace();
  bed.ExpectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedSubFolderCopy,
                         ::testing::Values(CopyCase{"AnEditedFile", false}, CopyCase{"AFileOverAFolder", true}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
