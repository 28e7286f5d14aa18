// The worker's server requests against the storage-server stand-in: its
// handshake, resumable uploads and downloads, the resume cache, and the
// faults a peer can cause (a cut body, a bogus offset, a forgotten token,
// keep-alives).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "delta/simple_file_reader.h"
#include "protocol/proto_common.h"
#include "server/connection_manager.h"
#include "support/command.h"
#include "support/pki.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/worker_rig.h"
#include "transport/channel.h"
#include "transport/error_code.h"
#include "session/event_manager.h"
#include "worker/worker_error.h"

namespace {

using nlohmann::json;
using testsupport::ScriptedWorker;
using testsupport::TreeSnapshot;
using testsupport::WorkerRig;
using namespace std::chrono_literals;

// 600 * 1024 = 614400 bytes, so every cut offset the tests use (1, 5000, 81920, 100000, 200000,
// kBig - 1) falls inside one body.
constexpr uint64_t kBig = 600 * 1024;

// Builds n deterministic pseudo-random bytes from a seed, so a test can regenerate the exact
// content it wrote and compare it byte for byte; each test passes its own seed, so files of
// different tests are not built from the same seed.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The seed is scaled and then offset by one, so seed 0 still starts from state 1 rather than 0;
  // all arithmetic is on uint32_t and wraps modulo 2^32, which is defined behaviour.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Only the top 8 bits of each state become a byte, since the low bits of a linear congruential
    // step repeat with a short period.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A boolean member of a journaled request (booleans travel as integers).
bool Flag(const json& obj, const char* key) {
  // An absent key reads as false, so a request that never carried the flag and one that carried it
  // as false look the same to the checks.
  if (!obj.contains(key)) return false;
  const json& v = obj[key];
  // The journal may hold true/false or an integer; any nonzero integer counts as true, so 1 and 2
  // both read as set.
  return v.is_boolean() ? v.get<bool>() : v.get<int64_t>() != 0;
}

// MD4 as the openssl tool computes it (plain -md4 needs the legacy provider).
std::string OpensslMd4(const std::string& path) {
  // The -r form prints the hash, a space and the file name, which is why only the text before the
  // first space is kept below.
  const auto r = testsupport::RunCommand(
      {"openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r", path});
  // A failing run is reported but still returns; with empty output the substring is empty, so the
  // later comparison fails instead of crashing.
  EXPECT_EQ(0, r.exit_code) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

// Each test builds one or more rigs in turn under its own temporary folder; rig_ holds the current
// rig and rigs_ numbers their folders.
class WorkerRequests : public testsupport::TempDirTest {
 protected:
  // Turns the test server on, picks plain or TLS, sets the worker's reply timeout in seconds (90
  // by default), and raises the worker, event manager and syncer logs to level 7 so logged() can
  // find the messages the tests look for.
  void Make(bool tls = false, uint32_t reply_timeout = 90) {
    WorkerRig::Options options;
    options.server = true;
    options.tls = tls;
    options.timing.worker_reply_timeout = std::chrono::seconds(reply_timeout);
    options.log_levels = "worker_debug=7\nevent_mgr_debug=7\nsyncer_debug=7\n";
    // A fresh folder per rig: a test may build several in turn.
    rig_.reset();
    // The counter gives r1, r2, … so the rigs of a looping test never share a folder.
    const std::string root = Path("r" + std::to_string(++rigs_));
    // EXPECT rather than ASSERT: a failed mkdir is reported but the rig is still built, and its
    // own checks show what went wrong.
    EXPECT_EQ(0, mkdir(root.c_str(), 0700));
    rig_ = std::make_unique<WorkerRig>(root, options);
  }
  // The rig is destroyed at the end of every test, including one that stopped early on a failed
  // ASSERT.
  void TearDown() override { rig_.reset(); }

  // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Truncates first, so writing shorter content over a longer file leaves no old tail behind.
  static void Spill(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // A file of the session with `bytes`.
  std::string Put(const std::string& rel, const std::string& bytes) {
    // rig_->local maps the session path into the rig's local folder; for "/big.bin" the parent is
    // that folder itself.
    const std::string full = rig_->local(rel);
    const size_t slash = full.rfind('/');
    // Only the immediate parent is made, and its error is ignored so an existing folder is fine; a
    // path two new levels deep would fail when the file is written.
    mkdir(full.substr(0, slash).c_str(), 0700);
    Spill(full, bytes);
    return full;
  }

  // The whole-file upload of `rel` as the upload layer builds it: a body
  // naming the file itself.
  PObject WholeFileUpload(ScriptedWorker& w, const std::string& rel, bool resumable) {
    // The hash comes from reading the whole file, and the size and mtime from stat, so the request
    // describes the file exactly as it is on disk.
    const std::string full = rig_->local(rel);
    ustring md4;
    SimpleFileReader reader;
    reader.setFile(full.c_str());
    reader.setHashString(md4);
    EXPECT_EQ(0, reader.readFile());
    struct stat st;
    EXPECT_EQ(0, stat(full.c_str(), &st));
    PObject q;
    // The only difference between the two kinds of request is the action name; every other member
    // below is the same.
    InitRequest(q, resumable ? "resume_upload" : "upload");
    q["session"] = "token-of-the-session";
    // View 11 and this session token are what the handshake tests later find on the journaled
    // connect.
    q["view_id"] = 11ull;
    q["sync_id"] = 0ull;
    q["max_id"] = 0ull;
    q["path"] = rel.c_str();
    q["is_dir"] = false;
    q["file"]["size"] = static_cast<unsigned long long>(st.st_size);
    q["file"]["hash"] = md4;
    // Starts as a plain upload; when the server already holds the same hash, ProtoUpload turns it
    // into a reference, as the second half of ResumableUploadTakesTokenDryRunThenBody checks.
    q["file"]["refer"] = false;
    q["file"]["is_delta"] = false;
    // The body carries no bytes, only the file's path, offset 0 and its full length; a resumed
    // upload moves the offset forward.
    PObject::binary_type& body = q["file"]["data"].asBinary();
    body.path = full.c_str();
    body.offset = 0;
    body.length = static_cast<uint64_t>(st.st_size);
    q["mtime"]["refer"] = false;
    // The mtime is narrowed to unsigned int, the width the request carries.
    q["mtime"]["mtime"] = static_cast<unsigned int>(st.st_mtime);
    (void)w;
    return q;
  }

  // Asks for the newest version the server holds, as target_sync_id is the server's current head;
  // a nonzero offset asks only for the bytes after it.
  PObject ResumableDownload(const std::string& rel, uint64_t offset) {
    PObject q;
    InitRequest(q, "resume_download");
    q["session"] = "token-of-the-session";
    q["view_id"] = 11ull;
    q["sync_id"] = 0ull;
    q["max_id"] = 0ull;
    q["target_sync_id"] = static_cast<unsigned long long>(rig_->server().Head());
    q["path"] = rel.c_str();
    q["file"]["offset"] = static_cast<unsigned long long>(offset);
    q["mtime"]["offset"] = 0ull;
    q["force_current_version"] = false;
    return q;
  }

  // Body bytes the stand-in received with each request of `action`.
  std::vector<uint64_t> BodyBytes(const std::string& action) {
    std::vector<uint64_t> out;
    for (const json& e : rig_->requests()) {
      if (e.value("action", "") != action) continue;
      const json& file = e["request"].value("file", json::object());
      out.push_back(file.contains("data") ? file["data"].value("binary", uint64_t{0}) : 0);
    }
    return out;
  }
  // Counts how often the action appears in the rig's list of actions, including the handshake's
  // connect.
  size_t Count(const std::string& action) {
    size_t n = 0;
    for (const std::string& a : rig_->actions()) n += a == action ? 1 : 0;
    return n;
  }

  int rigs_ = 0;
  std::unique_ptr<WorkerRig> rig_;
};

// ---- Handshakes ----

TEST_F(WorkerRequests, PlainHandshakeCarriesNoDoSsl) {
  Make(false);
  // holding() gives a worker already holding the event, so its transfer layer can be driven
  // directly without the loop.
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_REMOVE, "/gone.txt"));
  PObject q;
  InitRequest(q, "remove");
  q["session"] = "token-of-the-session";
  q["view_id"] = 11ull;
  q["sync_id"] = 5ull;
  q["max_id"] = 5ull;
  q["path"] = "/gone.txt";
  PObject reply;
  // ERR_OK means the exchange itself worked; the server's refusal travels separately in the
  // reply's error member.
  EXPECT_EQ(ERR_OK, w.transfer().ProtoRemove(q, reply));
  EXPECT_EQ(SPROTO_ERR_REMOVE_NOFILE, reply["error"]["code"].asUInt32());
  const auto reqs = rig_->requests();
  // Exactly two requests: the handshake's connect, then the remove on the same connection.
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("connect", reqs[0]["action"]);
  EXPECT_FALSE(reqs[0]["request"].contains("do_ssl"));
  EXPECT_EQ(11u, reqs[0]["request"]["view_id"]);
  EXPECT_EQ("token-of-the-session", reqs[0]["request"]["session"]);
  EXPECT_EQ(15, reqs[1]["command"]);
  for (const json& r : reqs) {
    EXPECT_FALSE(Flag(r, "tls"));
  }
  // The default of 1 makes a missing counter fail the check instead of passing as zero.
  EXPECT_EQ(0u, rig_->server().Counters().value("tls_handshakes", uint64_t{1}));
}

TEST_F(WorkerRequests, TlsHandshakeConnectsPlainThenEncrypts) {
  Make(true);
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_REMOVE, "/gone.txt"));
  PObject q;
  InitRequest(q, "remove");
  q["session"] = "token-of-the-session";
  q["view_id"] = 11ull;
  q["sync_id"] = 5ull;
  q["max_id"] = 5ull;
  q["path"] = "/gone.txt";
  PObject reply;
  EXPECT_EQ(ERR_OK, w.transfer().ProtoRemove(q, reply));
  const auto reqs = rig_->requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("connect", reqs[0]["action"]);
  // With TLS the connect asks for encryption through do_ssl but itself still travels in plain
  // text; the request after it travels encrypted.
  EXPECT_TRUE(Flag(reqs[0]["request"], "do_ssl"));
  EXPECT_FALSE(Flag(reqs[0], "tls"));
  EXPECT_EQ("remove", reqs[1]["action"]);
  EXPECT_TRUE(Flag(reqs[1], "tls"));
  EXPECT_TRUE(rig_->logged("request ssl channel"));
}

