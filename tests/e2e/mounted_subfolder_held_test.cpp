// Server changes to a mounted sub-folder whose volume is away (a disk
// unplugged): the folder left behind is not where they belong. Another
// client's edit, new file and remove wait, across restarts too, and are
// carried out on the volume once it is back, judged against its own files;
// nothing is fetched into the bare folder meanwhile, and the volume's older
// copy never goes up over the newer version. A kill after the volume's
// return loses none of them (the volume: mounted_volume.h).
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mounted_volume.h"
#include "support/sync_bed.h"

namespace e2e {
namespace {

enum class Restart {
  kNone,
  kWhileAway,       // killed and started again while the volume is away; then it comes back
  kWithVolumeBack,  // killed while away; the volume comes back; then started
};

struct HeldCase {
  const char* name;
  Restart restart;
  bool volume_edited;  // the volume's copy was edited too (while it was away)
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldChangesBed : public MountedVolumeTest {
 protected:
  // Whether the daemon's output after `mark` shows the change of `path`
  // held for the volume.
  static bool Held(SyncBed& bed, size_t mark, const std::string& path) {
    return Logged(bed, mark, "server change of '" + path + "'", "held until '/mnt' is mounted again");
  }
  // Whether the session's stored sync id is `head`.
  static bool PulledUpTo(SyncBed& bed, uint64_t head) {
    const json rows = SyncBed::Query(bed.event_db_path(), "SELECT value FROM config_table WHERE key = 'sync_id';");
    if (!rows.is_array() || rows.empty()) return false;
    const json& v = rows[0]["value"];
    return (v.is_string() ? v.get<std::string>() : v.dump()) == std::to_string(head);
  }
  // The volume's own file `name`, seen where the holder of its namespace
  // sees it (also while it is not mounted in the sync folder).
  std::string VolumeFile(const std::string& name) const {
    return "/proc/" + std::to_string(holder_.pid()) + "/root" + volume_ + "/" + name;
  }
  bool OnVolume(const std::string& name) const {
    struct stat st;
    return lstat(VolumeFile(name).c_str(), &st) == 0;
  }
  // Writes the volume's own file `name` (while it is not mounted in the
  // sync folder).
  void WriteOnVolume(SyncBed& bed, const std::string& name, const std::string& bytes) {
    bed.Remember(bytes);
    std::ofstream out(VolumeFile(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << "cannot write " << name << " on the volume";
  }
  // Nothing of the server's changes below the mount point arrived locally.
  void ExpectBareFolderUntouched(SyncBed& bed) {
    EXPECT_EQ(0u, FetchedBelowMount(bed));
    for (const auto& [path, entry] : bed.LocalTree()) {
      EXPECT_NE(0u, path.rfind("/mnt/", 0)) << path << " was fetched into the folder left behind";
    }
  }
  // The rows of held changes in the session's event database (-1 when it
  // cannot be read).
  static int HeldRows(SyncBed& bed) {
    const json rows = SyncBed::Query(bed.event_db_path(), "SELECT count(*) AS n FROM held_change_table;");
    if (!rows.is_array() || rows.empty()) return -1;
    const json& n = rows[0]["n"];
    return n.is_number() ? n.get<int>() : std::stoi(n.get<std::string>());
  }
};

class MountedSubFolderHeld : public HeldChangesBed, public ::testing::WithParamInterface<HeldCase> {};

class MountedSubFolderRelease : public HeldChangesBed {};

TEST_P(MountedSubFolderHeld, ServerChangesWaitForTheVolume) {
  const HeldCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why)) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=7\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  const std::string v1 = "v1, synced from the volume";
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/mnt/a.txt", v1);
  bed.WriteLocal("/mnt/b.txt", "removed by another client");
  ASSERT_TRUE(bed.WaitConverged());
  const size_t uploads_of_a = Uploads(bed, "/mnt/a.txt").size();

  ASSERT_TRUE(Unplug());
  const size_t mark = bed.daemon().Stdout().size();
  const std::string v2 = "v2, another client's edit";
  const std::string fresh = "another client's new file";
  bed.PutServer("/mnt/a.txt", v2);
  bed.PutServer("/mnt/c.txt", fresh);
  ASSERT_NE(0u, bed.server().Remove("/mnt/b.txt"));
  // The pull passes them (it does not wait for the volume), and they wait.
  const uint64_t head = bed.server().Head();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return PulledUpTo(bed, head); }, 60s))
      << "the pull did not pass the changes below /mnt";
  ASSERT_TRUE(bed.WaitDaemonLooked());
  ExpectBareFolderUntouched(bed);
  EXPECT_TRUE(Held(bed, mark, "/mnt/a.txt"));
  EXPECT_TRUE(Held(bed, mark, "/mnt/c.txt"));
  EXPECT_TRUE(Held(bed, mark, "/mnt/b.txt"));
  EXPECT_TRUE(OnVolume("b.txt")) << "the volume lost the file the server removed while it was away";
  const std::string edited = "v1 edited on the volume while it was away";
  if (c.volume_edited) WriteOnVolume(bed, "a.txt", edited);

