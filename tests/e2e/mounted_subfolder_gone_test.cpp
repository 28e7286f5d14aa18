// A sub-folder of the sync folder that is a file system of its own goes
// away (a disk unplugged, a share dropped) with everything on it: the user
// deleted none of it, so no remove reaches the server for it and nothing of
// it is fetched again into the folder left behind, at run time or at the
// next start; once it is mounted again its objects are found where their
// records say (the volume: mounted_volume.h).
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "mounted_volume.h"

namespace e2e {
namespace {

class MountedSubFolderGone : public MountedVolumeTest {
 protected:
  void ExpectServerKeepsTheVolume(SyncBed& bed) {
    for (const std::string path : {"/mnt", "/mnt/a.txt", "/mnt/b.txt", "/mnt/d", "/mnt/d/c.txt"}) {
      EXPECT_TRUE(bed.server().Get(path).has_value()) << path << " was removed on the server";
    }
  }
};

// The echo of an upload on the volume is queued before the upload's record
// is written, and the volume goes away before the echo is handled: the
// echo finds the file gone and no newer than its record, and its remove
// must not go up. A user's delete of the last file of an ordinary folder
// meanwhile still does. Mounted again, nothing is transferred for it.
TEST_F(MountedSubFolderGone, AnEchoAfterTheVolumeWentRemovesNothing) {
  SyncBedOptions options = Defaults();
  std::string why;
  if (!HoldVolume(options, &why)) GTEST_SKIP() << why;
  options.log_levels += "worker_debug=6\nevent_mgr_debug=7\n";
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal("/top.txt", "beside it");
  bed.WriteLocal("/plain/only.txt", "the only file of an ordinary folder");
  bed.WriteLocal("/mnt/b.txt", "on the volume");
  bed.WriteLocal("/mnt/d/c.txt", "deeper on the volume");
  ASSERT_TRUE(bed.WaitConverged());

  // The upload of /mnt/a.txt is committed and its reply held, so that the
  // pull brings its echo before its record is written. (Written while the
  // session is paused: one upload, of the whole content.)
  ASSERT_FALSE(bed.Action("pause").hasMember("error"));
  bed.WriteLocal("/mnt/a.txt", "new on the volume");
  ASSERT_NE(0u, bed.server().Fault({{"action", "upload"}, {"path", "/mnt/a.txt"}, {"hold_reply", "up"}}));
  const size_t mark = bed.daemon().Stdout().size();
  ASSERT_FALSE(bed.Action("resume").hasMember("error"));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, mark, "PushServerEvent", "/mnt/a.txt"); }, 60s))
      << "the echo of /mnt/a.txt was not queued";
  ASSERT_TRUE(Unplug());
  ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", "up"}}).value_or(json()).value("ok", false));
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return Logged(bed, mark, "is gone locally and no newer than its record", sync_ + "/mnt/a.txt"); }, 60s))
      << "the echo of /mnt/a.txt was not handled";

  // The user's own delete in an ordinary folder goes up.
  ASSERT_EQ(0, unlink(bed.local("/plain/only.txt").c_str()));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.server().Get("/plain/only.txt").has_value(); }, 60s))
      << "the user's delete of /plain/only.txt did not go up";
  ASSERT_TRUE(bed.WaitDaemonLooked());
  EXPECT_EQ(std::vector<std::string>{"/plain/only.txt"}, Removed(bed));
  ExpectServerKeepsTheVolume(bed);
  EXPECT_EQ(0u, FetchedBelowMount(bed));

  // Mounted again: a rescan finds every object where its record says.
  const std::map<std::string, int> uploads = SentBelowMount(bed);
  ASSERT_TRUE(Plug());
  PObject reload = SyncBed::MakeRequest("reload_session");
  reload["session_id"] = static_cast<unsigned long long>(SyncBed::kSessionId);
  reload["recursive"] = 1;
  const PObject reply = bed.Request(reload);
  EXPECT_FALSE(reply.hasMember("error")) << testsupport::UiStandIn::Describe(reply);
  ASSERT_TRUE(bed.WaitConverged());
  EXPECT_EQ(uploads, SentBelowMount(bed));
  EXPECT_EQ(0u, FetchedBelowMount(bed));
  EXPECT_EQ(std::vector<std::string>{"/plain/only.txt"}, Removed(bed));
  ExpectServerKeepsTheVolume(bed);
  bed.Finish();
}