TEST_F(WorkerRequests, HandshakeRefusalsAndCertificates) {
  // Each case builds a fresh rig, optionally faults the connect, picks the CA the client verifies
  // against and whether an untrusted certificate may pass, then checks the result code and whether
  // TLS was attempted at all.
  struct Case {
    const char* name;
    const char* ca;
    bool allow_untrust;
    json fault;  // on "connect", or null
    ErrorCode expected;
    bool tls_attempted;
  } cases[] = {
      {"alive 0 is refused before TLS", "ca.pem", false, {{"action", "connect"}, {"alive", 0}}, ERR_IO, false},
      {"a foreign CA", "ca2.pem", false, nullptr, ERR_SSL_VERIFY_FAIL, true},
      {"untrusted allowed", "ca2.pem", true, nullptr, ERR_OK, true},
      {"connect refused with 0x2001", "ca.pem", false, {{"action", "connect"}, {"error", 0x2001}}, ERR_AUTH, false},
      {"connect refused with 0x7000", "ca.pem", false, {{"action", "connect"}, {"error", 0x7000}}, ERR_INT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(true);
    if (!c.fault.is_null()) rig_->server().Fault(c.fault);
    // The CA path is set once for the whole process, so each case sets it anew before reloading
    // the connection.
    Channel::SetVerifyCAPath(testsupport::PkiPath(c.ca).c_str());
    ConnectionInfo info = WorkerRig::DefaultConnection();
    info.conn_id = 3;
    info.server_port = rig_->server().port();
    info.use_ssl = true;
    info.ssl_allow_untrust = c.allow_untrust;
    info.session = "token-of-the-session";
    // The connection is reloaded with this rig's port and the case's TLS options, so the worker
    // created next uses them.
    ASSERT_EQ(0, ConnectionManager::getInstance()->reload(info, nullptr, nullptr));
    ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_REMOVE, "/gone.txt"));
    PObject q;
    InitRequest(q, "remove");
    q["session"] = "token-of-the-session";
    q["view_id"] = 11ull;
    q["sync_id"] = 5ull;
    q["max_id"] = 5ull;
    q["path"] = "/gone.txt";
    PObject reply;
    EXPECT_EQ(c.expected, w.transfer().ProtoRemove(q, reply));
    const json counters = rig_->server().Counters();
    // The server counts a remove only when the handshake succeeded, so every failing case must
    // show zero.
    EXPECT_EQ(c.expected == ERR_OK ? 1u : 0u, counters["requests"].value("remove", uint64_t{0}));
    // The stand-in journals a failed handshake, then the connection's close,
    // on its own thread, possibly after the worker has given up: read the
    // journal once it shows the handshake's outcome or the close.
    bool tls_attempted = false;
    std::string seen;
    // WaitFor polls the predicate until it returns true or 10 seconds pass; its result tells
    // whether the journal ever showed an outcome.
    const bool decided = testsupport::ServerStandIn::WaitFor(
        [&] {
          // The whole journal is reread on each poll, so the flags and the text are reset first
          // instead of piling up.
          tls_attempted = false;
          seen.clear();
          bool closed = false;
          for (const json& e : rig_->server().Journal()) {
            const std::string ev = e.value("event", "");
            seen += ev + " ";
            tls_attempted = tls_attempted || ev == "tls" || ev == "tls_failed";
            closed = closed || ev == "close";
          }
          // Either a TLS event or the close settles the question; a case refused before TLS shows
          // only the close.
          return tls_attempted || closed;
        },
        10s);
    EXPECT_TRUE(decided) << "journal: " << seen;
    EXPECT_EQ(c.tls_attempted, tls_attempted) << "journal: " << seen;
    if (c.expected != ERR_OK) {
      EXPECT_TRUE(rig_->logged("Failed to establish communication channel"));
    }
    // Nothing but "connect" ever travels in plain text.
    for (const json& r : rig_->requests()) {
      // This holds for every case, the successful one included.
      if (r["action"] != "connect") {
        EXPECT_TRUE(Flag(r, "tls"));
      }
    }
  }
}

