// Two volumes of the same kind take turns at a mount point of the sync
// folder while the daemon is stopped, after the first volume's files were
// synced. Mounted at a renamed place of the first's mount point (the folder
// above renamed), the second is not the first moved; mounted at the kept
// place itself, it is not the first come back. Either way the first
// volume's files stay on the server as they were (no remove, no new
// version), and the second's files are new: one with the content of the
// server's object at its name is taken as that object, one that differs
// goes up under a conflict name. Swapped back while the daemon runs, the
// first volume's files are met the same way, and the second's stay on the
// server (the volumes: mounted_volume.h).
//
// At the renamed place the second volume must have the first's device
// number, root inode and covered folder, as a stick of the same kind gets
// them. The kernel hands a freed device number to the next mount made
// anywhere on the machine, which under parallel runs is often another
// test's: the second volume is therefore the first's file system with the
// first's files replaced by the second's, as on a stick whose file system
// gives no id of its own; only the sample of the first's records tells
// them apart. At the kept place the device number plays no part: the
// second volume is a tmpfs of its own.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

struct AnotherCase {
  const char* name;
  bool renamed;  // the folder above renamed (the second at /bm/usb), or the second at the kept place
  bool merge;    // the start-up rescan merges (the session's default) or the local side wins
};

void PrintTo(const AnotherCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderAnother : public MountedVolumeTest, public ::testing::WithParamInterface<AnotherCase> {
 protected:
  // The volume at the sync folder's at_ goes whole (its tmpfs too), after
  // its files are copied to the test's folder `keep`, and a new tmpfs is
  // mounted at the test's folder `name` with `files` and bound at at_.
  // With `over`, the volume there stays mounted below the new one (at_ is
  // a mount point all along: only a look at the volume there tells).
  void SwapForANewVolume(const std::string& keep, const std::string& name,
                         const std::map<std::string, std::string>& files, bool over = false) {
    const std::string folder = place_.path() + "/" + name;
    const std::string unmount = "umount -l '" + sync_ + at_ + "'; umount -l '" + volume_ + "'; ";
    ASSERT_TRUE(InNamespace({"/bin/sh", "-c",
                             "set -e; cp -a '" + volume_ + "' '" + place_.path() + "/" + keep + "'; " +
                                 (over ? std::string() : unmount) + "mkdir -p '" + folder +
                                 "'; mount -t tmpfs -o size=8m tmpfs '" + folder + "'"}));
    volume_ = folder;
    ASSERT_NO_FATAL_FAILURE(Fill(files));
    ASSERT_TRUE(Plug());
  }
  // The volume's files are replaced by `files` and /am is renamed /bm.
  void SwapTheFilesAndRename(SyncBed& bed, const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(InNamespace({"/bin/sh", "-c",
                             "set -e; find '" + volume_ + "' -mindepth 1 -delete; mv '" + sync_ + "/am' '" + sync_ +
                                 "/bm'"}));
    at_ = "/bm/usb";
    for (const auto& [rel, content] : files) bed.WriteLocal(at_ + rel, content, kVolumeTime);
  }
  // Writes `files` (path relative to the volume, content) on the volume,
  // all at one time.
  void Fill(const std::map<std::string, std::string>& files) {
    const std::string view = "/proc/" + std::to_string(holder_.pid()) + "/root" + volume_;
    for (const auto& [rel, content] : files) {
      const std::string full = view + rel;
      std::error_code ec;
      std::filesystem::create_directories(full.substr(0, full.rfind('/')), ec);
      std::ofstream(full, std::ios::binary) << content;
      struct utimbuf times{kVolumeTime, kVolumeTime};
      ASSERT_EQ(0, utime(full.c_str(), &times)) << full;
    }
  }
  // The version the server has of each path (0: none).
  static std::map<std::string, uint64_t> Versions(SyncBed& bed, const std::vector<std::string>& paths) {
    std::map<std::string, uint64_t> out;
    for (const std::string& p : paths) {
      const auto got = bed.server().Get(p);
      out[p] = got.has_value() ? got->version : 0;
    }
    return out;
  }
  static std::string ServerContent(SyncBed& bed, const std::string& path) {
    const auto got = bed.server().Get(path);
    return got.has_value() ? ReadWhole(got->content_path) : std::string();
  }
  static bool Exists(const std::string& full) {
    struct stat st;
    return lstat(full.c_str(), &st) == 0;
  }
  // Remove requests of /am, /am/usb or a path below /am/usb (any of them
  // would take the first volume's files off the server).
  static std::vector<std::string> RemovedOfTheFirst(SyncBed& bed) {
    std::vector<std::string> out;
    for (const std::string& p : Removed(bed)) {
      if (p == "/am" || p == "/am/usb" || p.rfind("/am/usb/", 0) == 0) out.push_back(p);
    }
    return out;
  }
  // The server's objects below `folder` named like a conflict copy of
  // `name`.
  static std::vector<std::string> ConflictCopies(SyncBed& bed, const std::string& folder, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : bed.ServerTree()) {
      if (path.rfind(folder + "/", 0) != 0 || path.find('/', folder.size() + 1) != std::string::npos) continue;
      if (IsConflictName(path.substr(folder.size() + 1), name, bed.options().computer_name, "Conflict")) {
        out.push_back(path);
      }
    }
    return out;
  }

  // The files below the folder `dir` of the test, by path relative to it.
  static std::map<std::string, std::string> FilesOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[e.path().string().substr(dir.size())] = ReadWhole(e.path().string());
    }
    return out;
  }

  static constexpr time_t kVolumeTime = 1600000000;
};

