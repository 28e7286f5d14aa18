// A user's folder delete against the work queued below the folder: the
// delete reaches the server whatever waited below it, and stays done across
// a restart; and a delete made below a folder that downloads make again is
// not lost.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_fixture.h"
#include "held_slices.h"

namespace e2e {
namespace {

// The pause a given-back event waits out (worker_redo_rest), as a case
// runs it: the tests' short one, kept for speed, or the daemon's own, at
// which a folder's remove given back behind a pull waits long enough for
// other work (the start's rescan) to come first.
enum class Rest { kShort, kOwn };

void PrintTo(Rest rest, std::ostream* os) { *os << (rest == Rest::kOwn ? "the daemon's own rest" : "a short rest"); }

std::string RestName(const ::testing::TestParamInfo<Rest>& info) {
  return info.param == Rest::kOwn ? "OwnRest" : "ShortRest";
}

class FolderDeleteBed : public E2eTest {
 protected:
  // The pending-event tree's pushes and the worker's lines, to wait on.
  static SyncBedOptions Logged(Rest rest) {
    SyncBedOptions o = Defaults();
    o.log_levels += "event_list_debug=6\nworker_debug=6\n";
    if (rest == Rest::kOwn) o.timing = FormatDaemonTiming(OwnRest(testsupport::ShortTiming()));
    return o;
  }

  // `options` whose pull wait is `wait`, with the pause of `rest`.
  static SyncBedOptions WithPullWait(SyncBedOptions options, std::chrono::milliseconds wait, Rest rest) {
    DaemonTiming timing = testsupport::ShortTiming();
    timing.folder_remove_pull_wait = wait;
    options.timing = FormatDaemonTiming(rest == Rest::kOwn ? OwnRest(timing) : timing);
    return options;
  }

  static DaemonTiming OwnRest(DaemonTiming timing) {
    timing.worker_redo_rest = DaemonTiming().worker_redo_rest;
    return timing;
  }

  // Whether the daemon's tree took an event naming `what` ("<path>
  // (local,dir)", "<path> (server,file)").
  static bool Pushed(SyncBed& bed, const std::string& what) {
    for (const std::string& line : bed.daemon().OutputLines("[Push Event] = [Event<")) {
      if (line.find("] " + what) != std::string::npos) return true;
    }
    return false;
  }

  static size_t Records(SyncBed& bed, const std::string& path) {
    const json rows = SyncBed::Query(bed.event_db_path(), "SELECT path FROM event_table WHERE path = '" + path + "';");
    return rows.is_array() ? rows.size() : 0;
  }

  static bool Release(SyncBed& bed, const char* gate) {
    return bed.server().Call({{"op", "release"}, {"gate", gate}}).value_or(json()).value("ok", false);
  }

