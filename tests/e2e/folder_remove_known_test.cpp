// A folder's remove claims no more than the daemon has met from the server
// below the folder: the user's own uploads below it, whose versions lie
// above other clients' changes not pulled yet, do not hand those changes to
// the removal.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class FolderRemoveKnown : public E2eTest {
 protected:
  static size_t Records(SyncBed& bed, const std::string& path) {
    const json rows = SyncBed::Query(bed.event_db_path(), "SELECT path FROM event_table WHERE path = '" + path + "';");
    return rows.is_array() ? rows.size() : 0;
  }

  static bool RemoveSent(SyncBed& bed, const std::string& path) {
    for (const json& e : bed.JournalOf("request", "remove")) {
      if (e["request"].value("path", "") == path) return true;
    }
    return false;
  }

  static std::string Content(const ServerStandIn::Object& o) {
    std::ifstream in(o.content_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The server refuses the daemon's pulls while another client saves
// /d0/x.txt; then the user's new /d0/b.txt goes up, at a version above the
// other client's, and the user removes /d0. The folder's remove is sent
// while the pulls are still refused: the other client's file, never met
// here, stays on the server and comes down with its folder, and the user's
// removes of /d0/a.txt and /d0/b.txt, which the daemon had met, go through.
TEST_F(FolderRemoveKnown, AnOwnUploadBelowAFolderDoesNotHandTheRemoveAChangeNotPulled) {
  SyncBed& bed = Bed();
  ASSERT_TRUE(started_);
  bed.WriteLocal("/d0/a.txt", "a file both sides had");
  ASSERT_TRUE(bed.WaitConverged());

  const uint64_t refused = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
  ASSERT_NE(0u, refused);
  const std::string theirs = "a file of another client";
  bed.PutServer("/d0/x.txt", theirs);
  bed.PlaceLocal("/d0/b.txt", "the user's new file");
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return bed.server().Get("/d0/b.txt").has_value() && Records(bed, "/d0/b.txt") == 1; }, 60s))
      << "the user's new file did not go up";
  ASSERT_GT(bed.server().Get("/d0/b.txt")->version, bed.server().Get("/d0/x.txt")->version);

  std::error_code ec;
  std::filesystem::remove_all(bed.local("/d0"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return RemoveSent(bed, "/d0"); }, 60s))
      << "the folder's remove was not sent while pulls were refused";
  ASSERT_TRUE(bed.server().Call({{"op", "unfault"}, {"id", refused}}).value_or(json()).value("ok", false));

  ASSERT_TRUE(bed.WaitConverged(120s));
  const auto x = bed.server().Get("/d0/x.txt");
  ASSERT_TRUE(x.has_value()) << "the other client's file was removed with the folder";
  EXPECT_EQ(theirs, Content(*x));
  const auto local = bed.LocalTree();
  EXPECT_EQ(1u, local.count("/d0/x.txt"));
  for (const char* mine : {"/d0/a.txt", "/d0/b.txt"}) {
    EXPECT_FALSE(bed.server().Get(mine).has_value()) << mine << ": the user's remove was lost";
    EXPECT_EQ(0u, local.count(mine)) << mine;
  }
  bed.Finish();
}

}  // namespace
}  // namespace e2e
