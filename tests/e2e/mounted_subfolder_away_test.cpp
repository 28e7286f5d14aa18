// While a volume mounted in the sync folder is away (a bind mount undone:
// the watcher hears nothing of it), only what lay on it waits: the folder
// it left behind is watched and synchronised like any other, what the user
// makes there goes up and its delete too, and the volume's own objects get
// no remove. The bare folder removed ends the wait: the server keeps the
// volume's objects and the daemon forgets the mount point (the volume:
// mounted_volume.h).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

class MountedSubFolderAway : public MountedVolumeTest {
 protected:
  // A bed with the volume bound at `at`; null, with the reason in `why`,
  // where the volume cannot be held.
  SyncBed* StartOn(const std::string& at, std::string* why) {
    SyncBedOptions options = Defaults();
    if (!HoldVolume(options, why, "one", at)) return nullptr;
    options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
    return &Bed(options);
  }
  void ExpectServerKeeps(SyncBed& bed, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      EXPECT_TRUE(bed.server().Get(path).has_value()) << path << " was removed on the server";
    }
  }
  static bool OnServer(SyncBed& bed, const std::string& path, bool there) {
    if (ServerStandIn::WaitFor([&] { return bed.server().Get(path).has_value() == there; }, 60s)) return true;
    // What the daemon said of the path, for the failure.
    const std::string out = bed.daemon().Stdout();
    std::string lines;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.find(path) != std::string::npos && line.find("Notification") == std::string::npos) lines += line + "\n";
    }
    ADD_FAILURE() << "the daemon's lines about " << path << ":\n" << lines;
    return false;
  }
  // Up on the server and recorded by the daemon: a delete from now on is
  // the user's delete of a recorded object (one between the server's
  // commit and the record is a delete during the upload).
  static bool UpAndRecorded(SyncBed& bed, const std::string& path) {
    if (!OnServer(bed, path, true)) return false;
    const std::string sql = "SELECT count(*) AS n FROM event_table WHERE path = '" + path + "';";
    return ServerStandIn::WaitFor(
        [&] {
          const nlohmann::json rows = SyncBed::Query(bed.event_db_path(), sql);
          return rows.is_array() && rows.size() == 1 && rows[0].value("n", 0) == 1;
        },
        60s);
  }
  // The notices of the user interface about the mount point `at`.
  static size_t Notices(SyncBed& bed, const std::string& at) { return About(bed, "locked_file", at).size(); }
};

// Written into the bare folder after the bind mount was undone, a file goes
// up and so does its delete; again across a restart with the volume still
// away. The volume's objects get no remove and none is fetched into the
// bare folder; the user interface hears of the volume once. Mounted again,
// every object is where its record says.
TEST_F(MountedSubFolderAway, TheBareFolderIsSynchronisedWhileTheVolumeIsAway) {
  std::string why;
  SyncBed* held = StartOn("/mnt", &why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/mnt/a.txt", "on the volume");
  bed.WriteLocal("/mnt/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());
  const std::vector<std::string> volume{"/mnt", "/mnt/a.txt", "/mnt/d", "/mnt/d/c.txt"};

  ASSERT_TRUE(Unplug());
  bed.WriteLocal("/mnt/new.txt", "made in the folder the volume left");
  ASSERT_TRUE(UpAndRecorded(bed, "/mnt/new.txt")) << "the file made in the bare folder did not go up";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Notices(bed, "/mnt") > 0; }, 60s))
      << "the user interface was not told that the volume is away";
  ASSERT_EQ(0, unlink(bed.local("/mnt/new.txt").c_str()));
  ASSERT_TRUE(OnServer(bed, "/mnt/new.txt", false)) << "the delete in the bare folder did not go up";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ(std::vector<std::string>{"/mnt/new.txt"}, Removed(bed));
  EXPECT_EQ(1u, Notices(bed, "/mnt"));
  ExpectServerKeeps(bed, volume);

  // Across a restart, the volume still away: the rescan at the start sends
  // the new file, and its delete goes up.
  bed.Kill();
  bed.WriteLocal("/mnt/later.txt", "made while the daemon was down");
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(UpAndRecorded(bed, "/mnt/later.txt")) << "the file made while the daemon was down did not go up";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Notices(bed, "/mnt") > 1; }, 60s))
      << "the restarted daemon did not look at the volume";
  ASSERT_EQ(0, unlink(bed.local("/mnt/later.txt").c_str()));
  ASSERT_TRUE(OnServer(bed, "/mnt/later.txt", false)) << "the delete after the restart did not go up";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ((std::vector<std::string>{"/mnt/new.txt", "/mnt/later.txt"}), Removed(bed));
  ExpectServerKeeps(bed, volume);
  EXPECT_EQ(0u, FetchedBelowMount(bed));

  // Mounted again: the volume is watched and compared again, nothing of it
  // is transferred or removed.
  const std::map<std::string, int> uploads = SentBelowMount(bed);
  ASSERT_TRUE(Plug());
  ASSERT_TRUE(bed.WaitConverged());
  bed.WriteLocal("/mnt/d/back.txt", "on the volume once it is back");
  ASSERT_TRUE(OnServer(bed, "/mnt/d/back.txt", true)) << "a write on the volume back was not heard";
  EXPECT_EQ(0u, FetchedBelowMount(bed));
  EXPECT_EQ((std::vector<std::string>{"/mnt/new.txt", "/mnt/later.txt"}), Removed(bed));
  EXPECT_EQ(uploads.at("/mnt/a.txt"), SentBelowMount(bed).at("/mnt/a.txt"));
  bed.Finish();
}