TEST_F(WorkerRequests, UnhandledCodeNeverDone) {
  Make();
  // A pointer is kept because the same worker is reached again further down through runOne.
  ScriptedWorker* w_ = &rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/f.txt"));
  // Every class, with the syncers' exact codes first; a failure the worker
  // has no code for gives ERR_INT, never 0.
  struct Row {
    uint32_t code;
    ErrorCode expected;
  } rows[] = {
      {SPROTO_ERR_OK, ERR_OK},  // no failure
      {SPROTO_ERR_ERR, ERR_INT},
      {SPROTO_ERR_UPGRADE, ERR_INT},
      {SPROTO_ERR_USER, ERR_AUTH},
      {SPROTO_ERR_USER_PASSWD, ERR_AUTH},
      {SPROTO_ERR_SESSION_MISS, ERR_AUTH},
      {SPROTO_ERR_VIEW, ERR_VIEW},
      {SPROTO_ERR_INVALID_VIEW_ID, ERR_VIEW},
      {SPROTO_ERR_ACCESS_DENY, ERR_PERMISS},
      {SPROTO_ERR_VIEW_INVALID_PATH, ERR_VIEW_PATH},
      {SPROTO_ERR_READ_ONLY, ERR_PERMISS_READ_ONLY},
      {SPROTO_ERR_SYSTEM, ERR_INT},
      {SPROTO_ERR_QUOTA, ERR_QUOTA},
      {SPROTO_ERR_DISKFULL, ERR_DISKFULL},
      {0x4003, ERR_INT},
      {SPROTO_ERR_VERSION_TOO_LOW, ERR_VERSION},
      {SPROTO_ERR_CONFLICT, ERR_INT},
      {SPROTO_ERR_CONFLICT_MAC_ATTR, ERR_INT},
      {SPROTO_ERR_INTERNAL, ERR_INT},
      {0x7003, ERR_INT},
      {SPROTO_ERR_DOWNLOAD_NOFILE, ERR_INT},
      {SPROTO_ERR_UPLOAD_NOBASE, ERR_INT},
      {SPROTO_ERR_REMOVE_MODIFIED, ERR_INT},
      {SPROTO_ERR_RESUME, ERR_INT},
      {SPROTO_ERR_RESUME_NOTOKEN, ERR_INT},
      {0xC000, ERR_INT},
      {0xFFFF, ERR_INT},
      {0x10000, ERR_INT},
      {0x17000, ERR_INT},  // class -1, not 7
      {0xFFFFFFFF, ERR_INT},
  };
  for (const Row& row : rows) {
    // The code is printed in hex on failure so the failing row can be found in the table.
    EXPECT_EQ(row.expected, w_->transfer().ProtoResp2ErrorCode(row.code)) << std::hex << row.code;
  }
  // The log prints codes in decimal: 28672 is 0x7000 and 65536 is 0x10000.
  EXPECT_TRUE(rig_->logged("server error: 28672"));
  EXPECT_TRUE(rig_->logged("unhandled error code: 65536"));
  EXPECT_FALSE(rig_->logged("invalid path in view"));

  // Through the loop: the server answers a remove with 0x7000; the mapped
  // code gives the event back to the queue, and its record stays as it was.
  DBFileInfo rec;
  // The record is seeded with known values so the end of the test can prove the failed remove left
  // it untouched.
  rec.path = "/s.txt";
  rec.syncID = 5;
  rec.fileSize = 3;
  rec.fileCheckSum = "old";
  ASSERT_EQ(0, rig_->eventDb().setEventInfo(rec));
  rig_->server().Fault({{"action", "remove"}, {"error", 0x7000}, {"count", -1}});
  WorkerRig::Outcome outcome;
  {
    // runOne drives the rig's first worker, `w_`.
    ScriptedWorker& first = *w_;
    // A transport failure is returned as it is; otherwise the server's error code, if any, is
    // mapped, so the 0x7000 answer turns into ERR_INT for the loop.
    first.SetScript(ScriptedWorker::kRemoveLocal, [](ScriptedWorker& self) {
      PObject q;
      InitRequest(q, "remove");
      q["session"] = "token-of-the-session";
      q["view_id"] = 11ull;
      q["sync_id"] = 5ull;
      q["max_id"] = 5ull;
      q["path"] = "/s.txt";
      PObject reply;
      const ErrorCode rc = self.transfer().ProtoRemove(q, reply);
      if (rc != ERR_OK) return rc;
      return reply.hasMember("error") ? self.transfer().ProtoResp2ErrorCode(reply["error"]["code"].asUInt32()) : ERR_OK;
    });
    first.event_context().clear();
    // The sync id (1ull << 32) + 10 is 4294967306, above 2^32 like the versions the server hands
    // out in the pull test below.
    outcome = rig_->runOne(rig_->serverEvent(Event::EV_REMOVE, "/s.txt", (1ull << 32) + 10));
  }
  // The workers are stopped before the queue and the database are read, so nothing changes them
  // during the checks.
  rig_->stopWorkers();
  EXPECT_EQ(ERR_INT, outcome.result);
  EXPECT_EQ(WorkerAction::kReturnEvent, outcome.action);
  EXPECT_EQ(1u, EventManager::getInstance()->GetAllPendingEventCount(7));
  DBFileInfo after;
  ASSERT_EQ(1, rig_->eventDb().getEventInfo("/s.txt", after));
  // Sync id and checksum are still those seeded above, as the failed remove must not update the
  // record.
  EXPECT_EQ(5u, after.syncID);
  EXPECT_EQ(ustring("old"), after.fileCheckSum);
  EXPECT_GE(Count("remove"), 1u);
}