  switch (c.restart) {
    case Restart::kNone:
      ASSERT_TRUE(Plug());
      break;
    case Restart::kWhileAway:
      bed.Kill();
      ASSERT_TRUE(bed.Restart());
      ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, 0, "rescaning directory", sync_); }, 60s))
          << "no rescan at the start";
      ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s)) << "the rescan did not end";
      ASSERT_TRUE(bed.WaitDaemonLooked());
      ExpectBareFolderUntouched(bed);
      ASSERT_TRUE(Plug());
      break;
    case Restart::kWithVolumeBack:
      bed.Kill();
      ASSERT_TRUE(Plug());
      ASSERT_TRUE(bed.Restart());
      break;
  }
  ASSERT_TRUE(bed.WaitConverged());

  std::map<std::string, testsupport::TreeEntry> server = bed.ServerTree();
  EXPECT_EQ(testsupport::Sha256Hex(v2), server["/mnt/a.txt"].sha256) << "the other client's edit was lost";
  EXPECT_EQ(testsupport::Sha256Hex(fresh), server["/mnt/c.txt"].sha256);
  EXPECT_EQ(0u, server.count("/mnt/b.txt")) << "the server's remove was undone";
  EXPECT_FALSE(OnVolume("b.txt")) << "the server's remove was not carried out on the volume";
  const std::string aside = ConflictOf(bed, "a.txt", "/mnt");
  if (c.volume_edited) {
    ASSERT_FALSE(aside.empty()) << "the volume's edit has no conflict copy";
    EXPECT_EQ(testsupport::Sha256Hex(edited), server["/mnt/" + aside].sha256);
  } else {
    EXPECT_EQ("", aside);
    EXPECT_EQ(uploads_of_a, Uploads(bed, "/mnt/a.txt").size()) << "the volume's copy went up again";
  }
  // A copy onto the volume is written under a fresh name beside its target
  // and renamed into place, which the write watch cannot tell from a write
  // in place: the other two checks of Finish only.
  bed.ExpectRecords();
  bed.ExpectNothingLost();
}

// A held change released once the volume is back, and the daemon killed
// while the released change's download waits at the server: the change is
// not lost with the queue; the next start carries it out on the volume.
TEST_F(MountedSubFolderRelease, AKillWhileTheReleasedDownloadWaitsLosesNothing) {
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why)) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=7\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/mnt/a.txt", "v1, synced from the volume");
  ASSERT_TRUE(bed.WaitConverged());
  const size_t uploads_of_a = Uploads(bed, "/mnt/a.txt").size();

  ASSERT_TRUE(Unplug());
  const size_t mark = bed.daemon().Stdout().size();
  const std::string v2 = "v2, another client's edit";
  bed.PutServer("/mnt/a.txt", v2);
  const uint64_t head = bed.server().Head();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return PulledUpTo(bed, head) && Held(bed, mark, "/mnt/a.txt"); }, 60s))
      << "the edit below /mnt was not held";
  ASSERT_EQ(1, HeldRows(bed));

  // Plugged back: the look releases the change, whose download waits.
  const uint64_t rule = bed.server().Fault(
      {{"action", "resume_download"}, {"path", "/mnt/a.txt"}, {"hold", "fetch"}, {"hold_max_ms", 240000}});
  ASSERT_NE(0u, rule);
  ASSERT_TRUE(Plug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(rule); }, 60s))
      << "the released change was not fetched";
  EXPECT_EQ(1, HeldRows(bed)) << "the released change is forgotten before it is carried out";
  bed.Kill();
  ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", "fetch"}}).value_or(json()).value("ok", false));

  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(bed.WaitConverged());
  std::map<std::string, testsupport::TreeEntry> server = bed.ServerTree();
  EXPECT_EQ(testsupport::Sha256Hex(v2), server["/mnt/a.txt"].sha256) << "the other client's edit was lost";
  EXPECT_EQ(testsupport::Sha256Hex(v2), bed.LocalTree()["/mnt/a.txt"].sha256) << "the volume kept its old copy";
  EXPECT_EQ("", ConflictOf(bed, "a.txt", "/mnt"));
  EXPECT_EQ(uploads_of_a, Uploads(bed, "/mnt/a.txt").size()) << "the volume's copy went up again";
  EXPECT_EQ(0, HeldRows(bed)) << "a change carried out is still held";
  bed.ExpectRecords();
  bed.ExpectNothingLost();
}

// A server change of a file of the bare folder (written while the volume
// was away, up and recorded) pulled while the volume covers it again: it is
// not the volume's, so it waits for the bare folder, across a kill too,
// and is carried out there once the volume is away again. Nothing of it
// reaches the volume.
struct BareCase {
  const char* name;
  bool remove;  // the other client removes the file (else edits it)
  bool kill;    // the daemon killed and started again while the change waits
};

