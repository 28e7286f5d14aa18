// Rescans of a 100,000-file session (100 folders of 1,000 files) and the
// uploads of unchanged files, through the worker's own code on a test rig
// (databases and tree in /dev/shm, the default log thresholds):
// - Anchor: an nftw(FTW_PHYS) walk of the tree, which lstat()s every entry,
//   plus FileEventDB::getFileList of the whole session: the two listings a
//   rescan compares, made by the plainest means.
// - RescanFirst/<tree>, RescanSecond/<tree>: Worker::Rescan of "/" while
//   every record matches its file (it pushes nothing), the first rescan of
//   the tree as use leaves it and then the rescans after it. The trees:
//   - marked: every record taken by a read that began after its file's
//     last second (size and time vouch from the start);
//   - read_in_second: every record taken by a read within its file's own
//     second, as the daemon reads a file milliseconds after its save;
//   - older_build: records without a mark, each with the signature file the
//     read that took it wrote: in the file's own second for the files of
//     the even folders, a later second for those of the odd ones.
//   The first rescan may read files; a later one reads none (counter
//   files_opened, the files of the tree the rescan opened) and stays within
//   1.3x the anchor (counter time_vs_anchor). Counters of the later ones:
//   peak resident size and the rescan's peak resident growth.
// - RescanWithoutRecords: the same tree against an empty event database;
//   every folder and file becomes an upload event, in one pass (the daemon
//   makes passes of Worker::kRescanBatch). Counters: pushes per second, and
//   the resident growth per queued event.
// - UnchangedModifies: 10,000 local modify events of known, unchanged files
//   (their records and signatures stored) through 2 real workers; each
//   upload ends at the weak check without a request. Pushing the events is
//   not timed. Counter: events per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "delta/simple_file_reader.h"
#include "filter/black_list2.h"
#include "filter/filter_db.h"
#include "server/connection_manager.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "session/file_list.h"
#include "session/string_buffer.h"
#include "support/process_objects.h"
#include "support/worker_rig.h"
#include "worker/worker.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScriptedWorker;
using testsupport::WorkerRig;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kModifies = 10000;  // the files of the first 10 folders

std::string Folder(int d) {
  char name[16];
  snprintf(name, sizeof name, "/d%03d", d);
  return name;
}