// The user removes the bare folder (with a file made there) while the
// volume is away: the file's delete goes up, the server keeps the volume's
// objects and the mount point, and the daemon forgets the mount point: a
// restart neither removes nor fetches the volume's objects, and a file
// made in the folder made again, then deleted, is removed on the server.
TEST_F(MountedSubFolderAway, TheBareFolderRemovedEndsTheWait) {
  std::string why;
  SyncBed* held = StartOn("/mnt", &why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  for (const std::string path : {"/mnt/a.txt", "/mnt/b.txt", "/mnt/d/c.txt"}) bed.WriteLocal(path, "on " + path);
  ASSERT_TRUE(bed.WaitConverged());
  const std::vector<std::string> volume{"/mnt", "/mnt/a.txt", "/mnt/b.txt", "/mnt/d", "/mnt/d/c.txt"};

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Notices(bed, "/mnt") > 0; }, 60s))
      << "the user interface was not told that the volume is away";
  bed.WriteLocal("/mnt/new.txt", "made in the folder the volume left");
  ASSERT_TRUE(UpAndRecorded(bed, "/mnt/new.txt")) << "the file made in the bare folder did not go up";
  std::filesystem::remove_all(bed.local("/mnt"));
  ASSERT_TRUE(OnServer(bed, "/mnt/new.txt", false)) << "the delete in the bare folder did not go up";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ(std::vector<std::string>{"/mnt/new.txt"}, Removed(bed));
  ExpectServerKeeps(bed, volume);
  EXPECT_EQ(1u, Notices(bed, "/mnt"));
  const nlohmann::json kept = SyncBed::Query(bed.event_db_path(), "SELECT count(*) AS n FROM mount_point_table;");
  ASSERT_TRUE(kept.is_array() && kept.size() == 1) << kept.dump();
  EXPECT_EQ(0, kept[0].value("n", -1)) << "the mount point is still kept";

  bed.Kill();
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, 0, "rescaning directory", sync_); }, 60s))
      << "no rescan at the start";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s)) << "the rescan did not end";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ(std::vector<std::string>{"/mnt/new.txt"}, Removed(bed));
  EXPECT_EQ(0u, FetchedBelowMount(bed));
  ExpectServerKeeps(bed, volume);

  // The folder made again is an ordinary folder: a file made there and
  // deleted is removed on the server.
  bed.WriteLocal("/mnt/again.txt", "in the folder made again");
  ASSERT_TRUE(UpAndRecorded(bed, "/mnt/again.txt")) << "the file in the folder made again did not go up";
  ASSERT_EQ(0, unlink(bed.local("/mnt/again.txt").c_str()));
  ASSERT_TRUE(OnServer(bed, "/mnt/again.txt", false)) << "the delete in the folder made again did not go up";
  EXPECT_EQ((std::vector<std::string>{"/mnt/new.txt", "/mnt/again.txt"}), Removed(bed));
  ExpectServerKeeps(bed, volume);
}

