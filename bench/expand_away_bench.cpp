// The expansion of a folder whose 100,000 files all have records (a folder
// moved out of the session and back: 100 folders of 1,000 files, each file
// as recorded, so that the expansion leaves it out and queues only the
// folders), through the worker's own code on a test rig (databases and tree
// in /dev/shm, the default log thresholds). Every recorded file the
// expansion meets asks the gate (session/mount_points.h) whether its record
// describes the object there.
// - NoneKept: no mount point kept in the session (nearly every session).
// - VolumeAway: a kept mount point "/m" beside the folder, whose volume is
//   away (a plain folder now) and whose identity is kept, so that telling
//   it moved from away reads the mount table.
// Counters: the expansion's time per file (ns_per_file), and for
// VolumeAway the gate's cost per file: its time per file less NoneKept's
// (gate_ns_per_file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "support/worker_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScriptedWorker;
using testsupport::WorkerRig;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;

std::string Folder(int d) {
  char name[24];
  snprintf(name, sizeof name, "/x/d%03d", d);
  return name;
}

std::string FilePath(int d, int f) {
  char name[40];
  snprintf(name, sizeof name, "/x/d%03d/f%04d.txt", d, f);
  return name;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

struct Fixture {
  std::string dir;
  std::unique_ptr<WorkerRig> rig;
  double none_kept_ns = 0;  // NoneKept's median time per file

  Fixture() {
    Check(benchsupport::MakeScratchDir("/dev/shm", "expand-away-bench", false, dir), "mkdtemp");
    Check(mkdir((dir + "/rig").c_str(), 0700) == 0, "rig folder");
    WorkerRig::Options options;
    options.log_levels = "";  // the default thresholds
    rig = std::make_unique<WorkerRig>(dir + "/rig", options);
    Check(mkdir(rig->local("/.ZarqelonWorkingDirectory").c_str(), 0700) == 0, "working folder");
    Check(mkdir(rig->local("/m").c_str(), 0700) == 0 && mkdir(rig->local("/x").c_str(), 0700) == 0, "folders");
    BuildTree();
  }
  ~Fixture() {
    rig.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Every file written long before its record was taken (marked as read a
  // second after its time: size and time vouch), with its signature file.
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
    int64_t id = 100;
    auto add = [&](int type, const struct stat& st, const std::string& path) {
      sqlite3_bind_int(insert, 1, type);
      sqlite3_bind_int64(insert, 2, ++id);
      sqlite3_bind_int64(insert, 3, type == 0 ? st.st_size : 0);
      sqlite3_bind_int64(insert, 4, st.st_mtime);
      sqlite3_bind_text(insert, 5, type == 0 ? "00112233445566778899aabbccddeeff" : "", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, path.c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
    };
    struct stat st{};
    for (const char* folder : {"/m", "/x"}) {
      Check(lstat(rig->local(folder).c_str(), &st) == 0, "lstat");
      add(1, st, folder);
    }
    const struct timespec past[2] = {{1500000000, 0}, {1500000000, 0}};
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = rig->local(Folder(d));
      Check(mkdir(folder.c_str(), 0700) == 0, "folder");
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string rel = FilePath(d, f);
        const std::string bytes = "content of " + rel;
        const int fd = open(rig->local(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Check(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  futimens(fd, past) == 0 && fstat(fd, &st) == 0 && close(fd) == 0,
              "file");
        add(0, st, rel);
      }
      Check(lstat(folder.c_str(), &st) == 0, "lstat");
      add(1, st, Folder(d));
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db,
                       "INSERT INTO record_taken_table SELECT id, 1, fileModTime + 1 FROM event_table "
                       "WHERE fileType = 0; COMMIT;",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "commit");
    sqlite3_close(db);
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        DBFileInfo record;
        Check(rig->eventDb().getEventInfo(FilePath(d, f).c_str(), record) == 1, "record");
        const std::filesystem::path sign = record.signaturePath.c_str_utf8();
        std::filesystem::create_directories(sign.parent_path());
        Check(close(open(sign.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0, "signature");
      }
    }
  }

  // Keeps "/m" as a mount point whose volume is away, with the identity of
  // the volume last seen there (another device than the session folder's).
  void KeepAway() {
    FileEventDB& db = rig->eventDb();
    Check(db.addMountPoint("/m") == 0, "mount point");
    FileEventDB::MountVolume volume;
    volume.dev = 0xfe01;
    volume.root = 1;
    volume.covered = 4242;
    Check(db.setMountVolume("/m", volume) == 0, "volume");
    std::vector<ustring> kept;
    Check(db.getMountPoints(kept) == 0 && kept.size() == 1, "kept");
  }
  void KeepNone() {
    Check(rig->eventDb().forgetMountPoint("/m") == 0, "forget");
    std::vector<ustring> kept;
    Check(rig->eventDb().getMountPoints(kept) == 0 && kept.empty(), "none kept");
  }

  // One expansion of "/x" in one pass; its time in seconds, or -1 when it
  // failed or queued a file.
  double ExpandOnce() {
    Event ev = rig->localEvent(Event::EV_CREATE, "/x", true);
    ev.m_mode |= Event::F_EXPAND;
    ScriptedWorker& w = rig->holding(ev);
    w.set_rescan_batch(static_cast<size_t>(kFolders) * (kFilesPerFolder + 1));
    const auto start = Clock::now();
    const ErrorCode rc = w.RealOperation(ScriptedWorker::kExpand);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t pushed = EventManager::getInstance()->GetAllPendingEventCount(rig->entry().sess_id);
    EventManager::getInstance()->Clear();
    return rc == ERR_OK && pushed == static_cast<size_t>(kFolders) ? s : -1;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Run(benchmark::State& state, bool away) {
  Fixture& fx = Shared();
  if (away) {
    fx.KeepAway();
  } else {
    fx.KeepNone();
  }
  std::vector<double> times;
  for (auto _ : state) {
    const double s = fx.ExpandOnce();
    if (s < 0) {
      state.SkipWithError("the expansion failed or queued a file");
      break;
    }
    state.SetIterationTime(s);
    times.push_back(s);
  }
  const double per_file_ns = Median(times) * 1e9 / kFiles;
  state.counters["ns_per_file"] = per_file_ns;
  if (away) {
    state.counters["gate_ns_per_file"] = per_file_ns - fx.none_kept_ns;
  } else {
    fx.none_kept_ns = per_file_ns;
  }
}

void NoneKept(benchmark::State& state) { Run(state, false); }
void VolumeAway(benchmark::State& state) { Run(state, true); }

BENCHMARK(NoneKept)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(VolumeAway)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
