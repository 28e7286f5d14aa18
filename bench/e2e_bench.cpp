// The whole daemon beside rsync on the work its users care about: a 1% edit
// of a 1 GiB file (spread over the file, inserted, or in one piece in its
// middle), and many small files. A timed comparison program, run by
// `make bench` (Release).
//
// Both systems work in BENCH_DIR (default build/bench-work), on one disk;
// the program first checks that 8 GiB are free there. The daemon
// (trelvik-daemon, driven over the control protocol) syncs with the
// storage-server stand-in; rsync runs as a daemon of its own on loopback.
// A counting relay in front of each server gives the wire bytes, sampled at
// each window's ends; for rsync they are checked against its --stats.
// Ratios are taken without TLS (rsync's protocol has none); the daemon's
// TLS figures are reported beside. Inputs are made before timing; runs of
// the two systems alternate, three each, and medians are reported.
//
//   e2e_bench [--cases big,insert,mid,small] [--runs N] [--small-sizes 10000,100000]
//             [--workers N] [--daemon BINARY] [--keep] [--a-to-b]
//
// --a-to-b measures the same cases from one client to another instead
// (e2e_a_to_b.cpp): two daemons, A and B, on one stand-in and one relay,
// both running throughout; each figure runs from the change in A's folder
// until B's copy is equal by content, beside rsync from A's copy to B's.
// There every case takes --runs runs, the insertion too; the small files
// folders are moved into A's folder one by one.
//
// --keep leaves each case's work folder (the daemon's log in its stdout,
// the stand-in's store and log) in BENCH_DIR for a look afterwards.
//
// 1 GiB, 1% edit: the window runs from the first "get_status" (polled every
// 20 ms) that lists the path among the workers to its "recent_file"; the
// stand-in's share is the sum of its request-end-to-reply-start times of the
// window, the daemon's share the rest. The latency from the edit is
// reported too. Small files: from "resume" until the other side holds every
// file and the daemon reports "uptodate" with nothing unfinished.
#include <sys/statvfs.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>

#include "e2e_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFreeNeeded = 8 * kGiB;

struct Window {
  double window = 0;       // first listed as working .. "recent_file"
  double stand_in = 0;     // the stand-in's share of it
  double latency = 0;      // edit done .. "recent_file"
  uint64_t wire = 0;       // relay bytes over the window
};

// Waits for the transfer of `path` that `edit` sets off: the window from
// the first 20-ms status poll that lists it to its "recent_file".
Window Measure(DaemonSide& side, const std::string& path, const std::function<void()>& edit) {
  size_t recent_mark = side.RecentCount();
  side.JournalMark();
  const uint64_t wire_edit = side.relay().total();
  edit();
  Clock::time_point edited = Clock::now();
  Clock::time_point deadline = edited + 600s;
  std::optional<Clock::time_point> start;
  uint64_t wire0 = 0, seq0 = 0;
  for (;;) {
    if (Clock::now() > deadline) Die("no \"recent_file\" for " + path + " within 600 s");
    if (std::optional<Clock::time_point> done = side.Recent(path, recent_mark)) {
      uint64_t wire1 = side.relay().total();
      uint64_t seq1 = side.JournalMark();
      Window w;
      if (!start) {  // done between two polls: the window is at most one poll
        start = *done;
        wire0 = wire_edit;
        seq0 = seq1;
      }
      w.window = Seconds(*done - *start);
      w.latency = Seconds(*done - edited);
      w.wire = wire1 - wire0;
      w.stand_in = side.StandInSeconds(seq0, seq1);
      return w;
    }
    if (!start && side.Working(path)) {
      start = Clock::now();
      wire0 = side.relay().total();
      seq0 = side.JournalMark();
    }
    std::this_thread::sleep_for(20ms);
  }
}

// ------------------------------------------------------------------ cases

