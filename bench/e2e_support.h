// The parts of the end-to-end benchmark that both of its modes use: the
// separate runs (e2e_bench.cpp: one daemon and its own stand-in, upload and
// download apart) and A to B (e2e_a_to_b.cpp: two daemons on one stand-in).
// A counting relay, the inputs and their edits, the rsync anchor, the
// stand-in behind its relay and a daemon driven over the control protocol.
//
// Threads: the main thread drives everything (the daemons are forked from
// it); the relays and the user-interface stand-ins run threads of their own.
#ifndef BENCH_E2E_SUPPORT_H_
#define BENCH_E2E_SUPPORT_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/pobject.h"
#include "support/background_process.h"
#include "support/server_stand_in_core.h"
#include "support/ui_stand_in.h"

namespace testsupport {
class DaemonProcessCore;
}

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBigSize = kGiB;
constexpr uint64_t kConnectionId = 1;
constexpr uint64_t kViewId = 1;
constexpr char kToken[] = "bench-token";

[[noreturn]] void Die(const std::string& why);
double Seconds(Clock::duration d);
double Median(std::vector<double> v);
double MB(uint64_t bytes);
// "12.34 (11.90-13.02)": the median and the range of `v`.
std::string MedianRange(const std::vector<double>& v, int decimals = 2);

struct Options {
  std::string dir = "build/bench-work";
  std::string binary;
  std::string cases = "big,insert,small";
  int runs = 3;
  std::vector<int> small_sizes = {10000, 100000};
  int workers = 3;  // worker_count: two workers
  bool keep = false;  // leave the work folders (logs, journals) in place
  bool a_to_b = false;  // two daemons on one stand-in, A's change until B holds it
  bool Has(const char* c) const { return ("," + cases + ",").find(std::string(",") + c + ",") != std::string::npos; }
};

// Listens on 127.0.0.1 and pumps every connection to `target`, counting the
// bytes of both directions.
class CountingRelay {
 public:
  explicit CountingRelay(int target);
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int port() const { return port_; }
  // Bytes towards the target (requests, uploads) and back (replies,
  // downloads), of every connection so far.
  uint64_t up() const { return up_.load(); }
  uint64_t down() const { return down_.load(); }
  uint64_t total() const { return up() + down(); }

 private:
  void AcceptLoop();
  void Pump(int client, int server);

  int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> up_{0}, down_{0};
  std::thread accept_;
  std::mutex mu_;  // guards pumps_
  std::vector<std::thread> pumps_;
};

// ------------------------------------------------------------------ files

// Removes a tree; what vanished meanwhile is no error.
void RemoveTree(const std::string& path);
void MustRun(const std::vector<std::string>& argv);
void SetOldMtime(const std::string& path);
// Reads a file once, so that every system starts from a warm cache.
void Warm(const std::string& path);
void CopyFile(const std::string& from, const std::string& to);
// The 1 GiB input: a fixed AES-CTR stream, incompressible.
void MakeBigFile(const std::string& path);

// Runs of new bytes at offsets of a file: overwritten, or inserted there.
struct Edit {
  std::vector<std::pair<uint64_t, std::string>> runs;
};

// How the 1 GiB file is edited: 1% in a run per MiB, overwritten or
// inserted, or 1% overwritten in one run in its middle.
enum class BigEdit { kSpread, kInsert, kMiddle };
const char* BigTitle(BigEdit kind);
// The case's name on the command line and its work folder: "big", "insert", "mid".
const char* CaseName(BigEdit kind);
// The edit of `kind` with `seed`, of a file of `file_size` bytes.
Edit MakeBigEdit(BigEdit kind, uint64_t seed, uint64_t file_size);
// In place: the file keeps its inode and size.
void ApplyOverwrite(const std::string& path, const Edit& e);
// `to` becomes `from` with the runs inserted (the file grows 1%).
void WriteInserted(const std::string& from, const std::string& to, const Edit& e);
// Applies `e` to `file` as `kind` does: in place, or by a copy with the runs
// inserted, written to `scratch` (outside any synced folder, on the same
// file system) and renamed over `file`.
void ApplyBigEdit(BigEdit kind, const std::string& file, const std::string& scratch, const Edit& e);

// `files` files of 0..8191 random bytes in folders of 100, fixed seed;
// their bytes.
uint64_t MakeSmallTree(const std::string& root, int files);
// Files below `root` with their sizes, the working folder left out.
std::map<std::string, uint64_t> Listing(const std::string& root);
// Whether every file of `listing` has the same bytes below `a` and `b`.
bool SameBytes(const std::map<std::string, uint64_t>& listing, const std::string& a, const std::string& b);

uint64_t VmHWMKiB(pid_t pid);
double CpuSeconds(pid_t pid);

