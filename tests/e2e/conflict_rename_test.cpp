// A local edit that meets the server's change of the same path: the edit is
// kept under a conflict name, and the daemon's conflict renames move only
// the user's object, never what the server's change put in its place.
#include <string>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// A synced file edited locally while another client replaces it on the
// server by a folder holding a file. The upload of the edit is held at the
// server until the daemon has pulled the server's change: the file's remove
// and the folder wait for the upload (a file and a folder of one name are
// never with two workers), whose conflict reply then sets only the edit
// aside, with the path's records. The other client's folder and file
// survive on both sides; the edit is kept under its conflict name and
// reaches the server under it.
TEST_F(E2eTest, UploadConflictWithTheServersFolderWaitingSetsOnlyTheEditAside) {
  SyncBed& bed = Bed();
  ASSERT_TRUE(started_);
  const std::string path = "/w/edited-swap";
  const std::string inner = path + "/inner.txt";
  const std::string edit = "the user's edit of the synced file";
  const std::string others = "another client's file in its folder";
  bed.WriteLocal(path, "the synced file");
  ASSERT_TRUE(bed.WaitConverged());

  const uint64_t rule = bed.server().Fault({{"action", "upload"}, {"path", path}, {"hold", "swap"}});
  ASSERT_NE(0u, rule);
  bed.WriteLocal(path, edit);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(rule); }, 60s))
      << "the edit's upload never reached the server";

  // The file's removal and the folder in one step, so that one pull takes
  // both; both wait for the held upload of their name.
  const size_t mark = bed.daemon().Stdout().size();
  bed.Remember(others);
  using Change = ServerStandIn::Change;
  ASSERT_EQ(2u, bed.server().Apply({Change::Remove(path), Change::Put(inner, others)}).size());
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return bed.daemon().Stdout().find("): Wait for workers (still", mark) != std::string::npos; }, 60s))
      << "the server's change was never pulled";
  ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", "swap"}}).value_or(json()).value("ok", false));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.JournalOf("released").empty(); }, 60s));
  ASSERT_TRUE(bed.WaitConverged(90s));

  const auto folder = bed.server().Get(path);
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_dir);
  const auto file = bed.server().Get(inner);
  ASSERT_TRUE(file.has_value()) << "the other client's file was removed from the server";
  const auto tree = bed.LocalTree();
  ASSERT_EQ(1u, tree.count(inner)) << "the other client's file left the local folder";
  EXPECT_EQ(testsupport::Sha256Hex(others), tree.at(inner).sha256);
  EXPECT_EQ('d', tree.at(path).type);

  const std::string kept = ConflictOf(bed, "edited-swap", "/w");
  ASSERT_FALSE(kept.empty()) << "the edit under its conflict name";
  EXPECT_EQ(testsupport::Sha256Hex(edit), tree.at("/w/" + kept).sha256);
  const auto sent = bed.server().Get("/w/" + kept);
  ASSERT_TRUE(sent.has_value()) << "the conflict copy reached the server";
  EXPECT_EQ(edit.size(), sent->size);
  bed.Finish();
}

}  // namespace
}  // namespace e2e
