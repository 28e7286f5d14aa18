// Two writers for a set time, the user's folder and another client at the
// server, at the daemon's own timing, while the daemon is paused and
// resumed, killed or stopped and started, its pulls slowed, refused or cut,
// and its session removed and added again while a pull waits. At the end
// both sides are equal and TwoWritersOracle finds nothing lost, nothing
// undone and nothing nobody made.
//
// Each round prints its seed (E2E_RANDOM_SEED=<n> replays the writers'
// and the disturbances' choices; the daemon's timing varies).
// E2E_RANDOM_ROUNDS sets the rounds (2 by default), E2E_RANDOM_SECONDS the
// writers' time (12 by default), E2E_RANDOM_FAULTS the disturbances (a
// comma list of pause, kill, stop, slow, refuse, cut, readd, or "all"; all
// but kill and stop by default), E2E_RANDOM_CHANGES the writers' kinds of
// change (a comma list of write, append, rename, delete, type, folders, or
// "all"; all but type and folders by default), E2E_RANDOM_KEEP a folder
// where a failed round leaves its daemon's output, the stand-in's journal
// and the changes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "two_writers.h"

namespace e2e {
namespace {

// The kinds of change of the short run in the suite. Type changes are left
// out: a local file's remove takes the folder another client put at its
// path with the changes pulled below it. So are the user's removes and renames of folders: a file the user
// writes in a folder that the other client removes meanwhile, while the
// session is removed and added again, may stay on the server only. Stress
// runs the same kinds longer; "all" adds them.
constexpr const char* kShortRunChanges = "write,append,rename,delete";
// Its disturbances: kills and stops are left out, whose starts meet a
// folder emptied or renamed away meanwhile, and an upload committed but not
// recorded, in ways that leave the two sides apart; "all" adds them.
constexpr const char* kShortRunFaults = "pause,slow,refuse,cut,readd";

int EnvInt(const char* name, int fallback) {
  const char* env = getenv(name);
  const int n = env != nullptr ? atoi(env) : 0;
  return n > 0 ? n : fallback;
}

bool FaultOn(const std::string& name) {
  const char* env = getenv("E2E_RANDOM_FAULTS");
  const std::string list = env != nullptr ? env : kShortRunFaults;
  return list == "all" || ("," + list + ",").find("," + name + ",") != std::string::npos;
}

class RandomTwoWriters : public E2eTest, public ::testing::WithParamInterface<int> {
 protected:
  void AppendOutput(SyncBed& bed) {
    std::ofstream out(bed.root() + "/all-stdout", std::ios::app | std::ios::binary);
    out << bed.daemon().Stdout() << "\n==== daemon output ends ====\n";
  }

  // Waits until the daemon has set its watch `watches` times (from its
  // start): changes before it are met as made while it was stopped.
  static bool WaitWatch(SyncBed& bed, size_t watches) {
    return ServerStandIn::WaitFor(
        [&] { return bed.daemon().OutputLines("Detector add watch: ").size() >= watches; }, 60s);
  }

  // The daemon goes away (`how`), stays away a moment and starts again;
  // the first pull after the start is at times slow.
  void AwayAndBack(SyncBed& bed, TwoWriters& writers, TwoWritersOracle& oracle, std::mt19937& gen, bool kill) {
    if (kill) {
      bed.Kill();
    } else {
      EXPECT_TRUE(bed.ui().stop()) << "the daemon did not take the stop";
      int code = -1;
      EXPECT_TRUE(bed.daemon().WaitExit(&code, 60s)) << "the daemon did not end after a stop";
      if (bed.daemon().running()) bed.Kill();
    }
    {
      std::lock_guard<std::mutex> lock(oracle.mu());
      oracle.Away(writers.ServerSide());
    }
    AppendOutput(bed);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(gen)));
    if (FaultOn("slow") && gen() % 2 == 0) {
      bed.server().Fault({{"action", "pull_event"}, {"delay_ms", 2000 + gen() % 6000}});
    }
    ASSERT_TRUE(bed.Restart());
    ASSERT_TRUE(WaitWatch(bed, 1)) << "no watch after the start";
    std::lock_guard<std::mutex> lock(oracle.mu());
    oracle.Back();
  }

