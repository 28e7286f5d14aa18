// The user deletes a file while its upload is under way and saves it again
// before the delete's remove has run: the last save goes up, whatever the
// upload's end (taken, or refused because another client removed the file
// on the server meanwhile).
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class SaveAfterDelete : public E2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The pending-event tree's pushes and the worker's lines, to wait on.
  static SyncBedOptions Logged() {
    SyncBedOptions o = Defaults();
    o.log_levels += "event_list_debug=6\nworker_debug=6\n";
    return o;
  }

  // Lines of the daemon's tree taking a local event of the file `path`,
  // in order.
  static std::vector<std::string> LocalPushes(SyncBed& bed, const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : bed.daemon().OutputLines("[Push Event] = [Event<")) {
      if (line.find("] " + path + " (local,file)") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static bool IsRemove(const std::string& line) { return line.find("Event<EV_REMOVE>") != std::string::npos; }

  static bool Release(SyncBed& bed, const char* gate) {
    return bed.server().Call({{"op", "release"}, {"gate", gate}}).value_or(json()).value("ok", false);
  }
};

// A synced file is edited; its upload is held at the server. Meanwhile
// (with the parameter) another client removes the file on the server, so
// that the held upload is refused for its missing base once released and
// its record is dropped. The user deletes the file, and once that delete is
// queued saves it again. Released, the upload ends; the user's last save
// is what both sides hold.
TEST_P(SaveAfterDelete, WhileItsUploadIsHeldTheLastSaveGoesUp) {
  const bool removed_on_server = GetParam();
  SyncBed& bed = Bed(Logged());
  ASSERT_TRUE(started_);
  const std::string path = "/s/f18.txt";
  const std::string last = "the user's save after the delete, the last word";
  bed.WriteLocal(path, "as both sides had it");
  ASSERT_TRUE(bed.WaitConverged());

  const uint64_t rule =
      bed.server().Fault({{"action", "upload"}, {"path", path}, {"hold", "upload"}, {"hold_max_ms", 240000}});
  ASSERT_NE(0u, rule);
  bed.WriteLocal(path, "the user's edit, under way");
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(rule); }, 60s)) << "the edit's upload never came";
  if (removed_on_server) {
    using Change = ServerStandIn::Change;
    ASSERT_EQ(1u, bed.server().Apply({Change::Remove(path)}).size());
  }

  const size_t before = LocalPushes(bed, path).size();
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::remove(bed.local(path), ec)) << ec.message();
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        const std::vector<std::string> pushes = LocalPushes(bed, path);
        return pushes.size() > before && IsRemove(pushes.back());
      },
      60s))
      << "the user's delete was not queued";
  const size_t deleted = LocalPushes(bed, path).size();
  bed.WriteLocal(path, last);
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        const std::vector<std::string> pushes = LocalPushes(bed, path);
        return pushes.size() > deleted && !IsRemove(pushes.back());
      },
      60s))
      << "the save was not queued";

  ASSERT_TRUE(Release(bed, "upload"));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !bed.JournalOf("released").empty(); }, 60s));
  if (removed_on_server) {
    ASSERT_TRUE(ServerStandIn::WaitFor(
        [&] { return !bed.daemon().OutputLines("file is removed during transfer").empty(); }, 60s))
        << "the held upload was not refused for its missing base";
  }
  ASSERT_TRUE(bed.WaitConverged(120s));

  const auto sent = bed.server().Get(path);
  ASSERT_TRUE(sent.has_value()) << "the user's last save is not on the server";
  EXPECT_EQ(last.size(), sent->size);
  const auto tree = bed.LocalTree();
  ASSERT_EQ(1u, tree.count(path));
  EXPECT_EQ(testsupport::Sha256Hex(last), tree.at(path).sha256);
  // The edit whose upload was held may reach neither side: the user's own
  // delete gave it up (its upload broken off, or refused for its base).
  bed.ExpectNoWritesInPlace();
  bed.ExpectRecords();
}

INSTANTIATE_TEST_SUITE_P(Table, SaveAfterDelete, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("RemovedOnTheServerMeanwhile")
                                             : std::string("OnlyTheUsersChanges");
                         });

}  // namespace
}  // namespace e2e