std::string FilePath(int d, int f) {
  char name[32];
  snprintf(name, sizeof name, "/d%03d/f%04d.txt", d, f);
  return name;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

// How the records of the tree were taken (the file comment).
enum class Tree { kMarked, kReadInSecond, kOlderBuild };

// The session's tree with a record of every folder and file as it is on
// disk (its MD4 included), and a signature file for each file. Made before
// main's benchmarks run; removed at exit.
struct Fixture {
  std::string dir;
  std::unique_ptr<WorkerRig> rig;
  Registry::Entry bare;  // the session with a second event database, without records
  double anchor_s = 0;   // the anchor's last time
  std::vector<std::string> signatures;  // each file's signature file, in tree order
  std::vector<uint32_t> mtimes;         // each file's recorded time, likewise

  Fixture() {
    Check(benchsupport::MakeScratchDir("/dev/shm", "rescan-bench", false, dir), "mkdtemp");
    WorkerRig::Options options;
    options.log_levels = "";  // the default thresholds
    rig = std::make_unique<WorkerRig>(Prepared(dir + "/rig"), options);
    Check(mkdir(rig->local("/.ZarqelonWorkingDirectory").c_str(), 0700) == 0, "working folder");
    BuildTree();
    Check(mkdir((dir + "/empty").c_str(), 0700) == 0 && mkdir((dir + "/empty/sign").c_str(), 0700) == 0, "empty");
    bare = rig->entry();
    auto* db = new FileEventDB;
    bare.event_db = db;  // owned by the entry
    Check(db->initialize((dir + "/empty/event-db.sqlite").c_str()) == 0, "empty database");
  }
  ~Fixture() {
    rig.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // WorkerRig wants an existing empty folder.
  static const std::string& Prepared(const std::string& root) {
    Check(mkdir(root.c_str(), 0700) == 0, "rig folder");
    return root;
  }

  void BuildTree() {
    sqlite3* db = nullptr;
    Check(sqlite3_open(rig->eventDbPath().c_str(), &db) == SQLITE_OK, "open");
    Check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
                             "fileCheckSum, path) VALUES (?1, 1, ?2, ?2, ?3, ?4, ?5, ?6);",
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    auto add = [&](int type, int64_t id, const struct stat& st, const std::string& hash, const std::string& path) {
      sqlite3_bind_int(insert, 1, type);
      sqlite3_bind_int64(insert, 2, id);
      sqlite3_bind_int64(insert, 3, type == 0 ? st.st_size : 0);
      sqlite3_bind_int64(insert, 4, st.st_mtime);
      sqlite3_bind_text(insert, 5, hash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, path.c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
    };
    int64_t id = 100;
    struct stat st{};
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = rig->local(Folder(d));
      Check(mkdir(folder.c_str(), 0700) == 0, "folder");
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string rel = FilePath(d, f);
        const std::string bytes = "content of " + rel;
        const int fd = open(rig->local(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Check(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  fstat(fd, &st) == 0 && close(fd) == 0,
              "file");
        ustring md4;
        SimpleFileReader reader;
        reader.setFile(rig->local(rel).c_str());
        reader.setHashString(md4);
        Check(reader.readFile() == 0, "md4");
        ++id;
        add(0, id, st, md4.c_str_utf8(), rel);
      }
      Check(lstat(folder.c_str(), &st) == 0, "lstat");
      add(1, ++id, st, "", Folder(d));
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    sqlite3_close(db);
    // The weak check trusts a record only while its signature exists; an
    // older build's rule reads its time.
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        DBFileInfo record;
        Check(rig->eventDb().getEventInfo(FilePath(d, f).c_str(), record) == 1, "record");
        const std::filesystem::path sign = record.signaturePath.c_str_utf8();
        std::filesystem::create_directories(sign.parent_path());
        Check(close(open(sign.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0, "signature");
        signatures.push_back(sign.string());
        mtimes.push_back(record.fileModTime);
      }
    }
  }

  // Leaves the records as `tree` describes (the file comment): the marks
  // rewritten, and the signature files' times as the read that took each
  // record would have left them.
  void Use(Tree tree) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(rig->eventDbPath().c_str(), &db) == SQLITE_OK, "open");
    const char* sql = tree == Tree::kMarked ? "DELETE FROM record_taken_table; INSERT INTO record_taken_table "
                                              "SELECT id, 1, fileModTime + 1 FROM event_table WHERE fileType = 0;"
                      : tree == Tree::kReadInSecond ? "DELETE FROM record_taken_table; INSERT INTO record_taken_table "
                                                      "SELECT id, 1, fileModTime FROM event_table WHERE fileType = 0;"
                                                    : "DELETE FROM record_taken_table;";
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, "marks");
    sqlite3_close(db);
    for (size_t i = 0; i < signatures.size(); ++i) {
      const bool later = (i / kFilesPerFolder) % 2 == 1;
      const struct timespec at{static_cast<time_t>(mtimes[i]) + (later ? 1 : 0), 0};
      const struct timespec times[2] = {at, at};
      Check(utimensat(AT_FDCWD, signatures[i].c_str(), times, 0) == 0, "signature time");
    }
  }

  Event RescanEvent() const {
    Event ev = rig->localEvent(Event::EV_CREATE, "/", true);
    ev.m_mode |= Event::F_EXPAND | Event::F_RESCAN;
    return ev;
  }

  size_t Pending() const { return EventManager::getInstance()->GetAllPendingEventCount(rig->entry().sess_id); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

size_t g_walked = 0;  // entries the anchor's walk met

int CountEntry(const char* /*path*/, const struct stat* /*st*/, int /*type*/, struct FTW* /*ftw*/) {
  ++g_walked;
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Anchor(benchmark::State& state) {
  Fixture& fx = Shared();
  const std::string root = fx.rig->local();
  std::vector<double> times;
  for (auto _ : state) {
    g_walked = 0;
    const auto start = Clock::now();
    if (nftw(root.c_str(), CountEntry, 64, FTW_PHYS) != 0) state.SkipWithError("nftw");
    StringBuffer buffer;
    FileList list(buffer);
    if (fx.rig->eventDb().getFileList(&list, "/") < 0) state.SkipWithError("getFileList");
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(times.back());
    // The tree, its folders, the working folder and the root.
    if (g_walked != static_cast<size_t>(kFolders) * (kFilesPerFolder + 1) + 2) state.SkipWithError("walk count");
  }
  fx.anchor_s = Median(times);
  state.counters["median_ms"] = fx.anchor_s * 1e3;
}

// Counts the files of the tree opened while it runs (inotify's IN_OPEN on
// the tree's folders; the folders' own opens by the walk are not counted).
class OpenCounter {
 public:
  explicit OpenCounter(const Fixture& fx) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Check(fd_ >= 0, "inotify");
    for (int d = 0; d < kFolders; ++d) {
      Check(inotify_add_watch(fd_, fx.rig->local(Folder(d)).c_str(), IN_OPEN) >= 0, "watch");
    }
    // Drained while the rescans run: a rescan that reads every file would
    // overflow the kernel's queue.
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) Drain();
      }
    });
  }
  ~OpenCounter() {
    Stop();
    close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens until now (an open is queued before it returns); an
  // overflowed queue counts as a million. Once only.
  size_t Take() {
    Stop();
    Drain();
    return opened_;
  }

 private:
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  void Drain() {
    alignas(struct inotify_event) char buf[64 * 1024];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* at = buf; at < buf + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(at);
        if (ev->mask & IN_Q_OVERFLOW) opened_ += 1000000;
        if ((ev->mask & IN_OPEN) && !(ev->mask & IN_ISDIR)) ++opened_;
        at += sizeof(struct inotify_event) + ev->len;
      }
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  size_t opened_ = 0;  // the reader's until it stops, then Take's
  std::thread reader_;
};

