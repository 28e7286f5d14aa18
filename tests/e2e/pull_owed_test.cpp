// A folder's remove against a pull the server has answered and the daemon
// has not carried out whole: the server counts every change of the answer
// as known to this daemon, so a remove sent before they are asked for again
// would take another client's change below the folder with it. The remove
// waits for the pull that asks for them again, however long the server
// refuses it, and the user interface is told once that it waits.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "held_slices.h"

namespace e2e {
namespace {

class PullOwed : public E2eTest {
 protected:
  // The worker's, the pull's and the queue's lines, to wait on; a folder's
  // remove told as waiting past one second.
  static SyncBedOptions Logged() {
    SyncBedOptions o = WithPullWait(Defaults(), 1s);
    o.log_levels += "worker_debug=6\nsyncer_debug=5\nevent_mgr_debug=4\n";
    return o;
  }

  static bool Release(SyncBed& bed, const char* gate) {
    return bed.server().Call({{"op", "release"}, {"gate", gate}}).value_or(json()).value("ok", false);
  }

  static bool Unfault(SyncBed& bed, uint64_t rule) {
    return bed.server().Call({{"op", "unfault"}, {"id", rule}}).value_or(json()).value("ok", false);
  }

  static bool RemoveSent(SyncBed& bed, const std::string& path) {
    for (const json& e : bed.JournalOf("request", "remove")) {
      if (e["request"].value("path", "") == path) return true;
    }
    return false;
  }

  // Whether the folder's remove of `path` was sent, or a folder's remove
  // waited for a pull.
  static bool RemoveTaken(SyncBed& bed, const std::string& path) {
    return RemoveSent(bed, path) || !bed.daemon().OutputLines("' waits for the server changes pulled below it").empty();
  }

  // The user interface's notes that the folder's remove waits.
  static size_t ToldWaiting(SyncBed& bed, const std::string& path) {
    size_t n = 0;
    for (const PObject& m : About(bed, "locked_file", path)) {
      const std::string reason = m["error"]["reason"].asString().c_str_utf8();
      if (reason.find("remove waits for the server") != std::string::npos) ++n;
    }
    return n;
  }

  // The other client's /d0/x.txt (`theirs`) is kept on both sides.
  static void ExpectTheirsKept(SyncBed& bed, const std::string& theirs) {
    const auto x = bed.server().Get("/d0/x.txt");
    ASSERT_TRUE(x.has_value()) << "the other client's file was removed with the folder";
    std::ifstream in(x->content_path, std::ios::binary);
    EXPECT_EQ(theirs, std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(1u, bed.LocalTree().count("/d0/x.txt"));
  }
};

// Another client adds a file, more folders than the daemon queues at once
// and a newer /d0/x.txt, all in one change; the first slice waits for the
// file's download, which the stand-in holds. The user pauses the session:
// the pull gives up the rest of its answer. The user removes /d0 and
// resumes, and the server refuses pulls for a while. The remove waits for
// the pull that asks for the answer again: the newer file comes down with
// its folder, and only /d0/a.txt goes up as removed.
TEST_F(PullOwed, APauseWhileASlicedPullWaitsLeavesTheRestOwed) {
  SyncBed& bed = Bed(Logged());
  ASSERT_TRUE(started_);
  bed.WriteLocal("/d0/a.txt", "a file only the user's daemon had met");
  bed.WriteLocal("/d0/x.txt", "x as both sides had it");
  ASSERT_TRUE(bed.WaitConverged());

  const std::string theirs = "x as another client saved it";
  bed.Remember(theirs);
  // Last, in the same pull.
  const uint64_t held = ApplyWithTheFirstSliceHeld(bed, {ServerStandIn::Change::Put("/d0/x.txt", theirs)});
  ASSERT_NE(0u, held);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(held); }, 120s)) << "the held download was not asked";

  ASSERT_TRUE(bed.Action("pause").hasMember("ack"));
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return !bed.daemon().OutputLines("is paused while there are events").empty(); }, 60s))
      << "the pull did not give up its answer";
  const uint64_t refused = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
  ASSERT_NE(0u, refused);
  std::error_code ec;
  std::filesystem::remove_all(bed.local("/d0"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(bed.Action("resume").hasMember("ack"));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return RemoveTaken(bed, "/d0") && bed.FaultHit(refused); }, 120s))
      << "the folder's remove was not taken, or no pull was refused";
  EXPECT_FALSE(RemoveSent(bed, "/d0")) << "the remove went before the answer given up was asked for again";
  ASSERT_TRUE(Unfault(bed, refused));
  ASSERT_TRUE(Release(bed, "slice"));  // to a transfer the pause broke off

  ASSERT_TRUE(bed.WaitConverged(240s));
  ExpectTheirsKept(bed, theirs);
  EXPECT_FALSE(bed.server().Get("/d0/a.txt").has_value()) << "the user's remove of what it had met was lost";
  bed.Finish();
}