void PrintTo(const BareCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderBareHeld : public HeldChangesBed, public ::testing::WithParamInterface<BareCase> {};

TEST_P(MountedSubFolderBareHeld, AChangeOfTheBareFolderWaitsForIt) {
  const BareCase& c = GetParam();
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why)) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=7\nsyncer_debug=6\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  const std::string on_volume = "the volume's own file";
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/mnt/a.txt", on_volume);
  ASSERT_TRUE(bed.WaitConverged());
  const auto volume_file = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(volume_file.has_value());

  size_t mark = bed.daemon().Stdout().size();
  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "is away", "/mnt"); }, 60s))
      << "the daemon did not see the volume away";
  const std::string bare_v1 = "written in the bare folder";
  bed.WriteLocal("/mnt/b.txt", bare_v1);
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        const json rows = SyncBed::Query(bed.event_db_path(),
                                         "SELECT count(*) AS n FROM event_table e JOIN mount_side_table s "
                                         "ON s.path = e.path WHERE e.path = '/mnt/b.txt' AND s.kind = 1;");
        return bed.server().Get("/mnt/b.txt").has_value() && rows.is_array() && rows.size() == 1 &&
               rows[0].value("n", 0) == 1;
      },
      60s))
      << "the bare folder's file did not go up as the bare folder's";

  mark = bed.daemon().Stdout().size();
  ASSERT_TRUE(Plug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "is back", "/mnt"); }, 60s))
      << "the daemon did not see the volume back";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
  mark = bed.daemon().Stdout().size();
  const std::string v2 = "v2, another client's edit of the bare folder's file";
  if (c.remove) {
    ASSERT_NE(0u, bed.server().Remove("/mnt/b.txt"));
  } else {
    bed.PutServer("/mnt/b.txt", v2);
  }
  const uint64_t head = bed.server().Head();
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        return PulledUpTo(bed, head) &&
               Logged(bed, mark, "server change of '/mnt/b.txt'", "held until '/mnt' is away again");
      },
      60s))
      << "the change of the bare folder's file did not wait for it";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  EXPECT_FALSE(OnVolume("b.txt")) << "the bare folder's file was fetched onto the volume";
  EXPECT_EQ(1, HeldRows(bed));
  EXPECT_FALSE(About(bed, "locked_file", "/mnt/b.txt").empty()) << "the user interface was not told of the wait";
  if (c.kill) {
    bed.Kill();
    ASSERT_TRUE(bed.Restart());
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
    ASSERT_TRUE(bed.WaitDaemonLooked(3));
    EXPECT_FALSE(OnVolume("b.txt")) << "the bare folder's file was fetched onto the volume after the restart";
    EXPECT_EQ(1, HeldRows(bed)) << "the waiting change was lost with the restart";
  }
  std::map<std::string, testsupport::TreeEntry> local = bed.LocalTree();
  EXPECT_EQ(testsupport::Sha256Hex(on_volume), local["/mnt/a.txt"].sha256);
  for (const auto& [path, entry] : local) {
    if (path.rfind("/mnt/", 0) == 0) {
      EXPECT_EQ("/mnt/a.txt", path) << "something foreign on the volume";
    }
  }

  // Away again: the change is carried out against the bare folder.
  ASSERT_TRUE(Unplug());
  const std::string bare = bed.local("/mnt/b.txt");
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        struct stat st;
        const bool there = lstat(bare.c_str(), &st) == 0;
        if (c.remove) return !there;
        return there && ReadWhole(bare) == v2;
      },
      60s))
      << "the change did not reach the bare folder";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return HeldRows(bed) == 0 && bed.Idle(); }, 60s))
      << "the change carried out is still held";
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  std::map<std::string, testsupport::TreeEntry> server = bed.ServerTree();
  if (c.remove) {
    EXPECT_EQ(0u, server.count("/mnt/b.txt")) << "the server's remove was undone";
  } else {
    EXPECT_EQ(testsupport::Sha256Hex(v2), server["/mnt/b.txt"].sha256) << "the other client's edit was lost";
  }
  EXPECT_EQ("", ConflictOf(bed, "b.txt", "/mnt"));
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
  const auto after = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(after.has_value()) << "the volume's file was removed on the server";
  EXPECT_EQ(volume_file->version, after->version);
  // The volume itself, seen where its holder sees it: as it was.
  EXPECT_FALSE(OnVolume("b.txt"));
  EXPECT_EQ(on_volume, ReadWhole(VolumeFile("a.txt")));
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedSubFolderBareHeld,
                         ::testing::Values(BareCase{"Edit", false, false}, BareCase{"EditAcrossAKill", false, true},
                                           BareCase{"Remove", true, false}, BareCase{"RemoveAcrossAKill", true, true}),
                         [](const ::testing::TestParamInfo<BareCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, MountedSubFolderHeld,
    ::testing::Values(HeldCase{"NoRestart", Restart::kNone, false},
                      HeldCase{"NoRestartVolumeEdited", Restart::kNone, true},
                      HeldCase{"RestartWhileAway", Restart::kWhileAway, false},
                      HeldCase{"RestartWhileAwayVolumeEdited", Restart::kWhileAway, true},
                      HeldCase{"RestartWithVolumeBack", Restart::kWithVolumeBack, false}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