  // Another client saves `theirs` at `path` while the daemon's next pull is
  // on its way. The server carries that pull out, from then on counting the
  // change as known to this daemon, and holds its answer at gate
  // "answered".
  static void PullAnsweredAndHeld(SyncBed& bed, const std::string& path, const std::string& theirs) {
    const uint64_t pull = bed.server().Fault({{"action", "pull_event"},
                                              {"hold", "asked"},
                                              {"hold_reply", "answered"},
                                              {"hold_max_ms", 240000}});
    ASSERT_NE(0u, pull);
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(pull); }, 60s)) << "no pull came";
    bed.PutServer(path, theirs);
    ASSERT_TRUE(Release(bed, "asked"));
    ASSERT_TRUE(ServerStandIn::WaitFor(
        [&] {
          for (const json& e : bed.JournalOf("held")) {
            if (e.value("gate", "") == "answered") return true;
          }
          return false;
        },
        60s))
        << "the pull was not answered";
  }

  // Whether the folder's remove of `path` was sent, or a folder's remove
  // waited for a pull.
  static bool RemoveTaken(SyncBed& bed, const std::string& path) {
    for (const json& e : bed.JournalOf("request", "remove")) {
      if (e["request"].value("path", "") == path) return true;
    }
    return !bed.daemon().OutputLines("' waits for the server changes pulled below it").empty();
  }

  static std::string Content(const ServerStandIn::Object& o) {
    std::ifstream in(o.content_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The other client's /d0/x.txt (`theirs`) is kept on both sides.
  static void ExpectTheirsKept(SyncBed& bed, const std::string& theirs) {
    const auto x = bed.server().Get("/d0/x.txt");
    ASSERT_TRUE(x.has_value()) << "the other client's file was removed with the folder";
    EXPECT_EQ(theirs, Content(*x));
    EXPECT_EQ(1u, bed.LocalTree().count("/d0/x.txt"));
  }

  static std::vector<std::string> Live(SyncBed& bed) {
    std::vector<std::string> out;
    for (const ServerStandIn::Object& o : bed.server().List("/")) out.push_back(o.path);
    return out;
  }
};

class FolderDelete : public FolderDeleteBed, public ::testing::WithParamInterface<Rest> {};

// The only folder inside a folder is moved out of the sync folder (as to
// the desktop's trash) while the upload of its file waits for its reply,
// the echo of that upload queued below the folder: the folder's delete is
// handed out first, as a subfolder rescan, and finds nothing recorded below
// it yet. Its remove still reaches the server once the upload and its echo
// are done, and the next start, with the parent holding a new file, does
// not bring the folder back.
TEST_P(FolderDelete, TheOnlyFolderInAFolderRemovedWithAnUploadQueuedBelowIsRemovedAndStaysSo) {
  SyncBed& bed = Bed(Logged(GetParam()));
  ASSERT_TRUE(started_);
  ASSERT_TRUE(bed.WaitConverged());

  const uint64_t held = bed.server().Fault(
      {{"action", "upload"}, {"path", "/a/d/f.txt"}, {"hold_reply", "reply"}, {"hold_max_ms", 240000}});
  ASSERT_NE(0u, held);
  bed.PlaceLocal("/a/d/f.txt", "the user's file");  // one change: the upload that is held carries it
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(held) && bed.server().Get("/a/d/f.txt"); }, 60s))
      << "the upload was not committed";
  // Pulled before the upload's record is written: queued, not taken for an
  // echo.
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Pushed(bed, "/a/d/f.txt (server,file)"); }, 60s))
      << "the upload's echo was not queued";

  std::error_code ec;
  std::filesystem::rename(bed.local("/a/d"), bed.root() + "/trash-d", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(bed.daemon().WaitForOutput("CreateDirSelfEvent: '/a/d' is gone locally", 60s))
      << "the folder's delete was not handed out before the work below it";
  ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", "reply"}}).value_or(json()).value("ok", false));

  ASSERT_TRUE(bed.WaitConverged(120s));
  EXPECT_EQ(std::vector<std::string>{"/a"}, Live(bed));
  EXPECT_EQ(0u, Records(bed, "/a/d"));

  bed.Kill();
  bed.WriteLocal("/a/new.txt", "a new file beside it");
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(bed.WaitConverged(120s));
  EXPECT_EQ((std::vector<std::string>{"/a", "/a/new.txt"}), Live(bed));
  EXPECT_EQ(0u, bed.LocalTree().count("/a/d"));
  bed.Finish();
}

// Another client puts files into a new folder two levels down; the user
// removes the top of it locally as soon as the first file arrived, while
// the next download is under way and the other worker busy, so that the
// first file's delete is still waiting when the folder's delete prunes it.
// The download makes the folders again; the first file's delete still
// reaches the server: both sides end the same without a restart.
TEST_P(FolderDelete, AFileDeletedBelowAFolderThatDownloadsMakeAgainIsRemovedOnTheServer) {
  SyncBed& bed = Bed(Logged(GetParam()));
  ASSERT_TRUE(started_);
  bed.WriteLocal("/aj/p/kept.txt", "beside the folder");
  ASSERT_TRUE(bed.WaitConverged());

  const std::string busy = "/aj/busy.txt";
  const std::string first = "/aj/p/q/a/s000.txt";
  const std::string next = "/aj/p/q/a/s001.txt";
  auto hold = [&](const char* action, const std::string& path, const char* gate) {
    return bed.server().Fault({{"action", action}, {"path", path}, {"hold", gate}, {"hold_max_ms", 240000}});
  };
  const uint64_t busy_rule = hold("upload", busy, "busy");
  const uint64_t next_rule = hold("resume_download", next, "next");
  ASSERT_NE(0u, busy_rule);
  ASSERT_NE(0u, next_rule);
  bed.PlaceLocal(busy, "keeps one worker busy");
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(busy_rule); }, 60s));
  bed.PutServer(first, "the first file of another client");
  bed.PutServer(next, "the next file of another client");
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return bed.FaultHit(next_rule) && bed.LocalTree().count(first) == 1 && Records(bed, first) == 1; }, 60s))
      << "the first file did not arrive";

  std::error_code ec;
  std::filesystem::remove_all(bed.local("/aj/p/q"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Pushed(bed, "/aj/p/q (local,dir)"); }, 60s))
      << "the folder's delete was not queued";
  for (const char* gate : {"next", "busy"}) {
    ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", gate}}).value_or(json()).value("ok", false)) << gate;
  }

  ASSERT_TRUE(bed.WaitConverged(120s));
  EXPECT_FALSE(bed.server().Get(first).has_value()) << "the user's delete did not reach the server";
  EXPECT_TRUE(bed.server().Get(next).has_value());
  EXPECT_EQ(0u, Records(bed, first));
  bed.Finish();
}

