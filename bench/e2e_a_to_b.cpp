// The end-to-end benchmark's A-to-B mode (e2e_bench --a-to-b): two daemons,
// A and B, each with its own folder, configuration and control port, linked
// to one stand-in (one folder, a token each) through one counting relay, as
// `make run` has them; both run throughout. A change is made in A's folder
// and timed until B's copy is equal, checked by content: the sizes first,
// then the bytes of what changed (every byte once the time is taken). The
// anchor is rsync from A's copy to B's (the module), one transfer with no
// server between. Runs alternate, rsync first; medians with their range are
// reported, each daemon's peak memory (A uploads, B downloads) and the wire
// bytes through the relay each way (up, to the stand-in: mostly A's upload;
// down: mostly B's download).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "e2e_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kTokenA[] = "bench-a-token";
constexpr char kTokenB[] = "bench-b-token";

// The stand-in in `dir`, and daemons A and B in `dir`/a and `dir`/b, each
// syncing the folder "folder" there (which the caller fills or leaves empty
// first).
struct Pair {
  Pair(const Options& o, const std::string& dir, const std::string& seed)
      : stand_in(dir, false, seed, {kTokenA, kTokenB}),
        a(dir + "/a", o.binary, stand_in, o.workers, kTokenA),
        b(dir + "/b", o.binary, stand_in, o.workers, kTokenB),
        a_folder(dir + "/a/folder"),
        b_folder(dir + "/b/folder") {}

  // Both sessions on, and both daemons up to date with the stand-in.
  void Converge(std::chrono::seconds timeout, const char* what) {
    if (!a.WaitConverged(timeout) || !b.WaitConverged(timeout)) Die(std::string("the daemons did not take up ") + what);
  }
  void Start(std::chrono::seconds timeout, const char* what) {
    a.AddSession(1, a_folder);
    b.AddSession(1, b_folder);
    Converge(timeout, what);
  }

  StandIn stand_in;
  DaemonSide a, b;
  std::string a_folder, b_folder;
};

// One daemon run: from A's change until B's copy is equal.
struct Run {
  double seconds = 0;
  double a_done = 0;  // A's part: its "recent_file", or the stand-in holding every file
  uint64_t up = 0, down = 0;  // relay bytes over the run
};

struct Runs {
  std::vector<double> seconds, a_done, up, down;
  void Add(const Run& r) {
    seconds.push_back(r.seconds);
    a_done.push_back(r.a_done);
    up.push_back(MB(r.up));
    down.push_back(MB(r.down));
  }
};

// Polls `done` every 20 ms until it holds; dies after `limit`. The time it
// first held.
Clock::time_point Until(const std::function<bool()>& done, std::chrono::seconds limit, const std::string& what) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return Clock::now();
    if (Clock::now() > deadline) Die(what + " within " + std::to_string(limit.count()) + " s");
    std::this_thread::sleep_for(20ms);
  }
}

void PrintRuns(const char* what, const Runs& runs, double rsync_seconds, double rsync_wire_mb, const char* a_part,
               double files) {
  double s = Median(runs.seconds);
  std::printf("  %-14s %s s", what, MedianRange(runs.seconds).c_str());
  if (files > 0) std::printf(", %.0f files/s, %.2f ms/file", files / s, s * 1000 / files);
  std::printf(" (%.2fx rsync's time); %s at %s s; wire up %s MB, down %s MB (%.2fx rsync's)\n", s / rsync_seconds,
              a_part, MedianRange(runs.a_done).c_str(), MedianRange(runs.up, 1).c_str(),
              MedianRange(runs.down, 1).c_str(), (Median(runs.up) + Median(runs.down)) / rsync_wire_mb);
}

// ------------------------------------------------------------------ 1 GiB

