// The end-to-end benchmark's shared parts (e2e_support.h).
#include "e2e_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/command.h"
#include "support/control_requests.h"
#include "support/daemon_process_core.h"
#include "support/pki.h"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::CommandResult;
using testsupport::DaemonProcessCore;
using testsupport::RunCommand;
using testsupport::UiStandIn;

// Prints the reason to stderr after the benchmark's prefix and exits with status 1. Every failed
// setup step or check therefore ends the whole run instead of returning an error.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "e2e_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples untouched. An empty vector
// gives 0 and an odd count gives the middle element. An even count gives the mean of the two
// middle values: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and yields (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Decimal megabytes of 1e6 bytes, not MiB: 1,048,576 bytes gives 1.048576.
double MB(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Formats "median (min-max)" with the given number of decimals. For example, {3.0, 1.0, 2.0} at
// one decimal gives "2.0 (1.0-3.0)", and an empty sample prints "-".
std::string MedianRange(const std::vector<double>& v, int decimals) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", decimals, Median(v), decimals, *lo, decimals, *hi);
  return buf;
}

// ------------------------------------------------------------ counting relay

CountingRelay::CountingRelay(int target) : target_(target) {
  // Binds to loopback without setting a port, so the kernel picks a free one, which getsockname
  // reads back into port_. A failure of bind, listen or getsockname ends the run.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Die(std::string("relay: ") + std::strerror(errno));
  }
  port_ = ntohs(sa.sin_port);
  accept_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. stop_ makes both loops exit within one 200 ms poll timeout, and shutdown
// wakes the listener. The accept thread is joined before pumps_ is walked, so no pump can be added
// while they are being joined.
CountingRelay::~CountingRelay() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  accept_.join();
  close(listen_fd_);
  std::lock_guard<std::mutex> lock(mu_);
  for (std::thread& t : pumps_) t.join();
}

// Polls with a 200 ms timeout instead of blocking in accept, so stop_ is rechecked at least that
// often. Each accepted client gets its own outbound connection to target_ on loopback. A failed
// connect drops only that client.
void CountingRelay::AcceptLoop() {
  while (!stop_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(client);
      close(server);
      continue;
    }
    // Each read is passed on at once: with Nagle's algorithm the relay
    // would hold a reply's body behind its header until the peer's
    // delayed ACK (40 ms), a wait neither endpoint causes.
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // pumps_ is guarded by mu_ because the destructor walks it from another thread.
    std::lock_guard<std::mutex> lock(mu_);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

// One thread copies bytes both ways between a client and its server connection. When a direction's
// source reads end-of-file or an error, the other socket's write side is shut down so the peer
// sees the half-close while the opposite direction keeps flowing. A failed send closes both
// directions. Bytes are added to up_ or down_ before forwarding.
void CountingRelay::Pump(int client, int server) {
  std::vector<char> buf(1 << 16);
  bool open[2] = {true, true};  // client -> server, server -> client
  int from[2] = {client, server}, to[2] = {server, client};
  std::atomic<uint64_t>* count[2] = {&up_, &down_};
  while ((open[0] || open[1]) && !stop_) {
    pollfd p[2];
    // which maps each poll slot back to its direction, because a closed direction gets no slot.
    // With only server->client open, p[0] is the server socket and which[0] is 1.
    int n = 0, which[2];
    for (int d = 0; d < 2; ++d) {
      if (open[d]) {
        which[n] = d;
        p[n++] = {from[d], POLLIN, 0};
      }
    }
    if (poll(p, static_cast<nfds_t>(n), 200) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      int d = which[i];
      ssize_t got = read(from[d], buf.data(), buf.size());
      if (got <= 0) {
        open[d] = false;
        shutdown(to[d], SHUT_WR);
        continue;
      }
      count[d]->fetch_add(static_cast<uint64_t>(got));
      // send may write fewer bytes than asked, so off advances until all got bytes are out.
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
      for (ssize_t off = 0; off < got;) {
        ssize_t w = send(to[d], buf.data() + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open[0] = open[1] = false;
          break;
        }
        off += w;
      }
    }
  }
  close(client);
  close(server);
}

// ------------------------------------------------------------------ files

void RemoveTree(const std::string& path) {
  // Errors go into ec and are ignored, so a missing path is not fatal.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Ends the run on any nonzero exit, quoting argv[0], the exit code, and the command's stderr
// followed by its stdout.
void MustRun(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv);
  if (r.exit_code != 0) Die(argv[0] + " failed (" + std::to_string(r.exit_code) + "): " + r.err + r.out);
}

void SetOldMtime(const std::string& path) {
  // The two entries are the access time and then the modification time; both get the same fixed
  // seconds value with zero microseconds.
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  if (utimes(path.c_str(), old) != 0) Die("utimes " + path + ": " + std::strerror(errno));
}

// Reads the whole file in 1 MiB chunks and discards the data. The loop condition also accepts the
// final short read, where read fails but gcount is nonzero.
void Warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

void CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) Die("copy " + from + " to " + to + ": " + ec.message());
}