// The daemon stops, the volume goes away, and the daemon starts again: its
// rescan neither removes the volume's objects on the server (the local
// side winning) nor fetches them into what is left at the mount point
// (the two sides merged), whether the folder is gone or left holding a file
// the user saved there. Mounted again, nothing is transferred for them
// while the folder was left. A folder gone is a removal of the folder, as
// while the daemon runs (an automounter's as well): the mount point is
// forgotten, the merge brings the folder back empty, and the volume
// mounted there again is new to this client: its files go up once more,
// as they are.
TEST_F(MountedSubFolderGone, ARestartWithTheVolumeGoneRemovesAndFetchesNothing) {
  struct Case {
    const char* name;
    bool local_wins;    // the session's sync_mode at the restart
    bool folder_stays;  // the mount point is left, with a new file in it
  };
  for (const Case& c : {Case{"merged, folder gone", false, false}, Case{"local wins, folder left", true, true}}) {
    SCOPED_TRACE(c.name);
    E2eTest::TearDown();  // the bed of the case before
    SyncBedOptions options = Defaults();
    std::string why;
    if (!HoldVolume(options, &why, c.local_wins ? "local" : "merged")) GTEST_SKIP() << why;
    options.log_levels += "worker_debug=6\n";
    SyncBed& bed = Bed(options);
    ASSERT_TRUE(started_);
    bed.WriteLocal("/top.txt", "beside it");
    for (const std::string path : {"/mnt/a.txt", "/mnt/b.txt", "/mnt/d/c.txt"}) bed.WriteLocal(path, "on " + path);
    ASSERT_TRUE(bed.WaitConverged());

    bed.Kill();
    ASSERT_TRUE(Unplug());
    const std::string left = c.folder_stays ? "/mnt/saved.txt" : "";
    if (c.folder_stays) {
      bed.WriteLocal(left, "saved while the volume was away");
    } else {
      ASSERT_TRUE(InNamespace({"/bin/rmdir", sync_ + "/mnt"}));
    }
    bed.SetSyncMode(c.local_wins);
    ASSERT_TRUE(bed.Restart());
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Logged(bed, 0, "rescaning directory", sync_); }, 60s))
        << "no rescan at the start";
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.Idle(); }, 60s)) << "the rescan did not end";
    ASSERT_TRUE(bed.WaitDaemonLooked());
    EXPECT_EQ(std::vector<std::string>{}, Removed(bed));
    ExpectServerKeepsTheVolume(bed);
    // Only the folder itself comes back when it was gone.
    const size_t folder_fetched = c.folder_stays ? 0 : 1;
    EXPECT_EQ(folder_fetched, FetchedBelowMount(bed));
    auto tree = bed.LocalTree();
    for (const auto& [path, entry] : tree) {
      EXPECT_TRUE(path.rfind("/mnt/", 0) != 0 || path == left) << path << " was fetched into the mount point";
    }

    // Mounted again (the user first moves the file out of the folder left
    // behind, which the volume covers then): every object where its
    // record says.
    if (c.folder_stays) {
      // The file saved in the bare folder went up, and moved out of it, it
      // is removed there.
      ASSERT_EQ(0, rename(bed.local(left).c_str(), bed.local("/saved.txt").c_str()));
      ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.server().Get(left).has_value(); }, 60s))
          << "the move out of the bare folder did not go up";
    } else {
      ASSERT_EQ(1u, tree.count("/mnt")) << "the folder did not come back";
      const nlohmann::json kept = SyncBed::Query(bed.event_db_path(), "SELECT count(*) AS n FROM mount_point_table;");
      ASSERT_TRUE(kept.is_array() && kept.size() == 1) << kept.dump();
      EXPECT_EQ(0, kept[0].value("n", -1)) << "the mount point is still kept";
    }
    // Each of the volume's files goes up once more when the folder was
    // gone. The folder itself is on the server already: it is sent again
    // only when the daemon met the mount before the kill, and either is
    // right.
    std::map<std::string, int> uploads = SentBelowMount(bed);
    if (!c.folder_stays) {
      for (auto& [path, n] : uploads) n += path == "/mnt" ? 0 : 1;
    }
    ASSERT_TRUE(Plug());
    bed.Kill();
    ASSERT_TRUE(bed.Restart());
    ASSERT_TRUE(bed.WaitConverged());
    std::map<std::string, int> sent = SentBelowMount(bed);
    if (!c.folder_stays && sent["/mnt"] == uploads["/mnt"] + 1) --sent["/mnt"];
    EXPECT_EQ(uploads, sent);
    EXPECT_EQ(folder_fetched, FetchedBelowMount(bed));
    ExpectServerKeepsTheVolume(bed);
    EXPECT_EQ(c.folder_stays ? std::vector<std::string>{left} : std::vector<std::string>{}, Removed(bed));
    bed.Finish();
  }
}

}  // namespace
}  // namespace e2e
