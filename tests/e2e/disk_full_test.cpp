// The local disk fills. The daemon runs in a user and mount
// namespace of its own with a small tmpfs over its sync folder; the test
// reaches that folder through /proc/<pid>/root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "e2e_fixture.h"
#include "mounted_volume.h"
#include "support/short_timing.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "transport/error_code.h"

namespace e2e {
namespace {

TEST_F(E2eTest, LocalDiskFull) {
  testsupport::TempDir place;
  const std::string sync = place.path() + "/sync";
  ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
  SyncBedOptions options = Defaults();
  std::string why;
  if (!InTmpfsNamespace(options, sync, sync, "8m", &why)) GTEST_SKIP() << why;
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  const std::string five = RandomBytes(5u << 20, 81);
  bed.WriteLocal("/five.bin", five);
  bed.WriteLocal("/small.txt", "a small file");
  ASSERT_TRUE(bed.WaitConverged());

  const std::string six = RandomBytes(6u << 20, 82);
  bed.PutServer("/six.bin", six);
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] {
        for (const PObject& m : bed.Notifications("error")) {
          if (m.hasMember("session_id") && testsupport::UiStandIn::ErrorType(m) == -22) return true;
        }
        return false;
      },
      90s));
  // Retried, and nothing at the final path meanwhile; the rest unchanged.
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.JournalOf("request", "resume_download").size() >= 2; }, 60s));
  auto tree = bed.LocalTree();
  EXPECT_EQ(0u, tree.count("/six.bin"));
  EXPECT_EQ(testsupport::Sha256Hex(five), tree["/five.bin"].sha256);
  EXPECT_EQ(testsupport::Sha256Hex("a small file"), tree["/small.txt"].sha256);

  // Room made: the deletion goes to the server too and the file arrives.
  ASSERT_EQ(0, unlink(bed.local("/five.bin").c_str()));
  ASSERT_TRUE(bed.WaitConverged(120s));
  tree = bed.LocalTree();
  EXPECT_EQ(testsupport::Sha256Hex(six), tree["/six.bin"].sha256);
  EXPECT_FALSE(bed.server().Get("/five.bin").has_value());
  // No partial download left in the working folder.
  const testsupport::TreeSnapshot working = testsupport::TreeSnapshot::Take(bed.local("/.ZarqelonWorkingDirectory"));
  for (const auto& [path, e] : working.entries()) {
    EXPECT_TRUE(e.type == 'd' || path.rfind("/#ZarqRecycle/", 0) == 0) << "left in the working folder: " << path;
  }
  bed.Finish();
}

// A second session of the same daemon, on view `view` of the bed's
// stand-in, in `folder` (made here, off the full file system), with its
// configuration in `config`; resumed. The test stops at a failure.
void AddRoomySession(SyncBed& bed, uint64_t sess_id, uint64_t view, const std::string& config,
                     const std::string& folder) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, mkdir(config.c_str(), 0755));
  ASSERT_EQ(0, mkdir((config + "/conf").c_str(), 0755));
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"/blacklist.filter", ""},
                                   {"/whitelist.filter", bed.options().white_list},
                                   {"/force-hash-check-list.filter", ""}}) {
    std::ofstream out(config + "/conf" + name, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(static_cast<bool>(out)) << config << name;
  }
  PObject add = SyncBed::MakeRequest("add_session");
  add["connection_id"] = static_cast<unsigned long long>(SyncBed::kConnectionId);
  add["session_id"] = static_cast<unsigned long long>(sess_id);
  add["view_id"] = static_cast<unsigned long long>(view);
  add["config_path"] = config.c_str();
  add["sync_folder"] = folder.c_str();
  add["remote_path"] = "/";
  PObject resume = SyncBed::MakeRequest("resume");
  resume["session_id"] = static_cast<unsigned long long>(sess_id);
  for (const PObject& step : {add, resume}) {
    const PObject reply = bed.Request(step);
    ASSERT_FALSE(reply.isNull() || reply.hasMember("error")) << testsupport::UiStandIn::Describe(reply);
  }
}