// Writes 1,073,741,824 bytes (1 GiB) by encrypting /dev/zero in CTR mode with a fixed key and IV,
// so the content is identical on every run. head cuts the endless stream, and the path is
// single-quoted for the shell.
void MakeBigFile(const std::string& path) {
  MustRun({"/bin/sh", "-c",
           "openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f "
           "-iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null | head -c 1073741824 > '" +
               path + "'"});
}

namespace {

// 1,024 runs of 10,486 bytes make 10,737,664 bytes, about 1.00% of 1,073,741,824.
constexpr size_t kEditRun = 10486;  // 1,024 of them: 1.00% of 1 GiB

// One 1% edit: in each 1 MiB stripe, kEditRun random bytes at a random
// offset (overwritten), or inserted there when `insert`.
Edit MakeEdit(uint64_t seed, uint64_t file_size) {
  // The same seed and size always give the same offsets and bytes.
  std::mt19937_64 rng(seed);
  Edit e;
  // Only whole 1 MiB stripes get a run, so a 1 GiB file gets 1,024 runs and a tail shorter than
  // kMiB gets none. Offsets stay below stripe + kMiB - kEditRun, so each run ends inside its
  // stripe. Runs come out in ascending offset order, which WriteInserted relies on.
  for (uint64_t stripe = 0; stripe + kMiB <= file_size; stripe += kMiB) {
    uint64_t off = stripe + rng() % (kMiB - kEditRun);
    std::string bytes(kEditRun, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    e.runs.emplace_back(off, std::move(bytes));
  }
  return e;
}

// One 1% edit in one piece: random bytes overwriting the middle of the file.
Edit MakeMidEdit(uint64_t seed, uint64_t file_size) {
  std::mt19937_64 rng(seed);
  // For 1 GiB, length is 10,737,418 and the run starts at 536,870,912 - 5,368,709 = 531,502,203,
  // which centres it on the file.
  const uint64_t length = file_size / 100;
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  Edit e;
  e.runs.emplace_back(file_size / 2 - length / 2, std::move(bytes));
  return e;
}

// A 1 GiB case's name on the command line and its title.
struct BigCase {
  const char* name;
  const char* title;
};

// The names are used on the command line and the titles in reports. The final return is reached
// only for a value outside the three enumerators.
BigCase CaseOf(BigEdit kind) {
  switch (kind) {
    case BigEdit::kSpread:
      return {"big", "1 GiB, 1% edited"};
    case BigEdit::kInsert:
      return {"insert", "1 GiB, 1% inserted"};
    case BigEdit::kMiddle:
      return {"mid", "1 GiB, 1% edited in the middle"};
  }
  return {"", ""};
}

}  // namespace

const char* BigTitle(BigEdit kind) { return CaseOf(kind).title; }

const char* CaseName(BigEdit kind) { return CaseOf(kind).name; }

Edit MakeBigEdit(BigEdit kind, uint64_t seed, uint64_t file_size) {
  // kSpread and kInsert share the striped runs; only kMiddle uses the single central run.
  return kind == BigEdit::kMiddle ? MakeMidEdit(seed, file_size) : MakeEdit(seed, file_size);
}

void ApplyOverwrite(const std::string& path, const Edit& e) {
  // Opening for both input and output modifies the file in place without truncating it. A failed
  // write is caught only by the single fail check after close, which ends the run.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) Die("cannot open " + path);
  for (const auto& [off, bytes] : e.runs) {
    f.seekp(static_cast<std::streamoff>(off));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  f.close();
  if (f.fail()) Die("cannot write " + path);
}

// Copies from into to, writing each run's bytes just before the source byte at its offset, so no
// original byte is lost and the output grows by the runs' total length. For runs of 5 bytes at
// offsets 100 and 300: copy 100, write 5, copy 200, write 5, copy the rest. at records how far the
// source has been copied.
void WriteInserted(const std::string& from, const std::string& to, const Edit& e) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  uint64_t at = 0;
  std::vector<char> buf(1 << 20);
  // copy moves up to n source bytes in 1 MiB chunks and stops early at end of input. This is what
  // lets copy(UINT64_MAX) mean "the rest of the file".
  auto copy = [&](uint64_t n) {
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      in.read(buf.data(), static_cast<std::streamsize>(chunk));
      out.write(buf.data(), in.gcount());
      if (in.gcount() == 0) return;
      n -= static_cast<uint64_t>(in.gcount());
    }
  };
  for (const auto& [off, bytes] : e.runs) {
    copy(off - at);
    at = off;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  copy(UINT64_MAX);
  out.close();
  if (out.fail()) Die("cannot write " + to);
}

void ApplyBigEdit(BigEdit kind, const std::string& file, const std::string& scratch, const Edit& e) {
  // Overwrite kinds edit file in place. The insert kind builds the grown copy in scratch and
  // renames it over file; fs::rename throws on failure and needs both paths on one filesystem.
  if (kind != BigEdit::kInsert) {
    ApplyOverwrite(file, e);
    return;
  }
  WriteInserted(file, scratch, e);
  fs::rename(scratch, file);
}

uint64_t MakeSmallTree(const std::string& root, int files) {
  // The fixed seed makes the tree identical across runs. Files go 100 per directory, each holding
  // 0 to 8,191 random bytes; i = 250, for example, writes d2/f50. The return value is the total
  // number of content bytes.
  std::mt19937_64 rng(4242);
  uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 100);
    // A directory is created when its first file, the one whose index is a multiple of 100, is
    // written.
    if (i % 100 == 0) fs::create_directories(dir);
    std::string content(rng() % 8192, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    std::ofstream(dir + "/f" + std::to_string(i % 100), std::ios::binary).write(content.data(),
                                                                                 static_cast<std::streamsize>(content.size()));
    bytes += content.size();
  }
  return bytes;
}

