// A folder the user removes right after a start, while the start's first
// pull is outstanding: the remove waits for that pull, given back with the
// daemon's own pause, and the start's rescan, which follows the pull, finds
// the folder missing on disk. The remove is the user's word: the rescan
// does not fetch the folder back, and the remove reaches the server.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "held_slices.h"

namespace e2e {
namespace {

class FolderDeleteAtStart : public E2eTest {
 protected:
  // The tests' timing with the daemon's own pause for a given-back event:
  // the start's rescan then comes while the folder's remove waits out its
  // pause.
  static SyncBedOptions OwnRedoRest() {
    SyncBedOptions o = Defaults();
    DaemonTiming timing = testsupport::ShortTiming();
    timing.worker_redo_rest = DaemonTiming().worker_redo_rest;
    o.timing = FormatDaemonTiming(timing);
    o.log_levels += "worker_debug=6\n";
    return o;
  }

  static bool Release(SyncBed& bed, const char* gate) {
    return bed.server().Call({{"op", "release"}, {"gate", gate}}).value_or(json()).value("ok", false);
  }

  // /d0 with two files and /top.txt, synchronised, then the daemon stopped.
  static void SyncedThenStopped(SyncBed& bed) {
    bed.WriteLocal("/d0/a.txt", "a file in the folder");
    bed.WriteLocal("/d0/b.txt", "another file in the folder");
    bed.WriteLocal("/top.txt", "a file beside it");
    ASSERT_TRUE(bed.WaitConverged());
    bed.Kill();
  }

  // Once the started daemon watches its folders (a new file went up), the
  // user removes /d0, and its remove waits for the start's first pull.
  static void RemoveTheFolderOnceWatched(SyncBed& bed) {
    bed.WriteLocal("/probe.txt", "seen");
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get("/probe.txt").has_value(); }, 120s))
        << "the new file did not go up";
    std::error_code ec;
    std::filesystem::remove_all(bed.local("/d0"), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(bed.daemon().WaitForOutput("/d0' waits for the server changes pulled below it", 180s))
        << "the folder's remove did not wait for the pull";
  }

  static void ExpectTheFolderRemoved(SyncBed& bed) {
    for (const char* path : {"/d0", "/d0/a.txt", "/d0/b.txt"}) {
      EXPECT_FALSE(bed.server().Get(path).has_value()) << path << " came back on the server";
    }
    const auto local = bed.LocalTree();
    EXPECT_EQ(0u, local.count("/d0")) << "the folder came back locally";
    EXPECT_EQ(1u, local.count("/top.txt"));
    EXPECT_TRUE(bed.server().Get("/top.txt").has_value());
  }
};

// The start's first pull is held at the stand-in (a slow server, proxy or
// relay) while the user removes /d0; it then answers "up to date".
TEST_F(FolderDeleteAtStart, AFolderRemovedWhileTheFirstPullIsHeldStaysRemoved) {
  SyncBed& bed = Bed(OwnRedoRest());
  ASSERT_TRUE(started_);
  ASSERT_NO_FATAL_FAILURE(SyncedThenStopped(bed));

  const uint64_t held = bed.server().Fault({{"action", "pull_event"}, {"hold", "first"}, {"hold_max_ms", 240000}});
  ASSERT_NE(0u, held);
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(held); }, 60s)) << "no pull came";
  ASSERT_NO_FATAL_FAILURE(RemoveTheFolderOnceWatched(bed));
  ASSERT_TRUE(Release(bed, "first"));

  ASSERT_TRUE(bed.WaitConverged(120s));
  ExpectTheFolderRemoved(bed);
  bed.Finish();
}

// Another client added more than one slice of changes (1,000 folders and a
// file) while the daemon was stopped; the first slice waits for the file's
// download, held at the stand-in, while the user removes /d0, and is let
// go once the remove waits. The last slice is short, and the start's
// rescan follows.
TEST_F(FolderDeleteAtStart, AFolderRemovedWhileALongFirstPullIsCarriedOutInSlicesStaysRemoved) {
  SyncBed& bed = Bed(OwnRedoRest());
  ASSERT_TRUE(started_);
  ASSERT_NO_FATAL_FAILURE(SyncedThenStopped(bed));

  const uint64_t held = ApplyWithTheFirstSliceHeld(bed);
  ASSERT_NE(0u, held);

  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(held); }, 120s)) << "the held download was not asked";
  ASSERT_NO_FATAL_FAILURE(RemoveTheFolderOnceWatched(bed));
  ASSERT_TRUE(Release(bed, "slice"));

  ASSERT_TRUE(bed.WaitConverged(240s));
  ExpectTheFolderRemoved(bed);
  EXPECT_EQ(1u, bed.LocalTree().count("/many/f.txt"));
  bed.Finish();
}

}  // namespace
}  // namespace e2e