struct FullCase {
  const char* name;
  // A 1% edit of the file (its small delta arrives, the rebuild meets the
  // full disk), else new content (its body meets it).
  bool edit;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class LocalDiskFullWaits : public MountedVolumeTest, public ::testing::WithParamInterface<FullCase> {};

// The session folder is a tmpfs with 3 MiB left when a new version of a
// 6 MiB file arrives. The change waits for room with a growing pause,
// told once; every attempt asks for a delta against the recorded version
// (a full disk is never a bad body, so the body is never asked whole), and
// none comes before the pause has passed. Meanwhile a second session of
// the daemon, on a roomy disk, gets its server changes. A kill while it
// waits loses it not; once room is made, the new version lands.
TEST_P(LocalDiskFullWaits, ForRoomWithAGrowingPauseWhileAnotherSessionSyncs) {
  const FullCase& c = GetParam();
  SyncBedOptions options = Defaults();
  options.server.views = {1, 2};
  options.log_levels += "worker_debug=4\n";  // the pending change's WARNING per attempt
  std::string why;
  // Room for the body and the rebuilt file beside the old version once
  // the filler is gone, not before. Held by the fixture: the full disk
  // outlives the daemon's kill.
  if (!HoldVolume(options, &why, "full", "", "24m")) GTEST_SKIP() << why;
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  const std::string six = RandomBytes(6u << 20, 83);
  bed.WriteLocal("/six.bin", six);
  bed.WriteLocal("/filler.bin", RandomBytes(15u << 20, 84));
  ASSERT_TRUE(bed.WaitConverged(120s));
  const std::string roomy = place_.path() + "/roomy";
  ASSERT_NO_FATAL_FAILURE(AddRoomySession(bed, 2, 2, place_.path() + "/config2", roomy));
  bed.server().Put("/first.txt", "before the disk is full", 0, 2);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return ReadWhole(roomy + "/first.txt") == "before the disk is full"; }, 60s))
      << "the second session never synced";

  const std::string fresh = c.edit ? EditPercent(six, 1, 85) : RandomBytes(6u << 20, 86);
  bed.PutServer("/six.bin", fresh);
  auto requests = [&] {
    std::vector<json> out;
    for (const json& e : bed.JournalOf("request", "resume_download")) {
      if (e["request"].value("path", "") == "/six.bin") out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !requests().empty(); }, 90s)) << "/six.bin was never asked for";

  // The other session's server changes come down meanwhile.
  bed.server().Put("/news.txt", "while the other disk is full", 0, 2);
  ASSERT_TRUE(
      ServerStandIn::WaitFor([&] { return ReadWhole(roomy + "/news.txt") == "while the other disk is full"; }, 60s))
      << "the second session's change waited for the full disk";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/six.bin").empty(); }, 60s))
      << "no report that /six.bin waits\n" << bed.daemon().Stdout();
  const PObject told = About(bed, "locked_file", "/six.bin").front();
  EXPECT_EQ(ustring("local disk is full"), told["error"]["reason"].asString())
      << testsupport::UiStandIn::Describe(told);
  EXPECT_EQ(ErrorNumber(ERR_LOCAL_DISKFULL), testsupport::UiStandIn::ErrorCode(told));

  // Several attempts later (the rig's pauses: 0.3 s doubling to 2.4 s):
  // each request names the recorded basis and comes only once the pause
  // after the one before has passed; told once.
  const std::string kAttempt = "'/six.bin' cannot be put in place (local disk is full)";
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return testsupport::CountOf(bed.daemon().Stdout(), kAttempt) >= 5; }, 60s))
      << bed.daemon().Stdout();
  // The journal first, then the log: each request it holds but the last
  // has been followed by its attempt's line by then, however slowly the
  // journal is read.
  const std::vector<json> asked = requests();
  const size_t attempts = testsupport::CountOf(bed.daemon().Stdout(), kAttempt);
  std::vector<double> at;
  for (const json& e : asked) {
    at.push_back(e.value("t", 0.0));
    EXPECT_NE(0u, e["request"].value("sync_id", uint64_t{0})) << "the body asked whole: " << e;
  }
  ASSERT_GE(at.size(), 5u);
  EXPECT_LE(at.size(), attempts + 1) << "requests without an attempt that waited";
  const DaemonTiming timing = testsupport::ShortTiming();
  auto pause = timing.worker_pending_rest;
  for (size_t i = 1; i < at.size(); ++i, pause = std::min(pause * 2, timing.worker_pending_max_rest)) {
    EXPECT_GE(at[i] - at[i - 1], std::chrono::duration<double>(pause).count()) << "request " << i;
  }
  EXPECT_EQ(1u, About(bed, "locked_file", "/six.bin").size());
  EXPECT_EQ(1u, testsupport::UiStandIn::SessionErrors(bed.Notifications("error"), SyncBed::kSessionId,
                                                      ErrorNumber(ERR_LOCAL_DISKFULL)));
  EXPECT_EQ(testsupport::Sha256Hex(six), bed.LocalTree()["/six.bin"].sha256);

  // Killed while it waits: the change is pulled again and waits again.
  bed.Kill();
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return testsupport::CountOf(bed.daemon().Stdout(), kAttempt) >= 1; }, 60s))
      << bed.daemon().Stdout();
  EXPECT_EQ(testsupport::Sha256Hex(six), bed.LocalTree()["/six.bin"].sha256);

  // Room made: the new version lands, and the removal goes up.
  ASSERT_EQ(0, unlink(bed.local("/filler.bin").c_str()));
  ASSERT_TRUE(bed.WaitConverged(120s));
  EXPECT_EQ(testsupport::Sha256Hex(fresh), bed.LocalTree()["/six.bin"].sha256);
  EXPECT_FALSE(bed.server().Get("/filler.bin").has_value());
  EXPECT_EQ("while the other disk is full", ReadWhole(roomy + "/news.txt"));
  bed.Finish();
}

const FullCase kFullCases[] = {{"RebuildMeetsIt", true}, {"BodyMeetsIt", false}};

INSTANTIATE_TEST_SUITE_P(Table, LocalDiskFullWaits, ::testing::ValuesIn(kFullCases),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