// Another client saves a newer /d0/x.txt. The daemon's next pull is
// answered by the server, which from then on counts that change as known
// to this daemon, and the answer is held at the stand-in; meanwhile the
// user removes folder /d0. Sent now, the folder's remove would take the
// other client's file with it. It waits for the pulled change instead: the
// newer file comes down with its folder, and only what the daemon had met
// (/d0/a.txt) is removed on the server. The other client's file is kept
// too when the daemon is stopped while the remove waits, and started again.
class FolderDeleteBesidePull : public FolderDeleteBed, public ::testing::WithParamInterface<std::tuple<bool, Rest>> {};

TEST_P(FolderDeleteBesidePull, AFolderRemovedWhileAPulledChangeBelowItWaitsKeepsThatChange) {
  const bool restart = std::get<0>(GetParam());
  SyncBed& bed = Bed(Logged(std::get<1>(GetParam())));
  ASSERT_TRUE(started_);
  bed.WriteLocal("/d0/a.txt", "a file only the user's daemon had met");
  bed.WriteLocal("/d0/x.txt", "x as both sides had it");
  ASSERT_TRUE(bed.WaitConverged());

  const std::string theirs = "x as another client saved it";
  ASSERT_NO_FATAL_FAILURE(PullAnsweredAndHeld(bed, "/d0/x.txt", theirs));

  std::error_code ec;
  std::filesystem::remove_all(bed.local("/d0"), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The folder's remove in hand: sent, or waiting for the pull.
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return RemoveTaken(bed, "/d0"); }, 60s))
      << "the folder's remove was not taken";
  if (restart) {
    bed.Kill();
    ASSERT_TRUE(Release(bed, "answered"));  // to a connection that is gone
    ASSERT_TRUE(bed.Restart());
  } else {
    ASSERT_TRUE(Release(bed, "answered"));
  }

  ASSERT_TRUE(bed.WaitConverged(120s));
  const auto x = bed.server().Get("/d0/x.txt");
  ASSERT_TRUE(x.has_value()) << "the other client's file was removed with the folder";
  EXPECT_EQ(theirs, Content(*x));
  const auto local = bed.LocalTree();
  EXPECT_EQ(1u, local.count("/d0/x.txt"));
  // A remove not yet sent at the stop is met at the start as one made
  // while stopped: the default merge may bring the file back (on both
  // sides, as the convergence checks).
  if (!restart) {
    EXPECT_FALSE(bed.server().Get("/d0/a.txt").has_value()) << "the user's remove of what it had met was lost";
    EXPECT_EQ(0u, local.count("/d0/a.txt"));
  }
  bed.Finish();
}

INSTANTIATE_TEST_SUITE_P(E2e, FolderDeleteBesidePull,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(Rest::kShort, Rest::kOwn)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Rest>>& info) {
                           return std::string(std::get<0>(info.param) ? "StoppedWhileItWaits" : "Running") +
                                  (std::get<1>(info.param) == Rest::kOwn ? "OwnRest" : "");
                         });