TEST_P(MountedSubFolderAnother, TheFirstVolumesFilesStayOnTheServer) {
  const AnotherCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why, "first", "/am/usb")) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/am/side.txt", "beside the mount point");
  bed.WriteLocal("/am/usb/a.txt", "the first volume's a.txt");
  bed.WriteLocal("/am/usb/only-first.txt", "only on the first volume");
  bed.WriteLocal("/am/usb/d/c.txt", "on both volumes");
  ASSERT_TRUE(bed.WaitConverged());
  const std::vector<std::string> firsts{"/am/usb", "/am/usb/a.txt", "/am/usb/only-first.txt", "/am/usb/d",
                                        "/am/usb/d/c.txt"};
  const std::map<std::string, uint64_t> first_versions = Versions(bed, firsts);
  for (const auto& [path, version] : first_versions) ASSERT_NE(0u, version) << path << " did not go up";

  bed.Kill();
  const std::string at = c.renamed ? "/bm/usb" : "/am/usb";
  const std::map<std::string, std::string> second{{"/a.txt", "the second volume's a.txt, longer"},
                                                  {"/b.txt", "only on the second volume"},
                                                  {"/d/c.txt", "on both volumes"}};
  if (c.renamed) {
    ASSERT_NO_FATAL_FAILURE(SwapTheFilesAndRename(bed, second));
  } else {
    ASSERT_NO_FATAL_FAILURE(SwapForANewVolume("first-copy", "second", second));
  }
  bed.SetSyncMode(!c.merge);
  // What this client no longer has of the first volume stays on the server.
  bed.IgnoreInTrees(c.renamed ? std::vector<std::string>{"/am"} : std::vector<std::string>{"/am/usb"});
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get(at + "/b.txt").has_value(); }, 60s))
      << "the second volume's own file did not go up";
  ASSERT_TRUE(bed.WaitConverged());
  ASSERT_TRUE(bed.WaitDaemonLooked(3));

  // The first volume's files: on the server as they were, none fetched here.
  EXPECT_EQ(first_versions, Versions(bed, firsts));
  EXPECT_EQ("the first volume's a.txt", ServerContent(bed, "/am/usb/a.txt"));
  EXPECT_EQ(std::vector<std::string>{}, RemovedOfTheFirst(bed));
  EXPECT_FALSE(Exists(bed.local(at + "/only-first.txt"))) << "the first volume's file was fetched onto the second";
  EXPECT_FALSE(Exists(bed.local("/am/usb/only-first.txt"))) << "the first volume's file was fetched";
  EXPECT_FALSE(Logged(bed, 0, "moved to", sync_ + "/am/usb")) << "the second volume was taken for the first moved";
  // The second volume's files at its place: its own file, and the one that
  // differs from the server's object of its name, each once.
  EXPECT_EQ("only on the second volume", ServerContent(bed, at + "/b.txt"));
  if (c.renamed) {
    EXPECT_EQ("the second volume's a.txt, longer", ServerContent(bed, at + "/a.txt"));
    EXPECT_EQ("on both volumes", ServerContent(bed, at + "/d/c.txt"));
  } else {
    const std::vector<std::string> copies = ConflictCopies(bed, at, "a.txt");
    ASSERT_EQ(1u, copies.size()) << "the second volume's a.txt did not go up under a conflict name";
    EXPECT_EQ("the second volume's a.txt, longer", ServerContent(bed, copies[0]));
    EXPECT_EQ("the second volume's a.txt, longer", ReadWhole(bed.local(copies[0])));
    // The file both volumes hold is taken as the server's object (its
    // version above), and recorded as it.
    EXPECT_EQ("on both volumes", ReadWhole(bed.local(at + "/d/c.txt")));
  }

  if (!c.renamed) {
    // The first volume back (a copy of it, on a tmpfs of its own) while the
    // daemon runs, mounted over the second, so that the mount point is never
    // seen without a volume: the second's files stay on the server, and the
    // first's are taken as the server's objects of their names.
    const std::map<std::string, uint64_t> second_versions = Versions(bed, {at + "/b.txt"});
    const std::vector<std::string> copies = ConflictCopies(bed, at, "a.txt");
    const size_t mark = bed.daemon().Stdout().size();
    ASSERT_NO_FATAL_FAILURE(
        SwapForANewVolume("second-copy", "third", FilesOf(place_.path() + "/first-copy"), /*over=*/true));
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "another volume", sync_ + at); }, 60s))
        << "the first volume's return was not met";
    ASSERT_TRUE(bed.WaitConverged());
    ASSERT_TRUE(bed.WaitDaemonLooked(3));
    EXPECT_EQ(first_versions, Versions(bed, firsts));
    EXPECT_EQ(second_versions, Versions(bed, {at + "/b.txt"}));
    EXPECT_EQ(copies, ConflictCopies(bed, at, "a.txt"));
    EXPECT_EQ(std::vector<std::string>{}, RemovedOfTheFirst(bed));
    EXPECT_EQ("the first volume's a.txt", ReadWhole(bed.local(at + "/a.txt")));
    EXPECT_FALSE(Exists(bed.local(at + "/b.txt"))) << "the second volume's file was fetched onto the first";
  }
  // Not Finish: the objects kept for the server have no records here.
  bed.ExpectNoWritesInPlace();
  bed.ExpectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedSubFolderAnother,
                         ::testing::Values(AnotherCase{"RenamedPlaceMerged", true, true},
                                           AnotherCase{"RenamedPlaceLocalWins", true, false},
                                           AnotherCase{"KeptPlaceMerged", false, true},
                                           AnotherCase{"KeptPlaceLocalWins", false, false}),
                         [](const ::testing::TestParamInfo<AnotherCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