// `wire_target`: the edit is one the daemon's smaller blocks send in fewer
// bytes than rsync's (spread over the file), so the wire ratio has a target.
void Report(const char* what, const std::vector<Window>& runs, double rsync_seconds, uint64_t rsync_wire,
            bool wire_target) {
  std::vector<double> window, share, latency, wire;
  for (const Window& w : runs) {
    window.push_back(w.window);
    share.push_back(w.stand_in);
    latency.push_back(w.latency);
    wire.push_back(static_cast<double>(w.wire));
  }
  double daemon_share = Median(window) - Median(share);
  std::printf("  %-28s window %.2f s (stand-in %.2f s, daemon %.2f s), latency from the edit %.2f s, wire %.1f MB\n",
              what, Median(window), Median(share), daemon_share, Median(latency), Median(wire) / 1e6);
  if (rsync_seconds > 0) {
    std::printf("  %-28s ratios to rsync: wire %.2fx%s, daemon's time %.2fx (target <= 1.0)\n", "",
                Median(wire) / static_cast<double>(rsync_wire), wire_target ? " (target <= 0.35)" : "",
                daemon_share / rsync_seconds);
  }
}

void BigFile(const Options& o, BigEdit kind) {
  const bool insert = kind == BigEdit::kInsert;
  const char* title = BigTitle(kind);
  const std::string dir = o.dir + "/" + CaseName(kind);
  RemoveTree(dir);
  fs::create_directories(dir + "/seed");
  const std::string base = dir + "/seed/big.bin";
  std::printf("%s: making the 1 GiB file\n", title);
  std::fflush(stdout);
  MakeBigFile(base);
  const int runs = insert ? 1 : o.runs;

  // rsync: the local copy and the module's copy start equal.
  Rsync rsync(dir + "/rsync");
  const std::string local = dir + "/rsync-local.bin";
  CopyFile(base, local);
  CopyFile(base, rsync.module() + "/big.bin");

  // The daemon: the same file on both sides before the session starts.
  std::vector<std::unique_ptr<DaemonSide>> sides;
  for (bool tls : {false, true}) {
    std::string side_dir = dir + (tls ? "/daemon-tls" : "/daemon");
    fs::create_directories(side_dir + "/folder");
    CopyFile(base, side_dir + "/folder/big.bin");
    sides.push_back(std::make_unique<DaemonSide>(side_dir, o.binary, tls, o.workers, dir + "/seed"));
    sides.back()->AddSession(1, side_dir + "/folder");
    if (!sides.back()->WaitConverged(600s)) Die("the daemon did not take up the 1 GiB file; see " + side_dir);
  }
  Warm(base);

  std::vector<RsyncRun> push, pull;
  std::map<bool, std::vector<Window>> up, down;
  uint64_t seed = insert ? 1000 : 1;
  // An insertion's copy is written outside the synced folders, where no
  // daemon sees it half-written, and renamed over the file.
  const std::string scratch = dir + "/edit.new";
  for (int run = 0; run < runs; ++run, ++seed) {
    // Upload: the edit in the local file.
    Edit edit = MakeBigEdit(kind, seed, kBigSize);
    auto edit_local = [&](const std::string& file) { ApplyBigEdit(kind, file, scratch, edit); };
    edit_local(local);
    SetOldMtime(rsync.module() + "/big.bin");
    push.push_back(rsync.Run(local, rsync.Url("big.bin")));
    for (auto& side : sides) {
      std::string file = (side->tls() ? dir + "/daemon-tls" : dir + "/daemon") + "/folder/big.bin";
      up[side->tls()].push_back(Measure(*side, "/big.bin", [&] { edit_local(file); }));
      side->WaitConverged(600s);
    }
    // Download: the next edit on the servers.
    Edit edit2 = MakeBigEdit(kind, seed + 500, kBigSize);
    auto edit_remote = [&](const std::string& file) { ApplyBigEdit(kind, file, scratch, edit2); };
    edit_remote(rsync.module() + "/big.bin");
    SetOldMtime(local);
    pull.push_back(rsync.Run(rsync.Url("big.bin"), local));
    for (auto& side : sides) {
      std::string side_dir = side->tls() ? dir + "/daemon-tls" : dir + "/daemon";
      std::string mirror = side_dir + "/mirror.bin";
      CopyFile(side_dir + "/folder/big.bin", mirror);
      edit_remote(mirror);
      down[side->tls()].push_back(Measure(*side, "/big.bin", [&] { side->server().PutFile("/big.bin", mirror); }));
      side->WaitConverged(600s);
      fs::remove(mirror);
    }
  }

  std::vector<double> push_s, pull_s;
  for (const RsyncRun& r : push) push_s.push_back(r.seconds);
  for (const RsyncRun& r : pull) pull_s.push_back(r.seconds);
  std::printf("%s, %d run(s) each way (medians)\n", title, runs);
  std::printf("  rsync push                   %.2f s, %.1f MB on the wire (--stats %.1f MB, literal %.1f MB, matched %.1f MB)\n",
              Median(push_s), MB(push.back().wire), MB(push.back().stats_bytes), MB(push.back().literal),
              MB(push.back().matched));
  std::printf("  rsync pull                   %.2f s, %.1f MB on the wire (literal %.1f MB)\n", Median(pull_s),
              MB(pull.back().wire), MB(pull.back().literal));
  const bool wire_target = kind != BigEdit::kMiddle;
  Report("daemon upload", up[false], Median(push_s), push.back().wire, wire_target);
  Report("daemon download", down[false], Median(pull_s), pull.back().wire, wire_target);
  Report("daemon upload, TLS", up[true], 0, 0, false);
  Report("daemon download, TLS", down[true], 0, 0, false);
  for (auto& side : sides) {
    std::printf("  daemon%s VmHWM %.1f MiB\n", side->tls() ? " (TLS)" : "",
                static_cast<double>(VmHWMKiB(side->daemon_pid())) / 1024);
  }
  std::fflush(stdout);
  sides.clear();
  if (!o.keep) RemoveTree(dir);
}