// rm -r of a folder above the mount point while the volume is away: every
// object in it but the volume's is removed on the server; the server keeps
// the folders on the way to the volume's objects and those objects.
TEST_F(MountedSubFolderAway, ADeleteAboveTheMountPointRemovesAllButTheVolume) {
  std::string why;
  SyncBed* held = StartOn("/am/usb", &why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/am/side.txt", "beside the mount point");
  bed.WriteLocal("/am/sub/s.txt", "in a folder beside the mount point");
  bed.WriteLocal("/am/usb/a.txt", "on the volume");
  bed.WriteLocal("/am/usb/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Notices(bed, "/am/usb") > 0; }, 60s))
      << "the user interface was not told that the volume is away";
  bed.WriteLocal("/am/usb/new.txt", "made in the folder the volume left");
  ASSERT_TRUE(UpAndRecorded(bed, "/am/usb/new.txt")) << "the file made in the bare folder did not go up";
  std::filesystem::remove_all(bed.local("/am"));
  for (const std::string path : {"/am/side.txt", "/am/sub", "/am/usb/new.txt"}) {
    ASSERT_TRUE(OnServer(bed, path, false)) << "the delete of " << path << " did not go up";
  }
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  ExpectServerKeeps(bed, {"/top.txt", "/am", "/am/usb", "/am/usb/a.txt", "/am/usb/d", "/am/usb/d/c.txt"});
  const std::set<std::string> allowed{"/am/side.txt", "/am/sub", "/am/sub/s.txt", "/am/usb/new.txt"};
  for (const std::string& path : Removed(bed)) EXPECT_EQ(1u, allowed.count(path)) << path << " was removed";
  const nlohmann::json kept = SyncBed::Query(bed.event_db_path(), "SELECT count(*) AS n FROM mount_point_table;");
  ASSERT_TRUE(kept.is_array() && kept.size() == 1) << kept.dump();
  EXPECT_EQ(0, kept[0].value("n", -1)) << "the mount point is still kept";
}

// A file written into the bare folder under the name of one of the
// volume's files is not that file: on the server the volume's file keeps
// its name and content, and the bare folder's goes up under a conflict
// name. Mounted again, the volume's file is as it was, here and there.
TEST_F(MountedSubFolderAway, ABareFileWithAVolumeFilesNameGoesUpUnderAConflictName) {
  std::string why;
  SyncBed* held = StartOn("/mnt", &why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);
  const std::string on_volume = "on the volume";
  const std::string in_bare = "written in the bare folder, longer";
  bed.WriteLocal("/mnt/a.txt", on_volume);
  ASSERT_TRUE(bed.WaitConverged());
  const auto before = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(before.has_value());

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Notices(bed, "/mnt") > 0; }, 60s))
      << "the user interface was not told that the volume is away";
  bed.WriteLocal("/mnt/a.txt", in_bare);
  // The bare file under its conflict name, up and recorded.
  std::string aside;
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        for (const ServerStandIn::Object& o : bed.server().List("/mnt")) {
          const std::string name = o.path.substr(o.path.rfind('/') + 1);
          if (IsConflictName(name, "a.txt", bed.options().computer_name)) aside = o.path;
        }
        return !aside.empty();
      },
      60s))
      << "the bare file did not go up under a conflict name";
  ASSERT_TRUE(UpAndRecorded(bed, aside));
  EXPECT_EQ(in_bare, ReadWhole(bed.server().Get(aside)->content_path));
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  const auto during = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(during.has_value()) << "the volume's file was removed on the server";
  EXPECT_EQ(before->version, during->version) << "the volume's file was replaced on the server";
  EXPECT_EQ(on_volume, ReadWhole(during->content_path));
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));

  // Mounted again: the bare folder's file is covered, and kept on the
  // server (the trees differ by it until the volume goes again).
  const size_t from = bed.daemon().Stdout().size();
  ASSERT_TRUE(Plug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, from, "is back", "/mnt"); }, 60s))
      << "the daemon did not see the volume back";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ(on_volume, ReadWhole(bed.local("/mnt/a.txt")));
  const auto after = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(before->version, after->version);
  EXPECT_EQ(on_volume, ReadWhole(after->content_path));
  EXPECT_TRUE(bed.server().Get(aside).has_value()) << "the bare folder's file was removed with the volume back";
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
  EXPECT_EQ(0u, FetchedBelowMount(bed));
}