// One rescan of the matching tree; false after SkipWithError.
bool RescanOnce(benchmark::State& state, Fixture& fx, double& seconds) {
  ScriptedWorker& w = fx.rig->holding(fx.RescanEvent());
  const auto start = Clock::now();
  const ErrorCode rc = w.RealOperation(ScriptedWorker::kRescan);
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetIterationTime(seconds);
  if (rc != ERR_OK) {
    state.SkipWithError("Rescan failed");
    return false;
  }
  if (fx.Pending() != 0) {
    state.SkipWithError("a matching tree pushed events");
    return false;
  }
  return true;
}

void RescanFirst(benchmark::State& state, Tree tree) {
  Fixture& fx = Shared();
  fx.Use(tree);
  OpenCounter opens(fx);
  double s = 0;
  for (auto _ : state) {
    if (!RescanOnce(state, fx, s)) break;
  }
  state.counters["median_ms"] = s * 1e3;
  state.counters["time_vs_anchor"] = fx.anchor_s > 0 ? s / fx.anchor_s : 0;
  state.counters["files_opened"] = static_cast<double>(opens.Take());
}

void RescanSecond(benchmark::State& state, Tree /*tree: left by RescanFirst*/) {
  Fixture& fx = Shared();
  OpenCounter opens(fx);
  std::vector<double> times;
  double growth_mib = 0;
  for (auto _ : state) {
    benchsupport::ResetPeak();
    const long before = benchsupport::StatusKiB("VmRSS");
    double s = 0;
    if (!RescanOnce(state, fx, s)) break;
    times.push_back(s);
    growth_mib = std::max(growth_mib, (benchsupport::StatusKiB("VmHWM") - before) / 1024.0);
  }
  const size_t opened = opens.Take();
  state.counters["median_ms"] = Median(times) * 1e3;
  state.counters["time_vs_anchor"] = fx.anchor_s > 0 ? Median(times) / fx.anchor_s : 0;
  state.counters["files_opened_per_rescan"] = times.empty() ? 0 : static_cast<double>(opened) / times.size();
  state.counters["peak_rss_mib"] = benchsupport::StatusKiB("VmHWM") / 1024.0;
  state.counters["rss_growth_mib"] = growth_mib;
}