// One size's medians, for the comparison of sizes.
struct SmallFigures {
  int files = 0;
  double up_ms_per_file = 0, down_ms_per_file = 0;
  double hwm_up_mib = 0, hwm_down_mib = 0;
};

// Per-file cost and peak memory of the largest size against the smallest.
void CompareSizes(const std::vector<SmallFigures>& sizes) {
  if (sizes.size() < 2) return;
  const SmallFigures& a = sizes.front();
  const SmallFigures& b = sizes.back();
  std::printf("small files, %d against %d: per-file cost upload %.2fx, download %.2fx (target <= 1.25); "
              "VmHWM upload %.1f / %.1f MiB (%.2fx), download %.1f / %.1f MiB (%.2fx) (target <= 64 MiB, <= 1.25x)\n",
              b.files, a.files, b.up_ms_per_file / a.up_ms_per_file, b.down_ms_per_file / a.down_ms_per_file,
              b.hwm_up_mib, a.hwm_up_mib, b.hwm_up_mib / a.hwm_up_mib, b.hwm_down_mib, a.hwm_down_mib,
              b.hwm_down_mib / a.hwm_down_mib);
  std::fflush(stdout);
}

SmallFigures SmallFiles(const Options& o, int files, int workers) {
  const std::string dir = o.dir + "/small";
  RemoveTree(dir);
  const std::string tree = dir + "/tree";
  uint64_t bytes = MakeSmallTree(tree, files);
  std::printf("%d small files in %d folders, %.0f MB, worker_count %d\n", files, files / 100, MB(bytes), workers);
  std::fflush(stdout);
  Rsync rsync(dir + "/rsync");
  std::vector<double> push_s, pull_s, up_s, down_s;
  uint64_t push_wire = 0, pull_wire = 0, up_wire = 0, down_wire = 0;
  std::vector<double> hwm_up, hwm_down;  // MiB, each run
  double server_cpu = 0, server_wall = 0, server_cpu_down = 0, server_wall_down = 0;
  for (int run = 0; run < o.runs; ++run) {
    RemoveTree(rsync.module() + "/tree");
    RsyncRun p = rsync.Run(tree, rsync.Url(""));
    push_s.push_back(p.seconds);
    push_wire = p.wire;
    RemoveTree(dir + "/pulled");
    fs::create_directories(dir + "/pulled");
    RsyncRun q = rsync.Run(rsync.Url("tree"), dir + "/pulled");
    pull_s.push_back(q.seconds);
    pull_wire = q.wire;

    // Upload: a session on the filled folder, an empty server.
    std::string up_dir = dir + "/daemon-up";
    RemoveTree(up_dir);
    fs::create_directories(up_dir);
    fs::rename(tree, up_dir + "/folder");
    {
      DaemonSide side(up_dir, o.binary, false, workers, "");
      side.AddSession(1, up_dir + "/folder", true);
      uint64_t wire0 = side.relay().total();
      double cpu0 = CpuSeconds(side.server_pid());
      Clock::time_point t0 = Clock::now();
      side.Resume(1);
      for (;;) {
        if (Seconds(Clock::now() - t0) > 3600) Die("the upload of the small files took over an hour");
        std::this_thread::sleep_for(200ms);
        if (side.server().Head() < static_cast<uint64_t>(files + files / 100)) continue;
        if (side.Idle()) break;
      }
      up_s.push_back(Seconds(Clock::now() - t0));
      up_wire = side.relay().total() - wire0;
      server_cpu = CpuSeconds(side.server_pid()) - cpu0;
      server_wall = up_s.back();
      hwm_up.push_back(static_cast<double>(VmHWMKiB(side.daemon_pid())) / 1024);
      if (side.server().List("/").size() != static_cast<size_t>(files + files / 100)) {
        Die("the server does not hold every file after the upload");
      }

    }
    fs::rename(up_dir + "/folder", tree);
    {
      // Download: a new daemon with a session on an empty folder, and a
      // server seeded with the tree.
      std::string down_dir = dir + "/daemon-down";
      RemoveTree(down_dir);
      fs::create_directories(down_dir + "/folder");
      DaemonSide side(down_dir, o.binary, false, workers, tree);
      side.AddSession(1, down_dir + "/folder", true);
      uint64_t wire0 = side.relay().total();
      double cpu0 = CpuSeconds(side.server_pid());
      Clock::time_point t0 = Clock::now();
      side.Resume(1);
      for (;;) {
        if (Seconds(Clock::now() - t0) > 3600) Die("the download of the small files took over an hour");
        std::this_thread::sleep_for(500ms);
        if (!side.Idle()) continue;
        if (Listing(down_dir + "/folder").size() == static_cast<size_t>(files)) break;
      }
      down_s.push_back(Seconds(Clock::now() - t0));
      down_wire = side.relay().total() - wire0;
      server_cpu_down = CpuSeconds(side.server_pid()) - cpu0;
      server_wall_down = down_s.back();
      hwm_down.push_back(static_cast<double>(VmHWMKiB(side.daemon_pid())) / 1024);
      if (Listing(down_dir + "/folder") != Listing(tree)) Die("the downloaded tree differs from the original");
    }
    // After the daemon has ended: it removes its own files as it stops.
    if (!o.keep) RemoveTree(dir + "/daemon-down");
  }
  double n = files;
  std::printf("  rsync push     %.2f s, %.0f files/s, %.1f MB on the wire\n", Median(push_s), n / Median(push_s),
              MB(push_wire));
  std::printf("  rsync pull     %.2f s, %.0f files/s, %.1f MB on the wire\n", Median(pull_s), n / Median(pull_s),
              MB(pull_wire));
  std::printf("  daemon upload  %s s, %.0f files/s (%.3fx rsync, target >= 0.05), %.1f MB on the wire, %.2f ms/file, VmHWM %s MiB\n",
              MedianRange(up_s).c_str(), n / Median(up_s), Median(push_s) / Median(up_s), MB(up_wire),
              Median(up_s) * 1000 / n, MedianRange(hwm_up, 1).c_str());
  std::printf("  daemon download %s s, %.0f files/s (%.3fx rsync, target >= 0.05), %.1f MB on the wire, %.2f ms/file, VmHWM %s MiB\n",
              MedianRange(down_s).c_str(), n / Median(down_s), Median(pull_s) / Median(down_s), MB(down_wire),
              Median(down_s) * 1000 / n, MedianRange(hwm_down, 1).c_str());
  for (auto [what, cpu, wall] : {std::tuple("upload", server_cpu, server_wall),
                                  std::tuple("download", server_cpu_down, server_wall_down)}) {
    std::printf("  stand-in CPU during the last %s: %.1f s of %.1f s wall (%.0f%% of a core)%s\n", what, cpu, wall,
                100 * cpu / wall, cpu > 0.9 * wall ? ": it saturates a core" : "");
  }
  std::fflush(stdout);
  if (!o.keep) RemoveTree(dir);
  return {files, Median(up_s) * 1000 / n, Median(down_s) * 1000 / n, Median(hwm_up), Median(hwm_down)};
}