// ------------------------------------------------------------------ rsync

struct RsyncRun {
  double seconds = 0;
  uint64_t wire = 0;  // counted by the relay
  uint64_t stats_bytes = 0;  // sent + received, by --stats
  uint64_t literal = 0, matched = 0;
};

// An rsync daemon on loopback behind a counting relay, its module in
// `dir`/module.
class Rsync {
 public:
  explicit Rsync(const std::string& dir);
  const std::string& module() const { return module_; }
  // rsync -a --stats FROM TO, one side Url(…); dies when the relay's count
  // and rsync's own differ by more than 1%.
  RsyncRun Run(const std::string& from, const std::string& to);
  std::string Url(const std::string& path) const;
  static std::string Version();

 private:
  std::string dir_;
  std::string module_;
  testsupport::BackgroundProcess process_;
  std::unique_ptr<CountingRelay> relay_;
};

// ------------------------------------------------------------- the daemon

// The storage-server stand-in behind a counting relay, its store in
// `dir`/server, accepting `tokens`.
class StandIn {
 public:
  StandIn(const std::string& dir, bool tls, const std::string& seed, std::vector<std::string> tokens);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  testsupport::ServerStandInCore& server() { return server_; }
  CountingRelay& relay() { return *relay_; }
  bool tls() const { return tls_; }
  // The journal's next sequence number now.
  uint64_t JournalMark();
  // The stand-in's request-end-to-reply-start times between two marks.
  double ReplySeconds(uint64_t from, uint64_t to);
  // The python process: found by its data folder among the command lines.
  pid_t pid();

 private:
  std::string dir_;
  bool tls_;
  testsupport::ServerStandInCore server_;
  std::unique_ptr<CountingRelay> relay_;
  uint64_t journal_mark_ = 0;
  pid_t pid_ = 0;
};

// One daemon in `dir` (its configuration, databases, "stdout" with its
// log), linked to a stand-in through that stand-in's relay: its own, or one
// that other daemons share.
class DaemonSide {
 public:
  // With a stand-in of its own, seeded with `seed` ("" none).
  DaemonSide(const std::string& dir, const std::string& binary, bool tls, int worker_count, const std::string& seed);
  // On `shared`, which outlives this object, linked with `token`.
  DaemonSide(const std::string& dir, const std::string& binary, StandIn& shared, int worker_count,
             const std::string& token);
  ~DaemonSide();
  DaemonSide(const DaemonSide&) = delete;
  DaemonSide& operator=(const DaemonSide&) = delete;

  // A session on `folder`, resumed at once unless `paused`.
  void AddSession(uint64_t id, const std::string& folder, bool paused = false);
  void Resume(uint64_t id);
  PObject Status();
  // Every session up to date with nothing unfinished and no worker busy,
  // and its stored sync id the server's head, in two polls 1 s apart.
  bool WaitConverged(std::chrono::seconds timeout);
  bool Idle();
  bool IdleAndCurrent();
  // Whether `path` is in the worker list now.
  bool Working(const std::string& path);
  // The time of the first "recent_file" for `path` from index `from` on.
  std::optional<Clock::time_point> Recent(const std::string& path, size_t from);
  size_t RecentCount();

  testsupport::ServerStandInCore& server() { return stand_in_->server(); }
  CountingRelay& relay() { return stand_in_->relay(); }
  uint64_t JournalMark() { return stand_in_->JournalMark(); }
  double StandInSeconds(uint64_t from, uint64_t to) { return stand_in_->ReplySeconds(from, to); }
  pid_t daemon_pid() const;
  pid_t server_pid() { return stand_in_->pid(); }
  bool tls() const { return stand_in_->tls(); }

 private:
  void Start(const std::string& binary, int worker_count, const std::string& token, const std::string& computer_name);
  PObject Send(const PObject& req);

  std::string dir_;
  std::unique_ptr<StandIn> own_;  // before the daemon: it outlives it
  StandIn* stand_in_;
  std::unique_ptr<testsupport::UiStandIn> ui_;
  std::unique_ptr<testsupport::DaemonProcessCore> daemon_;
  std::map<uint64_t, std::string> sessions_;
  std::mutex mu_;  // guards recent_
  std::vector<std::pair<std::string, Clock::time_point>> recent_;
};

// ------------------------------------------------------------------ A to B

// Two daemons on one stand-in, each of the cases from A's change until B's
// copy is equal, beside rsync from A's copy to B's (e2e_a_to_b.cpp).
void AToBBigFile(const Options& o, BigEdit kind);
void AToBSmallFiles(const Options& o, const std::vector<int>& sizes);

}  // namespace e2e

#endif  // BENCH_E2E_SUPPORT_H_