TEST_F(WorkerRequests, RigPullQueuesTheServersChanges) {
  Make();
  const uint64_t v = rig_->server().Put("/p.txt", "pulled");
  // The server's versions lie above 2^32, so v cannot be mistaken for a small local id.
  ASSERT_GT(v, 1ull << 32);
  ASSERT_EQ(ERR_OK, rig_->pullServer());
  EXPECT_EQ(1u, EventManager::getInstance()->GetPendingServerEvent(7));
  uint64_t stored = 0;
  // The pull stores the server's head as the session's sync id.
  ASSERT_EQ(0, rig_->eventDb().getSyncId(stored));
  EXPECT_EQ(v, stored);
  // A second pull at the same head queues nothing, so the count stays at one.
  ASSERT_EQ(ERR_OK, rig_->pullServer());  // nothing newer
  EXPECT_EQ(1u, EventManager::getInstance()->GetPendingServerEvent(7));
}

// ---- Uploads ----

TEST_F(WorkerRequests, ResumableUploadTakesTokenDryRunThenBody) {
  Make();
  const std::string bytes = Pattern(kBig, 1);
  Put("/big.bin", bytes);
  // The snapshot lets ExpectNothingLost prove below that the upload removed or changed no local
  // file.
  const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/big.bin"));
  PObject q = WholeFileUpload(w, "/big.bin", true);
  PObject reply;
  ASSERT_EQ(ERR_OK, w.transfer().ProtoUpload(true, q, reply));
  EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
  // The resumable path takes a token, then sends a dry run, then the real upload with the body.
  EXPECT_EQ((std::vector<std::string>{"connect", "resume_get_token", "upload", "resume_upload"}), rig_->actions());
  const auto reqs = rig_->requests();
  // The dry run asks without sending the body; only the final request carries the 614400 bytes.
  EXPECT_TRUE(Flag(reqs[2]["request"], "dry_run"));
  EXPECT_FALSE(reqs[2]["request"]["file"].contains("data"));
  EXPECT_EQ((std::vector<uint64_t>{kBig}), BodyBytes("resume_upload"));
  // ProtoUpload writes the token into the request and keeps the same token in the worker's cache,
  // where a retry finds it.
  EXPECT_EQ(q["_resume_token"].asString(), w.transfer().cached_request["_resume_token"].asString());
  const auto stored = rig_->server().Get("/big.bin");
  ASSERT_TRUE(stored);
  // The server's MD4 of what it stored matches the openssl tool's MD4 of the local file, so the
  // stored bytes hash the same as the original.
  EXPECT_EQ(OpensslMd4(rig_->local("/big.bin")), stored->md4);
  EXPECT_GT(reply["sync_id"].asUInt64(), 1ull << 32);
  testsupport::ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()), rig_->storeSha256());

  // The same content at another path: the dry run names the server's copy,
  // and the upload goes as a reference without a body.
  Put("/copy.bin", bytes);
  ScriptedWorker& w2 = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/copy.bin"));
  PObject q2 = WholeFileUpload(w2, "/copy.bin", true);
  PObject reply2;
  ASSERT_EQ(ERR_OK, w2.transfer().ProtoUpload(true, q2, reply2));
  // The worker rewrote the request into a reference to the server's copy, naming its file id, so
  // the second upload's body length is 0.
  EXPECT_TRUE(q2["file"]["refer"].asBool());
  EXPECT_NE(0u, q2["file"]["file_id"].asUInt64());
  EXPECT_EQ((std::vector<uint64_t>{kBig, 0}), BodyBytes("resume_upload"));
  EXPECT_TRUE(rig_->logged("Server side has same file hash"));
  ASSERT_TRUE(rig_->server().Get("/copy.bin"));
}

