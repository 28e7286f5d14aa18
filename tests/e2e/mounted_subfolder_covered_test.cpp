// A volume mounted over a folder whose records were written for the folder
// itself (its mount point forgotten when the folder was removed, the
// folder made again by a download): the records there are the covered
// folder's, and the volume's older copy of a file another client changed
// meanwhile goes up under a conflict name, while the newer version comes
// down onto the volume at the file's name. Both versions stand on both
// sides; no upload replaces the newer one. This holds whether the volume
// comes back while the daemon is stopped or while it runs, when only the
// mount table tells of it (the volume: mounted_volume.h).
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

class MountedSubFolderCovered : public MountedVolumeTest {
 protected:
  static constexpr char kOnVolume[] = "v1, as the volume keeps it";
  static constexpr char kNewer[] = "v2, another client's newer version";

  static bool Exists(const std::string& full) {
    struct stat st;
    return lstat(full.c_str(), &st) == 0;
  }
  static int Count(SyncBed& bed, const std::string& sql) {
    const nlohmann::json rows = SyncBed::Query(bed.event_db_path(), sql);
    return rows.is_array() && rows.size() == 1 ? rows[0].value("n", -1) : -1;
  }
  static bool Forgotten(SyncBed& bed) {
    return ServerStandIn::WaitFor([&] { return Count(bed, "SELECT count(*) AS n FROM mount_point_table;") == 0; },
                                  60s);
  }
  // The volume with a.txt (v1) beside /top.txt, synchronised.
  SyncBed* Start(std::string* why) {
    SyncBedOptions options = Defaults();
    if (!HoldVolume(options, why)) return nullptr;
    options.log_levels += "worker_debug=6\nsyncer_debug=6\n";
    SyncBed& bed = Bed(options);
    bed.WriteLocal("/top.txt", "beside it");
    bed.WriteLocal("/mnt/a.txt", kOnVolume);
    EXPECT_TRUE(bed.WaitConverged());
    return &bed;
  }
  // Another client puts v2 at /mnt/a.txt, and it comes down into the
  // plain folder /mnt: its version on the server.
  static uint64_t NewerComesDown(SyncBed& bed) {
    bed.PutServer("/mnt/a.txt", kNewer);
    EXPECT_TRUE(ServerStandIn::WaitFor([&] { return ReadWhole(bed.local("/mnt/a.txt")) == kNewer; }, 60s))
        << "another client's version did not come down into the folder";
    EXPECT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
    const auto newer = bed.server().Get("/mnt/a.txt");
    return newer.has_value() ? newer->version : 0;
  }
  // The path of the object under a conflict name for a.txt in /mnt on the
  // server ("" while there is none).
  static std::string Aside(SyncBed& bed) {
    for (const ServerStandIn::Object& o : bed.server().List("/mnt")) {
      if (IsConflictName(o.path.substr(o.path.rfind('/') + 1), "a.txt", bed.options().computer_name)) return o.path;
    }
    return "";
  }
  // Once the volume's v1 is up under a conflict name: the server keeps v2
  // at a.txt (its version `newer`), v2 came down onto the volume at a.txt
  // and is recorded as the volume's, both sides hold the same, no upload
  // of a.txt went since `sent`, nothing was removed, and a file written on
  // the volume goes up.
  void ExpectBothVersionsKept(SyncBed& bed, uint64_t newer, const std::map<std::string, int>& sent) {
    std::string aside;
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !(aside = Aside(bed)).empty(); }, 60s))
        << "the volume's copy did not go up under a conflict name";
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return ReadWhole(bed.local("/mnt/a.txt")) == kNewer; }, 60s))
        << "the server's version did not come down onto the volume at a.txt";
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
    ASSERT_TRUE(bed.WaitDaemonLooked(3));
    EXPECT_TRUE(bed.WaitConverged()) << bed.last_difference();
    EXPECT_EQ(1, Count(bed, "SELECT count(*) AS n FROM event_table WHERE path = '/mnt/a.txt';"));
    EXPECT_EQ(0, Count(bed, "SELECT count(*) AS n FROM mount_side_table WHERE path = '/mnt/a.txt';"))
        << "a.txt's record is still the covered folder's";
    EXPECT_EQ(0, Count(bed, "SELECT count(*) AS n FROM held_change_table;")) << "a server change is still held";
    EXPECT_EQ(kOnVolume, ReadWhole(bed.server().Get(aside)->content_path));
    const auto kept = bed.server().Get("/mnt/a.txt");
    ASSERT_TRUE(kept.has_value()) << "a.txt was removed on the server";
    EXPECT_EQ(newer, kept->version) << "the newer version was replaced on the server";
    EXPECT_EQ(kNewer, ReadWhole(kept->content_path));
    EXPECT_EQ(sent.count("/mnt/a.txt") != 0 ? sent.at("/mnt/a.txt") : 0, SentBelowMount(bed)["/mnt/a.txt"])
        << "a.txt was uploaded over the newer version";
    EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
    EXPECT_EQ(kOnVolume, ReadWhole(bed.local(aside)));
    EXPECT_EQ(1, Count(bed, "SELECT count(*) AS n FROM mount_point_table WHERE path = '/mnt';"))
        << "the folder the volume covers is not kept as its mount point";

    bed.WriteLocal("/mnt/later.txt", "written on the volume");
    EXPECT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get("/mnt/later.txt").has_value(); }, 60s))
        << "a file written on the volume did not go up";
  }
};