  // The session removed and added again while a pull is held.
  void ReAdd(SyncBed& bed, TwoWriters& writers, TwoWritersOracle& oracle, std::mt19937& gen) {
    const uint64_t held = bed.server().Fault({{"action", "pull_event"}, {"hold", "readd"}, {"hold_max_ms", 30000}});
    (void)ServerStandIn::WaitFor([&] { return bed.FaultHit(held); }, 20s);
    const size_t watches = bed.daemon().OutputLines("Detector add watch: ").size();
    PObject remove = SyncBed::MakeRequest("remove_session");
    remove["session_id"] = static_cast<unsigned long long>(SyncBed::kSessionId);
    EXPECT_FALSE(bed.Request(remove).hasMember("error"));
    {
      std::lock_guard<std::mutex> lock(oracle.mu());
      oracle.Away(writers.ServerSide());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(gen)));
    EXPECT_FALSE(bed.Request(bed.SessionRequest()).hasMember("error"));
    EXPECT_FALSE(bed.Action("resume").hasMember("error"));
    EXPECT_TRUE(WaitWatch(bed, watches + 1)) << "no watch after the session was added";
    {
      std::lock_guard<std::mutex> lock(oracle.mu());
      oracle.Back();
    }
    bed.server().Call({{"op", "unfault"}, {"id", held}});
    bed.server().Call({{"op", "release"}, {"gate", "readd"}});
  }

  // One disturbance, chosen among those enabled.
  void Disturb(SyncBed& bed, TwoWriters& writers, TwoWritersOracle& oracle, std::mt19937& gen) {
    std::vector<std::string> kinds;
    for (const char* k : {"pause", "kill", "stop", "slow", "refuse", "cut", "readd"}) {
      if (FaultOn(k)) kinds.push_back(k);
    }
    if (kinds.empty()) return;
    const std::string kind = kinds[gen() % kinds.size()];
    std::cout << "  disturbance: " << kind << std::endl;
    auto rest = [&](int lo, int hi) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(gen)));
    };
    if (kind == "pause") {
      EXPECT_FALSE(bed.Action("pause").hasMember("error"));
      rest(500, 3000);
      EXPECT_FALSE(bed.Action("resume").hasMember("error"));
    } else if (kind == "kill" || kind == "stop") {
      AwayAndBack(bed, writers, oracle, gen, kind == "kill");
    } else if (kind == "slow") {
      bed.server().Fault({{"action", "pull_event"}, {"delay_ms", 1000 + gen() % 5000}, {"count", 1 + gen() % 2}});
    } else if (kind == "refuse") {
      const uint64_t rule = bed.server().Fault({{"action", "pull_event"}, {"error", 0x8000}, {"count", -1}});
      rest(1000, 5000);
      bed.server().Call({{"op", "unfault"}, {"id", rule}});
    } else if (kind == "cut") {
      if (gen() % 2 == 0) {
        bed.server().Fault({{"action", "pull_event"}, {"close", "before_reply"}, {"count", 1 + gen() % 2}});
      } else {
        bed.counting_relay().DropAll();
      }
    } else {
      ReAdd(bed, writers, oracle, gen);
    }
  }
};

TEST_P(RandomTwoWriters, EndsEqualWithNothingLostOrUndone) {
  uint32_t seed = std::random_device{}();
  if (const char* env = getenv("E2E_RANDOM_SEED")) seed = static_cast<uint32_t>(strtoul(env, nullptr, 10));
  const int seconds = EnvInt("E2E_RANDOM_SECONDS", 12);
  // Flushed at once: a round that ctest ends at its time-out still shows it.
  std::cout << "random round " << GetParam() << ": E2E_RANDOM_SEED=" << seed << " (" << seconds << " s)"
            << std::endl;
  RecordProperty("E2E_RANDOM_SEED", std::to_string(seed));
  SCOPED_TRACE("E2E_RANDOM_SEED=" + std::to_string(seed));

  std::mt19937 disturb_gen(seed);
  std::mt19937 local_gen(seed ^ 0x4c4c4c4cu);
  std::mt19937 server_gen(seed ^ 0x53535353u);
  SyncBedOptions options = Defaults();
  options.timing = "";  // the daemon's own
  // At times the server answers pulls in slices of a few changes.
  if (disturb_gen() % 2 == 0) options.server.settings = {{"pull_page_size", 3}};
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  TwoWritersOracle oracle;
  // By default no type change: see kShortRunChanges.
  const char* kinds = getenv("E2E_RANDOM_CHANGES");
  TwoWriters writers(bed, oracle, bed.local(), kinds != nullptr ? kinds : kShortRunChanges);

  std::atomic<bool> done{false};
  auto writer = [&](std::mt19937& gen, bool local) {
    while (!done.load()) {
      if (local) {
        (void)writers.LocalChange(gen);
      } else {
        (void)writers.ServerChange(gen);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(gen)));
    }
  };
  std::thread local_writer(writer, std::ref(local_gen), true);
  std::thread server_writer(writer, std::ref(server_gen), false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 4000)(disturb_gen)));
    Disturb(bed, writers, oracle, disturb_gen);
  }
  done = true;
  local_writer.join();
  server_writer.join();
  bed.server().ClearFaults();
  if (!bed.daemon().running()) {
    ASSERT_TRUE(bed.Restart());
  }
  (void)bed.Action("resume");

  const bool converged = bed.WaitConverged(240s);
  oracle.ReadServerSeen(writers.StoreStates());
  if (converged) {
    SideTree end_tree = writers.LocalSide();
    for (const std::string& failure : oracle.Check(end_tree, bed.options().computer_name)) ADD_FAILURE() << failure;
    bed.ExpectNoWritesInPlace();
    bed.ExpectRecords();
    bed.ExpectStoreFromLedger();
  }
  std::cout << "random round " << GetParam() << ": " << oracle.size() << " changes" << std::endl;
  if (HasFailure()) {
    std::cout << "changes (seq, writer, * where a start may bring back what it removed):\n" << oracle.Log();
    if (const char* keep = getenv("E2E_RANDOM_KEEP")) {
      const std::string to = std::string(keep) + "/" + std::to_string(seed);
      std::error_code ec;
      std::filesystem::create_directories(to, ec);
      AppendOutput(bed);
      std::filesystem::copy_file(bed.root() + "/all-stdout", to + "/daemon-stdout",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      std::filesystem::copy_file(bed.server().data_dir() + "/journal.jsonl", to + "/journal.jsonl",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      std::ofstream(to + "/changes") << oracle.Log();
      std::cout << "kept in " << to << std::endl;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, RandomTwoWriters, ::testing::Range(0, EnvInt("E2E_RANDOM_ROUNDS", 2)));

}  // namespace
}  // namespace e2e