TEST_F(WorkerRequests, CutUploadResumesFromTheServersOffset) {
  // Cuts after the first byte, in the middle and one byte before the end.
  for (uint64_t cut : {uint64_t{1}, uint64_t{81920}, kBig - 1}) {
    SCOPED_TRACE(cut);
    Make();
    Put("/big.bin", Pattern(kBig, 2));
    ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/big.bin"));
    rig_->server().Fault({{"action", "resume_upload"}, {"close", "recv_bytes"}, {"bytes", cut}});
    PObject q = WholeFileUpload(w, "/big.bin", true);
    // The cache is seeded with the request, as the upload layer does, so the retry below can be
    // taken from it.
    w.transfer().cached_request = q;
    PObject reply;
    EXPECT_EQ(ERR_IO, w.transfer().ProtoUpload(true, q, reply));
    // The connection broke: the cache and its token stay for the retry.
    ASSERT_TRUE(w.transfer().cached_request.hasMember("_resume_token"));
    PObject retry = w.transfer().cached_request;
    PObject reply2;
    ASSERT_EQ(ERR_OK, w.transfer().ProtoUpload(true, retry, reply2));
    EXPECT_FALSE(reply2.hasMember("error")) << reply2.toString().c_str_utf8();
    // One token and one status query: the retry reuses the first token and asks the server how
    // much it already has.
    EXPECT_EQ(1u, Count("resume_get_token"));
    EXPECT_EQ(1u, Count("resume_get_status"));
    // The cut request is not journaled (it never ended); the retry sent
    // only what the server lacked.
    const auto bodies = BodyBytes("resume_upload");
    ASSERT_FALSE(bodies.empty());
    // The retry's offset is what the server reported, at least 1 and at most the cut; with a cut
    // at 81920 and offset 81920 the last body is 614400 - 81920 = 532480 bytes.
    const uint64_t offset = retry["file"]["data"].asBinary().offset;
    EXPECT_GE(offset, 1u);
    EXPECT_LE(offset, cut);
    EXPECT_EQ(kBig - offset, bodies.back());
    const auto stored = rig_->server().Get("/big.bin");
    ASSERT_TRUE(stored);
    // cmp compares every byte of the stored file with the local one; exit code 0 means they are
    // identical.
    const auto cmp = testsupport::RunCommand({"cmp", stored->content_path, rig_->local("/big.bin")});
    EXPECT_EQ(0, cmp.exit_code) << cmp.out;
    EXPECT_EQ(OpensslMd4(rig_->local("/big.bin")), stored->md4);
  }
}