struct FileState {
  bool exists = false;
  uint64_t size = 0, ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Where each run of `e` lies in the edited file: an insertion moves every
// later run by the bytes inserted before it.
std::vector<std::pair<uint64_t, const std::string*>> Placed(BigEdit kind, const Edit& e) {
  std::vector<std::pair<uint64_t, const std::string*>> out;
  uint64_t shift = 0;
  for (const auto& [off, bytes] : e.runs) {
    out.emplace_back(off + shift, &bytes);
    if (kind == BigEdit::kInsert) shift += bytes.size();
  }
  return out;
}

// Whether `path` holds the edit's bytes where they belong.
bool HoldsRuns(const std::string& path, const std::vector<std::pair<uint64_t, const std::string*>>& placed) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf;
  bool same = true;
  for (const auto& [off, bytes] : placed) {
    buf.resize(bytes->size());
    ssize_t got = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (got != static_cast<ssize_t>(buf.size()) || buf != *bytes) {
      same = false;
      break;
    }
  }
  close(fd);  // read only: nothing to flush
  return same;
}

// Edits A's copy and waits until B's is replaced by one of the new size with
// the edit's bytes in place.
Run TimeBig(Pair& pair, BigEdit kind, const Edit& e, const std::string& scratch) {
  const std::string a_file = pair.a_folder + "/big.bin", b_file = pair.b_folder + "/big.bin";
  const FileState before = Stat(b_file);
  const size_t a_mark = pair.a.RecentCount();
  CountingRelay& relay = pair.stand_in.relay();
  const uint64_t up0 = relay.up(), down0 = relay.down();
  ApplyBigEdit(kind, a_file, scratch, e);
  const Clock::time_point edited = Clock::now();
  const uint64_t size = fs::file_size(a_file);
  const auto placed = Placed(kind, e);
  Clock::time_point done = Until(
      [&] {
        FileState now = Stat(b_file);
        return now.exists && !(now == before) && now.size == size && HoldsRuns(b_file, placed);
      },
      600s, "B's copy of the 1 GiB file is not A's");
  Run run;
  run.seconds = Seconds(done - edited);
  run.up = relay.up() - up0;
  run.down = relay.down() - down0;
  std::optional<Clock::time_point> a_done = pair.a.Recent("/big.bin", a_mark);
  run.a_done = a_done ? Seconds(*a_done - edited) : run.seconds;
  return run;
}

// ------------------------------------------------------------ small files

// Renames each of `names` from the folder `from` into `to`.
void MoveFolders(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  for (const std::string& name : names) fs::rename(from + "/" + name, to + "/" + name);
}

// Moves the tree's folders into A's folder (the paths of the separate runs,
// "/d0/f0"...) and waits until B's folder holds the same files. Dies when
// both daemons are up to date while B still lacks some: one of them lost
// them, and no wait would bring them.
Run TimeSmall(Pair& pair, const std::string& tree, const std::vector<std::string>& folders,
              const std::map<std::string, uint64_t>& listing, int files) {
  CountingRelay& relay = pair.stand_in.relay();
  testsupport::ServerStandInCore& server = pair.stand_in.server();
  // Every file and folder takes a version.
  const uint64_t uploaded = server.Head() + static_cast<uint64_t>(files + files / 100);
  const uint64_t up0 = relay.up(), down0 = relay.down();
  MoveFolders(tree, pair.a_folder, folders);
  const Clock::time_point moved = Clock::now();
  std::optional<Clock::time_point> held;
  Clock::time_point next_look = moved + 5s;
  int both_current = 0;
  Run run;
  for (;;) {
    if (Seconds(Clock::now() - moved) > 3600) Die("B did not hold the small files within an hour");
    std::this_thread::sleep_for(200ms);
    if (!held && server.Head() >= uploaded) held = Clock::now();
    std::map<std::string, uint64_t> got = Listing(pair.b_folder);
    if (got != listing) {
      if (Clock::now() < next_look) continue;
      next_look = Clock::now() + 5s;
      both_current = pair.a.IdleAndCurrent() && pair.b.IdleAndCurrent() ? both_current + 1 : 0;
      if (both_current < 2) continue;
      std::string missing;
      size_t count = 0;
      for (const auto& [path, size] : listing) {
        if (got.count(path) != 0) continue;
        if (count++ == 0) missing = path;
      }
      Die("both daemons are up to date, and B lacks " + std::to_string(count) + " of the files (" + missing +
          " first) and the stand-in holds " + std::to_string(server.List("/").size()) + " paths; see " +
          pair.stand_in.server().data_dir());
    }
    const Clock::time_point sized = Clock::now();
    run.up = relay.up() - up0;
    run.down = relay.down() - down0;
    // A file of the right size is one the daemon renamed into place whole;
    // a difference here would be a fault, looked for again until the limit.
    if (!SameBytes(listing, pair.a_folder, pair.b_folder)) continue;
    run.seconds = Seconds(sized - moved);
    break;
  }
  run.a_done = held ? Seconds(*held - moved) : run.seconds;
  return run;
}

