// A folder removed right after it went up: the pulls that bring the
// daemon's own uploads back come after the removal, and none of them undoes
// it. A newer change another client made to a file of a removed folder
// still comes down, and keeps its folder. A page of changes fetched before
// the removal was accepted and delivered after it brings nothing back.
#include <filesystem>
#include <set>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class EchoOfDelete : public E2eTest {
 protected:
  // Paths of the downloads that succeeded (the body and folder replies).
  static std::set<std::string> DownloadedPaths(SyncBed& bed) {
    std::set<std::string> out;
    std::map<uint64_t, std::string> last_path;  // connection -> path of its last request
    for (const json& e : bed.server().Journal()) {
      const std::string ev = e.value("event", "");
      const uint64_t conn = e.value("conn", uint64_t{0});
      if (ev == "request" && e.value("action", "") == "resume_download") {
        last_path[conn] = e["request"].value("path", "");
      } else if (ev == "reply" && e.value("action", "") == "resume_download" && e.value("error", json()).is_null()) {
        out.insert(last_path[conn]);
      }
    }
    return out;
  }
};

TEST_F(EchoOfDelete, AFolderRemovedRightAfterItWentUpStaysRemoved) {
  SyncBed& bed = Bed();
  ASSERT_TRUE(started_);
  // The sync folder holds something else too: a rescan of it that lists
  // nothing takes its records for unknown and compares none of them.
  bed.WriteLocal("/kept.txt", "stays on both sides");
  ASSERT_TRUE(bed.WaitConverged());

  // Pulls are refused, not carried out, until the folders are gone: every
  // echo of their upload comes after the removal, while the local removes
  // are still on their way (a small page makes the echoes come in turns).
  ASSERT_NE(0u, bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}}));
  bed.server().Set({{"pull_page_size", 100}});
  constexpr int kFolders = 5;
  constexpr int kSubfolders = 3;
  constexpr int kFiles = 100;
  auto two = [](int i) { return std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int a = 0; a < kFolders; ++a) {
    for (int b = 0; b < kSubfolders; ++b) {
      for (int f = 0; f < kFiles; ++f) {
        const std::string rel = "/s/d" + two(a) + "/d" + two(b) + "/f" + two(f);
        bed.WriteLocal(rel, "file " + rel);
      }
    }
  }
  // A small folder beside it, one of whose files another client changes
  // later.
  constexpr int kBeside = 5;
  for (int f = 0; f < kBeside; ++f) bed.WriteLocal("/t/f" + std::to_string(f), "beside " + std::to_string(f));
  constexpr size_t kTotal = kFolders * kSubfolders * kFiles + kBeside + 1;
  // Up: every file on the server, and the daemon up to date (nothing queued,
  // no worker busy).
  auto live = [&] {
    std::vector<std::string> out;
    for (const ServerStandIn::Object& o : bed.server().List("/")) out.push_back(o.path);
    return out;
  };
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        size_t files = 0;
        for (const ServerStandIn::Object& o : bed.server().List("/")) files += o.is_dir ? 0 : 1;
        return files == kTotal && bed.Idle();
      },
      240s))
      << "the folders did not go up";

  std::error_code ec;
  std::filesystem::remove_all(bed.local("/s"), ec);
  ASSERT_FALSE(ec) << ec.message();
  bed.server().ClearFaults();
  ASSERT_TRUE(bed.WaitConverged(240s));
  EXPECT_EQ((std::vector<std::string>{"/kept.txt", "/t", "/t/f0", "/t/f1", "/t/f2", "/t/f3", "/t/f4"}), live());
  // Nothing came down.
  EXPECT_EQ(std::set<std::string>{}, DownloadedPaths(bed));

  // Another client changes a file of the other folder while the daemon
  // does not know it yet, and the user removes that folder: the server
  // keeps the changed file and its folder, the rest goes, and the change
  // then comes down.
  const uint64_t refused = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
  ASSERT_NE(0u, refused);
  // A pull that passed the stand-in's rules before the rule came could
  // still carry the change. The daemon pulls one page at a time: once a
  // pull was refused, none is on its way.
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(refused); }, 60s)) << "no pull was refused";
  const std::string changed = "/t/f2";
  bed.PutServer(changed, "changed by another client");
  std::filesystem::remove_all(bed.local("/t"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return live() == std::vector<std::string>{"/kept.txt", "/t", changed} && bed.Idle(); }, 120s))
      << "the removal did not reach the server";
  bed.server().ClearFaults();
  ASSERT_TRUE(bed.WaitConverged(120s));
  EXPECT_EQ((std::vector<std::string>{"/kept.txt", "/t", changed}), live());
  EXPECT_EQ(testsupport::Sha256Hex("changed by another client"), bed.LocalTree()[changed].sha256);
  std::set<std::string> downloaded = DownloadedPaths(bed);
  EXPECT_EQ(1u, downloaded.erase(changed));
  downloaded.erase("/t");
  EXPECT_EQ(std::set<std::string>{}, downloaded);
  bed.Finish();
}