TEST_F(WorkerRequests, ResumeOffsetBeyondBody) {
  // Both bogus offsets lie past the 614400-byte body: one byte past its end, and the largest
  // 64-bit value.
  for (uint64_t bogus : {kBig + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(bogus);
    Make();
    const std::string bytes = Pattern(kBig, 3);
    Put("/big.bin", bytes);
    ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/big.bin"));
    // The first upload is cut after 5000 bytes, and the status query then reports the bogus
    // offset.
    rig_->server().Fault({{"action", "resume_upload"}, {"close", "recv_bytes"}, {"bytes", 5000}});
    rig_->server().Fault({{"action", "resume_get_status"}, {"status_offset", bogus}});
    PObject q = WholeFileUpload(w, "/big.bin", true);
    w.transfer().cached_request = q;
    PObject reply;
    EXPECT_EQ(ERR_IO, w.transfer().ProtoUpload(true, q, reply));
    PObject retry = w.transfer().cached_request;
    PObject reply2;
    // The offset cannot be right: the cache goes, nothing is sent.
    EXPECT_EQ(ERR_INT, w.transfer().ProtoUpload(true, retry, reply2));
    // After the bogus offset the cache is emptied, so nothing from the old token survives.
    EXPECT_TRUE(w.transfer().cached_request.isNull());
    EXPECT_TRUE(rig_->logged("is beyond the body's"));
    EXPECT_EQ(0u, Count("resume_upload"));  // nothing went out after the status
    // The next attempt starts afresh with a new token and ends with the
    // file's exact bytes.
    PObject fresh = WholeFileUpload(w, "/big.bin", true);
    PObject reply3;
    ASSERT_EQ(ERR_OK, w.transfer().ProtoUpload(true, fresh, reply3));
    EXPECT_FALSE(reply3.hasMember("error")) << reply3.toString().c_str_utf8();
    // The fresh attempt takes a second token, as the cache holds none.
    EXPECT_EQ(2u, Count("resume_get_token"));
    const auto stored = rig_->server().Get("/big.bin");
    ASSERT_TRUE(stored);
    // EXPECT_TRUE on == keeps a mismatch from printing both 614400-byte strings.
    EXPECT_TRUE(Slurp(stored->content_path) == bytes) << "the stored bytes differ";
  }
}

TEST_F(WorkerRequests, ForgottenTokenRestarts) {
  Make();
  Put("/big.bin", Pattern(kBig, 4));
  ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, "/big.bin"));
  rig_->server().Fault({{"action", "resume_upload"}, {"close", "recv_bytes"}, {"bytes", 100000}});
  PObject q = WholeFileUpload(w, "/big.bin", true);
  w.transfer().cached_request = q;
  PObject reply;
  EXPECT_EQ(ERR_IO, w.transfer().ProtoUpload(true, q, reply));
  // The server loses every token between the cut upload and the retry, so the retry's token is
  // unknown to it.
  rig_->server().ForgetTokens();
  PObject retry = w.transfer().cached_request;
  PObject reply2;
  // The exchange succeeds; the refusal comes back inside the reply instead of as a result code.
  ASSERT_EQ(ERR_OK, w.transfer().ProtoUpload(true, retry, reply2));
  // 0xB001 comes back as the reply; the caller maps it and starts over.
  ASSERT_TRUE(reply2.hasMember("error"));
  EXPECT_EQ(SPROTO_ERR_RESUME_NOTOKEN, reply2["error"]["code"].asUInt32());
  EXPECT_EQ(ERR_INT, w.transfer().ProtoResp2ErrorCode(reply2["error"]["code"].asUInt32()));
  // Clearing the cache makes the next upload ask for a new token instead of sending the dead one.
  w.transfer().ClearCache();
  PObject fresh = WholeFileUpload(w, "/big.bin", true);
  PObject reply3;
  ASSERT_EQ(ERR_OK, w.transfer().ProtoUpload(true, fresh, reply3));
  EXPECT_FALSE(reply3.hasMember("error"));
  EXPECT_EQ(2u, Count("resume_get_token"));
  EXPECT_EQ(OpensslMd4(rig_->local("/big.bin")), rig_->server().Get("/big.bin")->md4);
}