struct SmallAB {
  int files = 0;
  double ms_per_file = 0;
  double hwm_a = 0, hwm_b = 0;  // MiB, medians
};

SmallAB SmallSize(const Options& o, int files) {
  const std::string dir = o.dir + "/ab-small";
  RemoveTree(dir);
  const std::string tree = dir + "/tree";
  const uint64_t bytes = MakeSmallTree(tree, files);
  const std::map<std::string, uint64_t> listing = Listing(tree);
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(tree)) folders.push_back(e.path().filename().string());
  std::printf("A to B, %d small files in %d folders, %.0f MB, worker_count %d, %d run(s) (medians, min-max)\n", files,
              files / 100, MB(bytes), o.workers, o.runs);
  std::fflush(stdout);
  Rsync rsync(dir + "/rsync");
  std::vector<double> rsync_s, hwm_a, hwm_b;
  uint64_t rsync_wire = 0;
  Runs daemon;
  const std::string pair_dir = dir + "/pair";
  for (int run = 0; run < o.runs; ++run) {
    RemoveTree(rsync.module() + "/tree");
    RsyncRun r = rsync.Run(tree, rsync.Url(""));
    rsync_s.push_back(r.seconds);
    rsync_wire = r.wire;

    RemoveTree(pair_dir);
    fs::create_directories(pair_dir + "/a/folder");
    fs::create_directories(pair_dir + "/b/folder");
    {
      Pair pair(o, pair_dir, "");
      pair.Start(60s, "their empty folders");
      daemon.Add(TimeSmall(pair, tree, folders, listing, files));
      pair.Converge(3600s, "the small files");
      hwm_a.push_back(static_cast<double>(VmHWMKiB(pair.a.daemon_pid())) / 1024);
      hwm_b.push_back(static_cast<double>(VmHWMKiB(pair.b.daemon_pid())) / 1024);
    }
    // Back once the daemons have ended, so that A sees no removal.
    MoveFolders(pair_dir + "/a/folder", tree, folders);
  }
  if (!o.keep) RemoveTree(pair_dir);
  const double n = files;
  std::printf("  %-14s %s s, %.0f files/s, %.2f ms/file, %.1f MB on the wire\n", "rsync A to B",
              MedianRange(rsync_s).c_str(), n / Median(rsync_s), Median(rsync_s) * 1000 / n, MB(rsync_wire));
  PrintRuns("daemon A to B", daemon, Median(rsync_s), MB(rsync_wire), "the stand-in held A's upload", n);
  std::printf("  daemon VmHWM   A (uploads) %s MiB, B (downloads) %s MiB\n", MedianRange(hwm_a, 1).c_str(),
              MedianRange(hwm_b, 1).c_str());
  std::fflush(stdout);
  if (!o.keep) RemoveTree(dir);
  return {files, Median(daemon.seconds) * 1000 / n, Median(hwm_a), Median(hwm_b)};
}

}  // namespace