// An object written into the bare folder while the daemon is stopped, with
// the name of one of the volume's objects: the rescans at the start send it
// up under a conflict name (no write of the user's follows to be heard),
// the volume's object keeps its name and version on the server, nothing is
// removed or fetched, and mounted again the volume's object is as it was.
// Also a file of the volume's file's size and time (a comparison with the
// volume's record would find them alike), and a folder with a file in it.
struct StoppedCase {
  const char* name;
  bool folder;      // the volume's /mnt/d/v.txt; the bare /mnt/d/x.txt (else /mnt/a.txt both)
  bool same_stamp;  // the bare file has the volume's file's size and time
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderAwayStopped : public MountedSubFolderAway, public ::testing::WithParamInterface<StoppedCase> {
 protected:
  // The paths downloaded, for a failure.
  static std::string Fetched(SyncBed& bed) {
    std::string out;
    for (const json& e : bed.JournalOf("request", "resume_download")) out += e["request"].value("path", "") + " ";
    return out;
  }
};

TEST_P(MountedSubFolderAwayStopped, ABareObjectWithAVolumeObjectsNameGoesUpAtTheStart) {
  const StoppedCase& c = GetParam();
  std::string why;
  SyncBed* held = StartOn("/mnt", &why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);
  const std::string on_volume = "on the volume, synced";
  const std::string in_bare = c.same_stamp ? "the bare one, written" : "written in the bare folder while stopped";
  ASSERT_TRUE(!c.same_stamp || on_volume.size() == in_bare.size());
  const time_t stamp = time(nullptr) - 3600;  // an earlier second: the record vouches for it
  const std::string volume_file = c.folder ? "/mnt/d/v.txt" : "/mnt/a.txt";
  const std::string bare_file = c.folder ? "/mnt/d/x.txt" : "/mnt/a.txt";
  const std::string name = c.folder ? "d" : "a.txt";
  bed.WriteLocal(volume_file, on_volume, stamp);
  ASSERT_TRUE(bed.WaitConverged());
  const auto before = bed.server().Get(volume_file);
  ASSERT_TRUE(before.has_value());

  bed.Kill();
  ASSERT_TRUE(Unplug());
  bed.WriteLocal(bare_file, in_bare, c.same_stamp ? stamp : 0);
  ASSERT_TRUE(bed.Restart());
  std::string aside;
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        for (const ServerStandIn::Object& o : bed.server().List("/mnt")) {
          const size_t slash = o.path.rfind('/');
          if (o.path.substr(0, slash) != "/mnt" || o.is_dir != c.folder) continue;
          if (IsConflictName(o.path.substr(slash + 1), name, bed.options().computer_name)) aside = o.path;
        }
        return !aside.empty();
      },
      60s))
      << "the bare object did not go up under a conflict name at the start";
  const std::string aside_file = c.folder ? aside + "/x.txt" : aside;
  ASSERT_TRUE(UpAndRecorded(bed, aside_file));
  EXPECT_EQ(in_bare, ReadWhole(bed.server().Get(aside_file)->content_path));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  const auto during = bed.server().Get(volume_file);
  ASSERT_TRUE(during.has_value()) << "the volume's file was removed on the server";
  EXPECT_EQ(before->version, during->version) << "the volume's file was replaced on the server";
  EXPECT_EQ(on_volume, ReadWhole(during->content_path));
  EXPECT_FALSE(bed.server().Get("/mnt/d/x.txt").has_value()) << "the bare file went into the volume's folder";
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
  EXPECT_EQ(0u, FetchedBelowMount(bed)) << Fetched(bed);

  const size_t from = bed.daemon().Stdout().size();
  ASSERT_TRUE(Plug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, from, "is back", "/mnt"); }, 60s))
      << "the daemon did not see the volume back";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_EQ(on_volume, ReadWhole(bed.local(volume_file)));
  const auto after = bed.server().Get(volume_file);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(before->version, after->version);
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
  EXPECT_EQ(0u, FetchedBelowMount(bed)) << Fetched(bed);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedSubFolderAwayStopped,
                         ::testing::Values(StoppedCase{"File", false, false},
                                           StoppedCase{"FileOfTheSameSizeAndTime", false, true},
                                           StoppedCase{"FolderWithAFile", true, false}),
                         [](const ::testing::TestParamInfo<StoppedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