TEST_F(WorkerRequests, SiblingOfWorkingFolderSurvives) {
  Make();
  // The working folder exists, so names that only begin with its name are ordinary user folders
  // and must be treated as such.
  ASSERT_EQ(0, mkdir(rig_->local("/.ZarqelonWorkingDirectory").c_str(), 0700));
  for (const char* rel : {"/.ZarqelonWorkingDirectory2/x", "/.ZarqelonWorkingDirectory.old/x"}) {
    SCOPED_TRACE(rel);
    const std::string bytes = Pattern(5000, 5);
    Put(rel, bytes);
    const TreeSnapshot before = TreeSnapshot::Take(rig_->local());
    ScriptedWorker& w = rig_->holding(rig_->localEvent(Event::EV_MODIFY, rel));
    PObject q = WholeFileUpload(w, rel, false);
    PObject reply;
    ASSERT_EQ(ERR_OK, w.transfer().ProtoUpload(false, q, reply));
    EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    // The upload layer clears its request and the cache after a whole-file
    // upload: the user's file is not the worker's to delete.
    w.transfer().ClearPObject(q);
    w.transfer().cached_request = WholeFileUpload(w, rel, false);
    w.transfer().ClearCache();
    EXPECT_TRUE(Slurp(rig_->local(rel)) == bytes);
    ASSERT_TRUE(rig_->server().Get(rel));
    // An empty store is passed, as here nothing may move out of the local tree at all.
    testsupport::ExpectNothingLost(before, TreeSnapshot::Take(rig_->local()), {});
  }
}

// ---- Downloads ----