void AToBBigFile(const Options& o, BigEdit kind) {
  const std::string dir = o.dir + "/ab-" + CaseName(kind);
  RemoveTree(dir);
  fs::create_directories(dir + "/seed");
  const std::string base = dir + "/seed/big.bin";
  std::printf("A to B, %s: making the 1 GiB file\n", BigTitle(kind));
  std::fflush(stdout);
  MakeBigFile(base);

  // rsync: A's copy and B's (the module's) start equal.
  Rsync rsync(dir + "/rsync");
  const std::string rsync_a = dir + "/rsync-a.bin";
  CopyFile(base, rsync_a);
  CopyFile(base, rsync.module() + "/big.bin");

  // The daemons: the same file in both folders and on the stand-in.
  const std::string pair_dir = dir + "/pair";
  for (const char* side : {"/a/folder", "/b/folder"}) {
    fs::create_directories(pair_dir + side);
    CopyFile(base, pair_dir + side + "/big.bin");
  }
  auto pair = std::make_unique<Pair>(o, pair_dir, dir + "/seed");
  pair->Start(600s, "the 1 GiB file");
  Warm(base);

  // An insertion's copy is written outside the synced folders, where no
  // daemon sees it half-written, and renamed over the file.
  const std::string scratch = dir + "/edit.new";
  const std::map<std::string, uint64_t> big = {{"/big.bin", 0}};
  std::vector<RsyncRun> rsync_runs;
  Runs daemon;
  for (int run = 0; run < o.runs; ++run) {
    const Edit e = MakeBigEdit(kind, 3000 + static_cast<uint64_t>(run), kBigSize);
    ApplyBigEdit(kind, rsync_a, scratch, e);
    SetOldMtime(rsync.module() + "/big.bin");
    rsync_runs.push_back(rsync.Run(rsync_a, rsync.Url("big.bin")));

    daemon.Add(TimeBig(*pair, kind, e, scratch));
    pair->Converge(600s, "the edit");
    if (!SameBytes(big, pair->a_folder, pair->b_folder)) Die("B's copy of the 1 GiB file is not A's");
  }

  std::vector<double> rsync_s;
  for (const RsyncRun& r : rsync_runs) rsync_s.push_back(r.seconds);
  const RsyncRun& last = rsync_runs.back();
  std::printf("A to B, %s, %d run(s) (medians, min-max)\n", BigTitle(kind), o.runs);
  std::printf("  %-14s %s s, %.1f MB on the wire (literal %.1f MB, matched %.1f MB)\n", "rsync A to B",
              MedianRange(rsync_s).c_str(), MB(last.wire), MB(last.literal), MB(last.matched));
  PrintRuns("daemon A to B", daemon, Median(rsync_s), MB(last.wire), "A's \"recent_file\"", 0);
  std::printf("  daemon VmHWM   A (uploads) %.1f MiB, B (downloads) %.1f MiB\n",
              static_cast<double>(VmHWMKiB(pair->a.daemon_pid())) / 1024,
              static_cast<double>(VmHWMKiB(pair->b.daemon_pid())) / 1024);
  std::fflush(stdout);
  pair.reset();
  if (!o.keep) RemoveTree(dir);
}

void AToBSmallFiles(const Options& o, const std::vector<int>& sizes) {
  std::vector<SmallAB> figures;
  for (int files : sizes) figures.push_back(SmallSize(o, files));
  if (figures.size() < 2) return;
  const SmallAB& a = figures.front();
  const SmallAB& b = figures.back();
  std::printf("A to B, small files, %d against %d: per-file cost %.2fx (target <= 1.25); VmHWM A %.1f / %.1f MiB "
              "(%.2fx), B %.1f / %.1f MiB (%.2fx) (target <= 64 MiB, <= 1.25x)\n",
              b.files, a.files, b.ms_per_file / a.ms_per_file, b.hwm_a, a.hwm_a, b.hwm_a / a.hwm_a, b.hwm_b, a.hwm_b,
              b.hwm_b / a.hwm_b);
  std::fflush(stdout);
}

}  // namespace e2e