std::map<std::string, uint64_t> Listing(const std::string& root) {
  // Maps each regular file's path under root, written with a leading '/' and forward slashes, to
  // its size; root/d0/f3 becomes "/d0/f3". Iteration stops silently at the first error.
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    rel.insert(rel.begin(), '/');
    // This one entry at the root is neither listed nor descended into, so nothing under it is
    // compared.
    if (rel == "/.ZarqelonWorkingDirectory") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out[rel] = it->file_size(ec);
  }
  return out;
}

// Compares each listed file under a with the same path under b in 64 KiB blocks. The listed sizes
// are not used, and a file that cannot be opened on either side counts as a difference.
bool SameBytes(const std::map<std::string, uint64_t>& listing, const std::string& a, const std::string& b) {
  std::vector<char> x(1 << 16), y(1 << 16);
  for (const auto& [rel, size] : listing) {
    std::ifstream fa(a + rel, std::ios::binary), fb(b + rel, std::ios::binary);
    if (!fa || !fb) return false;
    for (;;) {
      fa.read(x.data(), static_cast<std::streamsize>(x.size()));
      fb.read(y.data(), static_cast<std::streamsize>(y.size()));
      if (fa.gcount() != fb.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(fa.gcount())) != 0) {
        return false;
      }
      // Both gcounts are equal at this point, so zero means both files ended at the same place.
      if (fa.gcount() == 0) break;
    }
  }
  return true;
}

// Reads the VmHWM line of /proc/<pid>/status, which the kernel reports in kB. strtoull skips the
// spaces after the label and stops at " kB". Returns 0 if the process or the line is absent.
uint64_t VmHWMKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Field 2 of /proc/<pid>/stat is the command name in parentheses and may itself contain spaces or
// ')'. Parsing therefore starts two characters past the last ')', at field 3. Fields 14 and 15,
// utime and stime, are in clock ticks and are divided by _SC_CLK_TCK to give seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------------ rsync