TEST_F(WorkerRequests, KeepAliveThenResume) {
  Make();
  const std::string bytes = Pattern(kBig, 6);
  ASSERT_NE(0u, rig_->server().Put("/dl.bin", bytes));
  ASSERT_EQ(0, mkdir(rig_->local("/.ZarqelonWorkingDirectory").c_str(), 0700));
  ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_MODIFY, "/dl.bin", rig_->server().Head()));
  // The body is cut after 200,000 bytes; the retry is answered after three
  // keep-alives by a reply without "type".
  rig_->server().Fault({{"action", "resume_download"}, {"close", "send_bytes"}, {"bytes", 200000}});
  rig_->server().Fault({{"action", "resume_download"}, {"nth", 2}, {"keep_alives", 3}});
  PObject q = ResumableDownload("/dl.bin", 0);
  PObject reply;
  // The cut gives ERR_IO, yet the reply still names the partial file and how many bytes it holds.
  EXPECT_EQ(ERR_IO, w.transfer().ProtoDownload(true, q, reply));
  const PObject::binary_type part = reply["file"]["data"].asBinary();
  ASSERT_FALSE(part.path.empty());
  EXPECT_GT(part.length, 0u);
  EXPECT_LE(part.length, 200000u);
  // The partial file lies under the event's working directory, not at the file's own path.
  EXPECT_EQ(0, part.path.compare(w.event_context().working_directory, w.event_context().working_directory.length()));

  // The retry asks for the rest and appends to the partial file.
  w.transfer().cached_response = reply;
  PObject retry = q;
  // The retry asks from exactly the number of bytes already written, so nothing is fetched twice.
  retry["file"]["offset"] = static_cast<unsigned long long>(part.length);
  PObject target;
  // The target carries the partial file, so the rest is appended to it instead of starting a new
  // file.
  target["file"]["data"] = part;
  ASSERT_EQ(ERR_OK, w.transfer().ProtoDownload(true, retry, target));
  EXPECT_FALSE(target.hasMember("type"));
  EXPECT_TRUE(rig_->logged("get keepalive message"));
  const PObject::binary_type& whole = target["file"]["data"].asBinary();
  EXPECT_EQ(part.path, whole.path);
  // The partial and the appended rest add up to the full 614400 bytes.
  EXPECT_EQ(kBig, whole.length);
  EXPECT_TRUE(Slurp(whole.path.c_str_utf8()) == bytes) << "the downloaded bytes differ";
  // Both attempts use the single token taken at the start.
  EXPECT_EQ(1u, Count("resume_get_token"));
}

TEST_F(WorkerRequests, AbortWhilePausedKeepsTheCacheRunningDropsIt) {
  // Runs once paused and once running; the abort must end both early, but only the paused one
  // keeps the partial file.
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    Make();
    ASSERT_NE(0u, rig_->server().Put("/dl.bin", Pattern(kBig, 7)));
    ASSERT_EQ(0, mkdir(rig_->local("/.ZarqelonWorkingDirectory").c_str(), 0700));
    // A partial file from an earlier attempt, which the cached reply points at.
    Spill(rig_->local("/.ZarqelonWorkingDirectory/partial"), "kept part");
    ScriptedWorker& w = rig_->holding(rig_->serverEvent(Event::EV_MODIFY, "/dl.bin", rig_->server().Head()));
    w.transfer().cached_response["file"]["data"].asBinary().path =
        rig_->local("/.ZarqelonWorkingDirectory/partial").c_str();
    // The server waits 5000 ms before answering, so the abort at 500 ms arrives while the worker
    // is still waiting.
    rig_->server().Fault({{"action", "resume_download"}, {"delay_ms", 5000}});
    w.SetState(paused ? Task::PAUSE : Task::RUN);
    std::thread aborter([&w] {
      std::this_thread::sleep_for(500ms);
      w.SetAbort(true);
    });
    PObject q = ResumableDownload("/dl.bin", 0);
    PObject reply;
    const auto start = std::chrono::steady_clock::now();
    const ErrorCode rc = w.transfer().ProtoDownload(true, q, reply);
    aborter.join();
    // Returning within 4 seconds shows the abort cut the wait short rather than the 5-second delay
    // ending it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(paused ? ERR_CH_CONNECTION_ABORT : ERR_INT, rc);
    EXPECT_EQ(1, w.AbortFlag()) << "the abort stays raised until the loop takes it";
    // The paused worker keeps the partial file for a later resume; the running one deletes it.
    EXPECT_EQ(paused, access(rig_->local("/.ZarqelonWorkingDirectory/partial").c_str(), F_OK) == 0);
    // The worker is stopped before the next iteration's Make destroys this rig.
    w.SetState(Task::STOP);
  }
}

}  // namespace