// The volume forgotten at a start (it was unmounted and its folder removed,
// as an automounter does), the folder back as a plain one, another client's
// v2 downloaded into it; the volume (v1) mounted there again while the
// daemon is stopped. With another client's new file beside a.txt meanwhile,
// the start pulls it onto the volume before its rescan: that write keeps
// the folder as a mount point first.
struct ForgottenCase {
  const char* name;
  bool beside;  // another client's file put at /mnt/b.txt while the daemon is stopped
};

void PrintTo(const ForgottenCase& c, std::ostream* os) { *os << c.name; }

class MountedSubFolderCoveredAtAStart : public MountedSubFolderCovered,
                                        public ::testing::WithParamInterface<ForgottenCase> {};

TEST_P(MountedSubFolderCoveredAtAStart, AVolumeForgottenAtAStartKeepsTheNewerVersionWhenItComesBack) {
  const ForgottenCase& c = GetParam();
  std::string why;
  SyncBed* held = Start(&why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);

  bed.Kill();
  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(InNamespace({"/bin/rmdir", sync_ + "/mnt"}));
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Exists(bed.local("/mnt")); }, 60s))
      << "the folder did not come back";
  ASSERT_TRUE(Forgotten(bed)) << "the mount point is still kept";
  const uint64_t newer = NewerComesDown(bed);

  bed.Kill();
  ASSERT_TRUE(Plug());
  const std::map<std::string, int> sent = SentBelowMount(bed);
  const std::string beside = "another client's file beside it";
  if (c.beside) bed.PutServer("/mnt/b.txt", beside);
  ASSERT_TRUE(bed.Restart());
  ExpectBothVersionsKept(bed, newer, sent);
  if (!c.beside) {
    bed.Finish();
    return;
  }
  EXPECT_EQ(beside, ReadWhole(bed.local("/mnt/b.txt"))) << "the file beside did not come down";
  // A copy onto the volume is written under a fresh name beside its target
  // and renamed into place, which the write watch cannot tell from a write
  // in place: the other two checks of Finish only.
  bed.ExpectRecords();
  bed.ExpectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedSubFolderCoveredAtAStart,
                         ::testing::Values(ForgottenCase{"Alone", false}, ForgottenCase{"WithAServerFileBeside", true}),
                         [](const ::testing::TestParamInfo<ForgottenCase>& info) {
                           return std::string(info.param.name);
                         });

// The same while the daemon runs: the volume goes, its bare folder is
// removed, v2 comes down into the folder made again, and the volume (v1)
// is mounted there. No watcher event tells of a mount: the daemon meets it
// by the mount table.
TEST_F(MountedSubFolderCovered, AVolumeMountedOverAFolderWhileTheDaemonRunsKeepsTheNewerVersion) {
  std::string why;
  SyncBed* held = Start(&why);
  if (held == nullptr) GTEST_SKIP() << why;
  SyncBed& bed = *held;
  ASSERT_TRUE(started_);

  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/mnt").empty(); }, 60s))
      << "the user interface was not told that the volume is away";
  std::filesystem::remove(bed.local("/mnt"));
  ASSERT_TRUE(Forgotten(bed)) << "the removed folder's mount point is still kept";
  const uint64_t newer = NewerComesDown(bed);

  const std::map<std::string, int> sent = SentBelowMount(bed);
  ASSERT_TRUE(Plug());
  ExpectBothVersionsKept(bed, newer, sent);
  if (HasFatalFailure()) return;

  // The volume away again: the covered folder's a.txt lies at the name of
  // the volume's record now, so it goes up under a conflict name of its
  // own, and the server's a.txt stays the volume's; back again, the volume
  // holds it as recorded.
  const size_t copies = bed.server().List("/mnt").size();
  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().List("/mnt").size() > copies; }, 60s))
      << "the covered folder's a.txt did not go up under a conflict name";
  ASSERT_TRUE(Plug());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s));
  ASSERT_TRUE(bed.WaitDaemonLooked(3));
  const auto kept = bed.server().Get("/mnt/a.txt");
  ASSERT_TRUE(kept.has_value()) << "a.txt was removed on the server";
  EXPECT_EQ(newer, kept->version);
  EXPECT_EQ(sent.count("/mnt/a.txt") != 0 ? sent.at("/mnt/a.txt") : 0, SentBelowMount(bed)["/mnt/a.txt"]);
  EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
  EXPECT_EQ(kNewer, ReadWhole(bed.local("/mnt/a.txt")));
  bed.Finish();
}

}  // namespace
}  // namespace e2e