std::vector<int> Numbers(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

int Main(int argc, char** argv) {
  Options o;
  o.binary = DAEMON_BINARY;
  if (const char* d = std::getenv("BENCH_DIR"); d != nullptr && *d) o.dir = d;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--cases") o.cases = next();
    else if (a == "--runs") o.runs = std::atoi(next().c_str());
    else if (a == "--small-sizes") o.small_sizes = Numbers(next());
    else if (a == "--workers") o.workers = std::atoi(next().c_str());
    else if (a == "--daemon") o.binary = next();
    else if (a == "--keep") o.keep = true;
    else if (a == "--a-to-b") o.a_to_b = true;
    else Die("usage: e2e_bench [--cases big,insert,mid,small] [--runs N] [--small-sizes 10000,100000] [--workers N] [--daemon BINARY] [--keep] [--a-to-b]");
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  o.dir = fs::absolute(o.dir).lexically_normal().string();
  if (o.dir.back() == '/') o.dir.pop_back();
  struct statvfs vfs;
  if (statvfs(o.dir.c_str(), &vfs) != 0) Die("statvfs " + o.dir + ": " + std::strerror(errno));
  uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes < kFreeNeeded) {
    std::printf("e2e_bench: NOT RUN: %.1f GiB free in %s, 8 GiB needed (set BENCH_DIR to a larger disk)\n",
                static_cast<double>(free_bytes) / kGiB, o.dir.c_str());
    return 0;
  }
  std::printf("e2e_bench in %s (%.0f GiB free), %u cores; %s\n", o.dir.c_str(), static_cast<double>(free_bytes) / kGiB,
              std::thread::hardware_concurrency(), Rsync::Version().c_str());
  if (o.a_to_b) {
    for (BigEdit kind : {BigEdit::kSpread, BigEdit::kInsert, BigEdit::kMiddle}) {
      if (o.Has(CaseName(kind))) AToBBigFile(o, kind);
    }
    if (o.Has("small")) AToBSmallFiles(o, o.small_sizes);
    return 0;
  }
  for (BigEdit kind : {BigEdit::kSpread, BigEdit::kInsert, BigEdit::kMiddle}) {
    if (o.Has(CaseName(kind))) BigFile(o, kind);
  }
  if (o.Has("small")) {
    std::vector<SmallFigures> sizes;
    for (int files : o.small_sizes) sizes.push_back(SmallFiles(o, files, o.workers));
    CompareSizes(sizes);
    if (o.Has("workers9")) SmallFiles(o, o.small_sizes.back(), 9);
  }
  return 0;
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::Main(argc, argv); }