namespace {

// Collects the digits after label on the same line, skipping commas. The first other character
// after a digit ends the number, so "Literal data: 1,234,567 bytes" gives 1234567. A missing label
// gives 0.
uint64_t StatNumber(const std::string& out, const std::string& label) {
  size_t at = out.find(label);
  if (at == std::string::npos) return 0;
  std::string digits;
  for (size_t i = at + label.size(); i < out.size() && out[i] != '\n'; ++i) {
    if (std::isdigit(static_cast<unsigned char>(out[i]))) digits += out[i];
    else if (out[i] != ',' && !digits.empty()) break;
  }
  return digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
}

// Binding without a port lets the kernel choose one, which is read back before the socket is
// closed and the number returned.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// True when a loopback TCP connect to port succeeds; the constructor below polls this until the
// daemon listens.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Writes a config with one module, m, rooted at dir/module and run as the current uid and gid, and
// removes any earlier pid file. It then starts rsync --daemon in the foreground on a free loopback
// port and waits up to 1 s, in 10 ms steps, for connects to succeed. A CountingRelay then fronts
// the daemon.
Rsync::Rsync(const std::string& dir) : dir_(dir), module_(dir + "/module") {
  fs::create_directories(module_);
  std::string conf = dir + "/rsyncd.conf";
  std::ofstream(conf) << "use chroot = no\n"
                      << "pid file = " << dir << "/rsyncd.pid\n"
                      << "log file = " << dir << "/rsyncd.log\n"
                      << "[m]\n"
                      << "  path = " << module_ << "\n"
                      << "  read only = no\n"
                      << "  uid = " << getuid() << "\n"
                      << "  gid = " << getgid() << "\n";
  fs::remove(dir + "/rsyncd.pid");
  int port = FreePort();
  std::string error;
  if (!process_.Start({"rsync", "--daemon", "--no-detach", "--config=" + conf, "--address=127.0.0.1",
                       "--port=" + std::to_string(port)},
                      &error)) {
    Die("rsync daemon: " + error);
  }
  Clock::time_point deadline = Clock::now() + 1s;
  while (!Accepts(port)) {
    if (Clock::now() > deadline) Die("the rsync daemon does not accept within 1 s; see " + dir + "/rsyncd.log");
    std::this_thread::sleep_for(10ms);
  }
  relay_ = std::make_unique<CountingRelay>(port);
}

// Times one rsync -a --stats run and records the bytes the relay saw, as the change in its total,
// together with rsync's own figures. The relay count must match rsync's sent plus received within
// 1%, or the run ends. Wire 1,010 against stats 1,000 gives 0.01 and passes. With no stats figure,
// off is 1 and the check fails.
RsyncRun Rsync::Run(const std::string& from, const std::string& to) {
  uint64_t before = relay_->total();
  Clock::time_point t0 = Clock::now();
  CommandResult r = RunCommand({"rsync", "-a", "--stats", from, to});
  RsyncRun run;
  run.seconds = Seconds(Clock::now() - t0);
  if (r.exit_code != 0) Die("rsync " + from + " " + to + ": " + r.err);
  run.wire = relay_->total() - before;
  run.stats_bytes = StatNumber(r.out, "Total bytes sent:") + StatNumber(r.out, "Total bytes received:");
  run.literal = StatNumber(r.out, "Literal data:");
  run.matched = StatNumber(r.out, "Matched data:");
  double off = run.stats_bytes ? std::abs(static_cast<double>(run.wire) - static_cast<double>(run.stats_bytes)) /
                                     static_cast<double>(run.stats_bytes)
                               : 1;
  if (off > 0.01) {
    Die("the relay counted " + std::to_string(run.wire) + " bytes, rsync's --stats " +
        std::to_string(run.stats_bytes));
  }
  return run;
}

// The URL uses the relay's port rather than the daemon's, so every transfer through it is counted.
std::string Rsync::Url(const std::string& path) const {
  return "rsync://127.0.0.1:" + std::to_string(relay_->port()) + "/m/" + path;
}

std::string Rsync::Version() {
  CommandResult r = RunCommand({"rsync", "--version"});
  // Keeps only the first line of rsync --version.
  return r.out.substr(0, r.out.find('\n'));
}

// ------------------------------------------------------------- the daemon

StandIn::StandIn(const std::string& dir, bool tls, const std::string& seed, std::vector<std::string> tokens)
    : dir_(dir), tls_(tls) {
  fs::create_directories(dir);
  testsupport::ServerStandInOptions options;
  options.tokens = std::move(tokens);
  options.views = {kViewId};
  options.seed = seed;
  options.expect_tls = tls;
  options.max_lifetime_s = 86400;
  options.ready_timeout_s = 600;  // the stand-in loads a seed of 100,000 files before it is ready
  options.data_dir = dir + "/server";
  options.stderr_path = dir + "/server.log";
  std::string error;
  if (!server_.Start(options, &error)) Die(error);
  relay_ = std::make_unique<CountingRelay>(server_.port());
}

StandIn::~StandIn() {
  std::string error;
  server_.Stop(&error);
}

// Reads the journal from the stored mark, advances the mark to the next value the server reports,
// and returns it. Marks taken before and after a step bound the range for ReplySeconds.
uint64_t StandIn::JournalMark() {
  uint64_t next = journal_mark_;
  server_.Journal(journal_mark_, &next);
  journal_mark_ = next;
  return next;
}

// Sums the ms of "reply" entries in the journal read from from, stopping at the first seq at or
// past to, and converts the total to seconds. Replies of 120 ms and 80 ms give 0.2. Entries
// without a numeric ms are skipped.
double StandIn::ReplySeconds(uint64_t from, uint64_t to) {
  double ms = 0;
  for (const json& e : server_.Journal(from)) {
    if (e.value("seq", uint64_t{0}) >= to) break;
    if (e.value("event", std::string()) == "reply" && e.contains("ms") && e["ms"].is_number()) {
      ms += e["ms"].get<double>();
    }
  }
  return ms / 1000;
}

pid_t StandIn::pid() {
  if (pid_ != 0) return pid_;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("stand_in.py") != std::string::npos && cmd.find(dir_ + "/server") != std::string::npos) {
      return pid_ = static_cast<pid_t>(std::atoi(name.c_str()));
    }
  }
  return 0;
}