// How the session comes back with the answer of its last pull not carried
// out: the daemon is killed while the answer is held and starts again, or
// the user removes the session, the answer comes and is dropped with it,
// and the session is added again under the same id.
enum class Back { kStart, kAddedAgain };

class PullOwedBack : public PullOwed, public ::testing::WithParamInterface<Back> {};

// Another client saves /d0/x.txt; the daemon's pull of it is answered and
// held at the stand-in, and the session comes back as above while the
// server refuses its pulls; the user removes /d0. Past the limit the remove
// is told once to the user interface as waiting, with one WARNING, and
// keeps waiting: once pulls are served again the other client's file comes
// down and stays on both sides.
TEST_P(PullOwedBack, AFolderRemoveWaitsPastTheLimitForTheFirstPull) {
  SyncBed& bed = Bed(Logged());
  ASSERT_TRUE(started_);
  bed.WriteLocal("/d0/a.txt", "a file only the user's daemon had met");
  bed.WriteLocal("/d0/x.txt", "x as both sides had it");
  ASSERT_TRUE(bed.WaitConverged());

  const std::string theirs = "x as another client saved it";
  const uint64_t pull = bed.server().Fault(
      {{"action", "pull_event"}, {"hold", "asked"}, {"hold_reply", "answered"}, {"hold_max_ms", 240000}});
  ASSERT_NE(0u, pull);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(pull); }, 60s)) << "no pull came";
  bed.PutServer("/d0/x.txt", theirs);
  ASSERT_TRUE(Release(bed, "asked"));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.JournalOf("held").empty(); }, 60s))
      << "the pull was not answered";
  const uint64_t refused = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
  ASSERT_NE(0u, refused);
  if (GetParam() == Back::kStart) {
    bed.Kill();
    ASSERT_TRUE(Release(bed, "answered"));  // to a connection that is gone
    ASSERT_TRUE(bed.Restart());
  } else {
    PObject remove = SyncBed::MakeRequest("remove_session");
    remove["session_id"] = static_cast<unsigned long long>(SyncBed::kSessionId);
    ASSERT_FALSE(bed.Request(remove).hasMember("error"));
    ASSERT_TRUE(Release(bed, "answered"));
    // The pull's changes are dropped with the session.
    ASSERT_TRUE(ServerStandIn::WaitFor(
        [&] { return !bed.daemon().OutputLines("session 1 is removed").empty(); }, 60s))
        << "the answer did not reach the daemon";
    ASSERT_FALSE(bed.Request(bed.SessionRequest()).hasMember("error"));
    ASSERT_FALSE(bed.Action("resume").hasMember("error"));
  }
  bed.WriteLocal("/probe.txt", "seen");  // the folders are watched once it goes up
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.server().Get("/probe.txt").has_value(); }, 60s))
      << "the new file did not go up";
  std::error_code ec;
  std::filesystem::remove_all(bed.local("/d0"), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Past the limit (one second): told, or gone.
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return ToldWaiting(bed, "/d0") > 0 || RemoveSent(bed, "/d0"); }, 120s))
      << "the folder's remove was neither told as waiting nor sent";
  EXPECT_FALSE(RemoveSent(bed, "/d0")) << "the limit let the remove go before the pull";
  // It waits on, told no more, while pulls are still refused; the user's
  // other work goes on beside it.
  auto refusals = [&] {
    size_t n = 0;
    for (const json& e : bed.JournalOf("reply", "pull_event")) n += e.value("error", json()).is_null() ? 0 : 1;
    return n;
  };
  const size_t told_at = refusals();
  bed.WriteLocal("/beside.txt", "saved while the remove waits");
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return bed.server().Get("/beside.txt").has_value() && refusals() >= told_at + 2; }, 60s))
      << "the file saved beside did not go up, or no more pulls were refused";
  EXPECT_FALSE(RemoveSent(bed, "/d0"));
  ASSERT_TRUE(Unfault(bed, refused));

  ASSERT_TRUE(bed.WaitConverged(120s));
  ExpectTheirsKept(bed, theirs);
  EXPECT_EQ(1u, ToldWaiting(bed, "/d0"));
  EXPECT_EQ(1u, bed.daemon().OutputLines("remove of '/d0' of session 1 has waited").size());
  EXPECT_TRUE(bed.daemon().OutputLines("waited long enough").empty());
  bed.Finish();
}

INSTANTIATE_TEST_SUITE_P(PullOwed, PullOwedBack, ::testing::Values(Back::kStart, Back::kAddedAgain),
                         [](const ::testing::TestParamInfo<Back>& info) {
                           return info.param == Back::kStart ? "AfterAStart" : "AfterTheSessionIsAddedAgain";
                         });

}  // namespace
}  // namespace e2e
