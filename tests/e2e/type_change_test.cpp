// A synced file replaced locally by a folder holding a file, and a synced
// folder replaced by a file: the server ends as the folder stands, whether
// the remove of the old object runs before the new one appears or after.
#include <filesystem>

#include "e2e_fixture.h"

namespace e2e {
namespace {

struct SwapCase {
  const char* name;
  bool folder_first;  // the synced object is a folder (else a file)
  // The new object is made only once the server has lost the old one;
  // else both changes are made while the session is paused, so that the
  // remove is taken with the new object already there.
  bool remove_first;
  // The stand-in holds the first "remove" of the name this long before it
  // carries it out (0: not at all).
  int remove_delay_ms = 0;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class TypeChange : public E2eTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(TypeChange, ServerEndsAsTheFolderStands) {
  const SwapCase& c = GetParam();
  SyncBed& bed = Bed();
  ASSERT_TRUE(started_);
  const std::string name = "/w/swap";
  if (c.folder_first) {
    bed.WriteLocal(name + "/old.txt", "inside the old folder");
  } else {
    bed.WriteLocal(name, "the old file");
  }
  ASSERT_TRUE(bed.WaitConverged());
  const auto old = bed.server().Get(name);
  ASSERT_TRUE(old.has_value());

  if (!c.remove_first) {
    ASSERT_TRUE(bed.Action("pause").hasMember("ack"));
  }
  if (c.remove_delay_ms != 0) {
    ASSERT_NE(0u, bed.server().Fault({{"action", "remove"}, {"path", name}, {"delay_ms", c.remove_delay_ms}}));
  }
  std::error_code ec;
  ASSERT_GT(std::filesystem::remove_all(bed.local(name), ec), 0u) << ec.message();
  if (c.remove_first) {
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.server().Get(name).has_value(); }, 60s));
  }
  if (c.folder_first) {
    bed.WriteLocal(name, "the new file");
  } else {
    bed.WriteLocal(name + "/inner.txt", "inside the new folder");
  }
  if (!c.remove_first) {
    ASSERT_TRUE(bed.Action("resume").hasMember("ack"));
  }
  ASSERT_TRUE(bed.WaitConverged(90s));

  // The old object went with its own sync id, and the new one stands at the
  // name, with what it holds, on both sides (converged), under no other name.
  bool removed_old = false;
  for (const json& e : bed.JournalOf("request", "remove")) {
    const json& q = e["request"];
    removed_old = removed_old || (q.value("path", "") == name && q.value("sync_id", uint64_t{0}) == old->version);
  }
  EXPECT_TRUE(removed_old);
  const auto now = bed.server().Get(name);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(!c.folder_first, now->is_dir);
  const auto tree = bed.LocalTree();
  if (c.folder_first) {
    EXPECT_EQ(testsupport::Sha256Hex("the new file"), tree.at(name).sha256);
    EXPECT_EQ(0u, tree.count(name + "/old.txt"));
  } else {
    EXPECT_EQ(testsupport::Sha256Hex("inside the new folder"), tree.at(name + "/inner.txt").sha256);
  }
  EXPECT_EQ(std::vector<std::string>{"swap"}, Names(tree, "/w"));
  bed.Finish();
}

const SwapCase kSwaps[] = {
    {"file_to_folder_remove_first", false, true},
    {"file_to_folder_folder_already_there", false, false},
    {"folder_to_file_remove_first", true, true},
    {"folder_to_file_file_already_there", true, false},
    // The remove of the old file is slow to arrive: the new folder's upload
    // must not overtake it, or the late remove would take the folder (a
    // folder's remove names no version of the folder) and its file.
    {"file_to_folder_remove_overtaken", false, false, 3000},
};

INSTANTIATE_TEST_SUITE_P(Swaps, TypeChange, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