void RescanWithoutRecords(benchmark::State& state) {
  Fixture& fx = Shared();
  const Registry::Entry recorded = fx.rig->entry();
  std::vector<double> rates;
  double bytes_per_event = 0;
  for (auto _ : state) {
    fx.rig->setEntry(fx.bare);
    ScriptedWorker& w = fx.rig->holding(fx.RescanEvent());
    fx.rig->setEntry(recorded);
    // The whole tree in one pass, as the comparison's rate is measured; the
    // daemon queues a pass of Worker::kRescanBatch at a time.
    w.set_rescan_batch(static_cast<size_t>(kFolders) * (kFilesPerFolder + 1));
    const long before = benchsupport::StatusKiB("VmRSS");
    const auto start = Clock::now();
    const ErrorCode rc = w.RealOperation(ScriptedWorker::kRescan);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    const size_t pushed = fx.Pending();
    rates.push_back(pushed / s);
    // What the queued events hold, resident, per event.
    if (pushed != 0) bytes_per_event = (benchsupport::StatusKiB("VmRSS") - before) * 1024.0 / pushed;
    if (rc != ERR_OK || pushed != static_cast<size_t>(kFolders) * (kFilesPerFolder + 1)) {
      state.SkipWithError(rc != ERR_OK ? "Rescan failed" : "pushes missing");
      break;  // no timing call may follow an error
    }
    state.PauseTiming();
    EventManager::getInstance()->Clear();
    state.ResumeTiming();
  }
  state.counters["pushes_per_s"] = Median(rates);
  state.counters["queued_bytes_per_event"] = bytes_per_event;
}

// The process-wide objects, as the daemon hands them to its workers.
Worker::Collaborators ProcessCollaborators() {
  return Worker::Collaborators{*EventManager::getInstance(),      Registry::getInstance(),
                               *ConnectionManager::getInstance(), *FilterDB::getInstance(),
                               *BlackList2::getInstance(),        testsupport::ProcessFileStatus(),
                               testsupport::ProcessUiReporter(),  testsupport::ProcessGenerator()};
}

void UnchangedModifies(benchmark::State& state) {
  Fixture& fx = Shared();
  fx.Use(Tree::kMarked);  // the weak check's records vouch, whatever tree the rescans left
  std::vector<double> rates;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kModifies; ++i) {
      fx.rig->push(fx.rig->localEvent(Event::EV_MODIFY, FilePath(i / kFilesPerFolder, i % kFilesPerFolder)));
    }
    if (fx.Pending() != static_cast<size_t>(kModifies)) state.SkipWithError("events not queued");
    Worker a(nullptr, nullptr, ProcessCollaborators()), b(nullptr, nullptr, ProcessCollaborators());
    state.ResumeTiming();
    const auto start = Clock::now();
    if (a.Run() != 0 || b.Run() != 0) state.SkipWithError("workers did not start");
    while (fx.Pending() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    rates.push_back(kModifies / s);
    state.PauseTiming();
    a.Stop();
    b.Stop();
    a.Join();
    b.Join();
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = Median(rates);
}

BENCHMARK(Anchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Each tree's first rescan, then its later ones, in this order.
BENCHMARK_CAPTURE(RescanFirst, marked, Tree::kMarked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(RescanSecond, marked, Tree::kMarked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(RescanFirst, read_in_second, Tree::kReadInSecond)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(RescanSecond, read_in_second, Tree::kReadInSecond)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(RescanFirst, older_build, Tree::kOlderBuild)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(RescanSecond, older_build, Tree::kOlderBuild)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(RescanWithoutRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(UnchangedModifies)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