// The pull that lists a folder's creation (the daemon's own, coming back)
// is fetched before the daemon's removal of the folder is accepted, and its
// reply is held until then: every change in it is older than the removal
// (the removal waits for the open pull, then gives way). Nothing of the
// folder comes back on either side, though a copy of some of its files'
// content lies beside it (no download needed to make them).
TEST_F(EchoOfDelete, APageFetchedBeforeTheRemovalBringsNothingBack) {
  SyncBed& bed = Bed(WithPullWait(Defaults(), 2s));
  ASSERT_TRUE(started_);
  const std::string same = "bytes found in and beside the folder";
  bed.WriteLocal("/kept/copy.txt", same);
  ASSERT_TRUE(bed.WaitConverged());

  // Pulls refused while the folder goes up: its creation stays ahead of the
  // daemon's pull cursor.
  const uint64_t refused = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
  ASSERT_NE(0u, refused);
  constexpr int kFolders = 3;
  constexpr int kFiles = 10;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string rel = "/s/d" + std::to_string(d) + "/f" + std::to_string(f);
      bed.WriteLocal(rel, f % 2 == 0 ? same : "file " + rel);
    }
  }
  auto live = [&] {
    std::vector<std::string> out;
    for (const ServerStandIn::Object& o : bed.server().List("/")) out.push_back(o.path);
    return out;
  };
  auto recorded_below_s = [&] {
    const json n = SyncBed::Query(bed.event_db_path(),
                                  "SELECT count(*) AS n FROM event_table WHERE path = '/s' OR "
                                  "(path > '/s/' AND path < '/s0');");
    return n.is_array() && !n.empty() ? n[0].value("n", -1) : -1;
  };
  constexpr int kEntries = 1 + kFolders * (kFiles + 1);
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return live().size() == 2 + kEntries && recorded_below_s() == kEntries; }, 120s))
      << "the folder did not go up";

  // The next pull is carried out now and answered once released (the
  // gate, once released, holds nothing more).
  ASSERT_NE(0u, bed.server().Fault({{"action", "pull_event"}, {"hold_reply", "stale"}, {"count", -1}}));
  ASSERT_TRUE(bed.server().Call({{"op", "unfault"}, {"id", refused}}).value_or(json()).value("ok", false));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.JournalOf("held").empty(); }, 60s))
      << "no pull reached the server";
  std::error_code ec;
  std::filesystem::remove_all(bed.local("/s"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return live() == std::vector<std::string>{"/kept", "/kept/copy.txt"} && recorded_below_s() == 0; },
      120s))
      << "the removal did not reach the server";
  const size_t downloads_before = bed.JournalOf("request", "resume_download").size();
  ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", "stale"}}).value_or(json()).value("ok", false));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.JournalOf("released").empty(); }, 60s));
  ASSERT_TRUE(bed.WaitConverged(120s));

  EXPECT_EQ((std::vector<std::string>{"/kept", "/kept/copy.txt"}), live());
  const auto tree = bed.LocalTree();
  EXPECT_EQ(0u, tree.count("/s"));
  // Nothing was asked for, and nothing came back to be removed again.
  EXPECT_EQ(downloads_before, bed.JournalOf("request", "resume_download").size());
  const json recycled = SyncBed::Query(bed.event_db_path(), "SELECT path FROM recycle_bin_table;");
  EXPECT_EQ(json::array(), recycled);
  bed.Finish();
}

}  // namespace
}  // namespace e2e