DaemonSide::DaemonSide(const std::string& dir, const std::string& binary, bool tls, int worker_count,
                       const std::string& seed)
    : dir_(dir), own_(std::make_unique<StandIn>(dir, tls, seed, std::vector<std::string>{kToken})),
      stand_in_(own_.get()) {
  Start(binary, worker_count, kToken, "bench");
}

DaemonSide::DaemonSide(const std::string& dir, const std::string& binary, StandIn& shared, int worker_count,
                       const std::string& token)
    : dir_(dir), stand_in_(&shared) {
  fs::create_directories(dir);
  Start(binary, worker_count, token, "bench-" + fs::path(dir).filename().string());
}

void DaemonSide::Start(const std::string& binary, int worker_count, const std::string& token,
                       const std::string& computer_name) {
  // Records the path and arrival time of each recent_file notification. recent_ is guarded by mu_
  // because Recent and RecentCount read it.
  ui_ = std::make_unique<UiStandIn>(0, [this](const PObject& msg) {
    if (!(msg["notify"].asString() == "recent_file")) return;
    std::lock_guard<std::mutex> lock(mu_);
    recent_.emplace_back(msg["path"].asString().c_str_utf8(), Clock::now());
  });
  daemon_ = std::make_unique<DaemonProcessCore>(binary, dir_);
  daemon_->Set("ui_port", std::to_string(ui_->port()));
  daemon_->Set("cert_path", testsupport::PkiPath("ca.pem"));
  daemon_->Set("worker_count", std::to_string(worker_count));
  daemon_->SetLogLevels("client_debug=4\n");
  std::string error;
  if (!daemon_->Start({}, &error)) Die(error);
  if (ui_->daemonPort(20s) < 0) Die("the daemon did not announce itself; see " + dir_ + "/stdout");
  Send(testsupport::ControlRequest("link"));
  Send(testsupport::LinkConnectionRequest(kConnectionId, relay().port(), token, computer_name, tls()));
}