// As above, but the daemon is stopped while the pull's answer is held, so
// its changes are never carried out, and starts while the server refuses
// its pulls for a while. The pull answered before the stop still counts on
// the server. The user removes /d0 right after the start: a remove sent
// before the start's first pull would take the other client's file with
// it. It waits for that pull instead, which asks for the change again.
TEST_P(FolderDelete, AFolderRemovedAfterAStartWaitsForThePullThatAsksForWhatTheStopLeft) {
  SyncBed& bed = Bed(Logged(GetParam()));
  ASSERT_TRUE(started_);
  bed.WriteLocal("/d0/a.txt", "a file only the user's daemon had met");
  bed.WriteLocal("/d0/x.txt", "x as both sides had it");
  ASSERT_TRUE(bed.WaitConverged());
  const std::string theirs = "x as another client saved it";
  ASSERT_NO_FATAL_FAILURE(PullAnsweredAndHeld(bed, "/d0/x.txt", theirs));
  bed.Kill();
  ASSERT_TRUE(Release(bed, "answered"));  // to a connection that is gone

  const uint64_t refused = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
  ASSERT_NE(0u, refused);
  ASSERT_TRUE(bed.Restart());
  // The folders are watched once a new file goes up.
  bed.WriteLocal("/probe.txt", "seen");
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get("/probe.txt").has_value(); }, 60s))
      << "the new file did not go up";
  std::error_code ec;
  std::filesystem::remove_all(bed.local("/d0"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return RemoveTaken(bed, "/d0"); }, 60s))
      << "the folder's remove was not taken";
  ASSERT_TRUE(bed.server().Call({{"op", "unfault"}, {"id", refused}}).value_or(json()).value("ok", false));

  ASSERT_TRUE(bed.WaitConverged(120s));
  // The start's rescan, which follows the first pull, meets the user's
  // remove of /d0/a.txt still waiting with the folder's: it is the user's,
  // not one made while stopped, and the rescan does not bring the file back.
  ExpectTheirsKept(bed, theirs);
  EXPECT_FALSE(bed.server().Get("/d0/a.txt").has_value()) << "the user's remove of what it had met was undone";
  EXPECT_EQ(0u, bed.LocalTree().count("/d0/a.txt"));
  bed.Finish();
}

// Another client adds a file and more folders than the daemon queues at
// once, and a newer /d0/x.txt, all in one change: the pull's answer holds
// the last in a later slice, and the first slice waits for the file's
// download, which the stand-in holds. Meanwhile the user removes /d0.
// However long the slices take (a pull holds a remove back for one second
// here while its answer has not come), the remove waits for the change to
// be queued: the newer file comes down with its folder, and only /d0/a.txt
// goes up as removed.
TEST_P(FolderDelete, AFolderRemovedWhileAPullIsCarriedOutInSlicesWaitsForItsLaterChanges) {
  SyncBed& bed = Bed(WithPullWait(Logged(GetParam()), 1s, GetParam()));
  ASSERT_TRUE(started_);
  bed.WriteLocal("/d0/a.txt", "a file only the user's daemon had met");
  bed.WriteLocal("/d0/x.txt", "x as both sides had it");
  ASSERT_TRUE(bed.WaitConverged());

  // Last, and in one pull with the rest.
  const std::string theirs = "x as another client saved it";
  bed.Remember(theirs);
  const uint64_t held = ApplyWithTheFirstSliceHeld(bed, {ServerStandIn::Change::Put("/d0/x.txt", theirs)});
  ASSERT_NE(0u, held);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(held); }, 120s)) << "the held download was not asked";

  std::error_code ec;
  std::filesystem::remove_all(bed.local("/d0"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return RemoveTaken(bed, "/d0"); }, 180s))
      << "the folder's remove was not taken";
  ASSERT_TRUE(Release(bed, "slice"));

  ASSERT_TRUE(bed.WaitConverged(240s));
  ExpectTheirsKept(bed, theirs);
  EXPECT_FALSE(bed.server().Get("/d0/a.txt").has_value()) << "the user's remove of what it had met was lost";
  bed.Finish();
}

INSTANTIATE_TEST_SUITE_P(E2e, FolderDelete, ::testing::Values(Rest::kShort, Rest::kOwn), RestName);

}  // namespace
}  // namespace e2e