DaemonSide::~DaemonSide() {
  ui_->stop();
  int code = 0;
  std::string error;
  // Waits up to 20 s for the daemon to exit and kills it otherwise, then prints any sanitizer
  // report.
  if (!daemon_->WaitExit(&code, 20s, &error)) daemon_->Kill();
  std::string report = daemon_->SanitizerReport();
  if (!report.empty()) std::fprintf(stderr, "%s\n", report.c_str());
}

void DaemonSide::AddSession(uint64_t id, const std::string& folder, bool paused) {
  // Each session gets its own config directory with three filter files. Only the whitelist has
  // content, kWhiteListEveryFile. The session is resumed unless paused, and its config path is
  // kept for IdleAndCurrent.
  std::string config = dir_ + "/session-" + std::to_string(id);
  for (const char* rules : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"}) {
    fs::create_directories(config + "/conf");
    std::ofstream(config + "/conf/" + rules)
        << (std::string(rules) == "whitelist.filter" ? testsupport::kWhiteListEveryFile : "");
  }
  Send(testsupport::AddSessionRequest(kConnectionId, id, kViewId, config, folder));
  if (!paused) Resume(id);
  sessions_[id] = config;
}

void DaemonSide::Resume(uint64_t id) { Send(testsupport::SessionRequest("resume", id)); }

PObject DaemonSide::Status() { return Send(testsupport::ControlRequest("get_status")); }

// Checks once a second and needs two consecutive passing checks, so a single quiet moment is not
// taken as convergence. Any failing check resets the count.
bool DaemonSide::WaitConverged(std::chrono::seconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  int good = 0;
  while (Clock::now() < deadline) {
    good = IdleAndCurrent() ? good + 1 : 0;
    if (good >= 2) return true;
    std::this_thread::sleep_for(1s);
  }
  return false;
}

// A missing session_list counts as not idle, but a missing worker_list does not. Every session
// must be "uptodate" with zero unfinished files.
bool DaemonSide::Idle() {
  PObject st = Status();
  if (st["worker_list"].isArray() && !st["worker_list"].asArray().empty()) return false;
  if (!st["session_list"].isArray()) return false;
  for (const PObject& s : st["session_list"].asArray()) {
    if (!(s["status"].asString() == "uptodate") || s["unfinished_files"].asUInt64() != 0) return false;
  }
  return true;
}

// Each session's database, opened read-only with sqlite3, must hold a sync_id equal to the
// server's head. A failed query counts as not current.
bool DaemonSide::IdleAndCurrent() {
  if (!Idle()) return false;
  uint64_t head = server().Head();
  for (const auto& [id, config] : sessions_) {
    CommandResult r = RunCommand({"sqlite3", "-readonly", config + "/db/event-db.sqlite",
                                  "SELECT value FROM config_table WHERE key='sync_id'"});
    if (r.exit_code != 0 || std::strtoull(r.out.c_str(), nullptr, 10) != head) return false;
  }
  return true;
}

bool DaemonSide::Working(const std::string& path) {
  PObject st = Status();
  if (!st["worker_list"].isArray()) return false;
  for (const PObject& w : st["worker_list"].asArray()) {
    if (w["path"].asString() == path.c_str()) return true;
  }
  return false;
}

// Returns the arrival time of the first notification for path at index from or later. Passing a
// RecentCount() taken before a step ignores older notifications.
std::optional<Clock::time_point> DaemonSide::Recent(const std::string& path, size_t from) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = from; i < recent_.size(); ++i) {
    if (recent_[i].first == path) return recent_[i].second;
  }
  return std::nullopt;
}

size_t DaemonSide::RecentCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return recent_.size();
}

pid_t DaemonSide::daemon_pid() const { return daemon_->pid(); }

// A missing reply or an error string in the reply ends the run, so callers only ever receive
// successful replies.
PObject DaemonSide::Send(const PObject& req) {
  PObject reply;
  if (ui_->request(req, &reply) != UiStandIn::kReply) {
    Die(std::string("no reply to \"") + req["action"].asString().c_str_utf8() + "\"; see " + dir_ + "/stdout");
  }
  if (reply["error"].isString()) {
    Die(std::string("\"") + req["action"].asString().c_str_utf8() + "\" failed: " +
        reply["error"].asString().c_str_utf8());
  }
  return reply;
}

}  // namespace e2e
