// Transfer: the worker's exchanges with the server and the resume cache of
// an interrupted transfer.
//
// It owns the worker's request road (server/request_road.h, bound to the
// worker's profile, worker_road.h) with its stream and log lines, and the
// resume cache: the request and reply that a broken exchange leaves for its
// retry, and the signature file of a resumable upload. It plugs into the
// road as its hooks: the stream codes become daemon codes here (dropping or
// keeping the cache), bodies land in the session's working folder, and the
// stop flag ends even the wait for an upload's reply.
//
// Threads: the worker's thread alone calls every member, while it holds none
// of its own locks (an exchange blocks for up to the reply time-out). The
// road takes the connection pool's lock inside each pooled exchange and no
// other; the cache takes none. Other threads only raise the abort and stop
// flags it reads, and read the stream's status (trans_stream().GetStatus).
//
// Results: 0 (ERR_OK) or a negative daemon code (transport/error_code.h). A
// reply that carries "error" is a successful exchange: the caller maps
// "error"."code" with ProtoResp2ErrorCode.
//
// Log component "worker_debug"; lines quote the task id as "Worker (%d)".
#ifndef WORKER_TRANSFER_H_
#define WORKER_TRANSFER_H_

#include <atomic>
#include <cstdint>

#include "foundation/ustring.h"
#include "protocol/pobject.h"
#include "protocol/pstream.h"
#include "server/connection.h"
#include "server/request_road.h"
#include "session/record_taken.h"
#include "session/registry.h"
#include "transport/channel.h"
#include "transport/error_code.h"
#include "worker/worker_road.h"

class Task;
class UiReporter;

class Transfer : private RoadHooks {
 public:
  // What a transfer works with; each must outlive it. The three parts of
  // the event context are read at each call, so their owner may assign new
  // values between calls (one event after another).
  struct Env {
    // The task whose id the log lines quote; while its state is PAUSE an
    // abort keeps the cache for the resume.
    Task& task;
    // The event's connection (its channel pool and ConnectionInfo).
    Connection& connection;
    // The event's session: view id, session folder, ids.
    const Registry::Entry& root_entry;
    // The session's working folder: bodies land there, and the cache
    // deletes only files inside it. "" refuses bodies.
    const ustring& working_directory;
    // Non-zero asks the exchange in hand to give up (an interruption, a
    // pause, a stop); read, never lowered.
    const std::atomic<int>& abort_flag;
    // Raised when the worker stops: ends even the wait for an upload's reply.
    const std::atomic<int>& stop_flag;
    // Where a repair of the working folder reports its session error.
    UiReporter& ui;
    uint32_t reply_timeout = 90;    // seconds without reply data
    uint32_t channel_timeout = 60;  // seconds for connect, send, TLS
  };

  explicit Transfer(const Env& env);
  // Drops the resume cache.
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // ---- Exchanges (transfer.cpp) ----
  // Reopens and handshakes a pooled channel.
  ErrorCode RequestChannel(Channel& ch);
  // One exchange on an open channel, into the working folder.
  ErrorCode RunProtocol(Channel& ch, uint8_t command, const PObject& request, PObject& reply);
  // Pooled exchanges: a channel of the event's connection, handshaken when
  // expired, given back on every path.
  ErrorCode ProtoUpload(bool resume, PObject& request, PObject& reply);
  ErrorCode ProtoDownload(bool resume, PObject& request, PObject& reply);
  ErrorCode ProtoRemove(const PObject& request, PObject& reply);
  // The work on the lent channel.
  ErrorCode ProtoUploadObject(Channel& ch, const PObject& request, PObject& reply);
  ErrorCode ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& reply);
  ErrorCode ProtoUploadFile(Channel& ch, const PObject& request, PObject& reply);
  ErrorCode ProtoDownloadObject(Channel& ch, const PObject& request, PObject& reply);
  // Token, dry run and upload; a retry asks the server's offset first and
  // sends only the rest of the body. May add "_resume_token" to `request`
  // and cached_request and rewrite request "file".
  ErrorCode ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& reply);
  // Token (first attempt), then the download.
  ErrorCode ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& reply);
  // A failed send or receive (PStream::Code) as a daemon code. A raised
  // abort flag wins and stays raised (the loop lowers an interruption
  // before its next pull; a stop stays):
  // ERR_CH_CONNECTION_ABORT while paused (cache kept), else ERR_INT (cache
  // dropped). Otherwise a local failure, a malformed stream or a full disk
  // drops the cache; a broken or timed out connection keeps it, so the
  // retry resumes.
  ErrorCode streamErr2DaemonErr(PStream::Code stream_code);
  // The worker's mapping of a server code (worker_road.h); never 0 but for
  // SPROTO_ERR_OK.
  ErrorCode ProtoResp2ErrorCode(uint32_t server_code) const;
  // The session's "session" and "view_id" into a new request of `action`.
  void InitSessionRequest(PObject& request, const char* action) const;
  // The stream of every exchange (the status report reads its GetStatus
  // from another thread).
  PStream& trans_stream() { return road_.stream(); }

  // ---- Resume cache (resume_cache.cpp) ----
  // Drops cached_response, cached_request and upload_sign_file, deleting
  // the working-folder files they name, and forgets upload_taken.
  void ClearCache();
  // Deletes the files that the binaries of obj (at any depth) name when
  // they lie inside the working folder, then nulls obj. A file anywhere
  // else (the user's own file, sent whole) is never deleted.
  void ClearPObject(PObject& obj);

  // What an interrupted transfer leaves for its retry, filled by the
  // operations: the request as sent (with its "_resume_token"), the part of
  // the reply received (a download's partial body), and the signature file
  // of a resumable upload. Null and "" when nothing is kept.
  PObject cached_request;
  PObject cached_response;
  ustring upload_sign_file;
  // How the upload prepared last took the content its request describes
  // (the mark its record gets), kept with the request for a resumed one.
  RecordTaken upload_taken;

 private:
  // The first step of a resumable exchange: asks the server for a resume
  // token and puts it into `request` and cached_request. ERR_OK with the
  // token in place; a failed exchange's code; or ERR_OK with `answered`
  // set when the server refused, its "error" reply then in `reply`.
  ErrorCode AskResumeToken(Channel& ch, PObject& request, PObject& reply, bool& answered);
  // RoadHooks: the stream codes, the receive folder and the stop flag.
  ErrorCode StreamError(PStream::Code stream_code) override { return streamErr2DaemonErr(stream_code); }
  // The working folder, checked real (SessionFolders::Ensure) right before
  // each exchange; "" when it cannot be made real, which refuses bodies.
  ustring ReceiveFolder() override;
  const std::atomic<int>* StopFlag() override { return &stop_flag_; }

  Task& task_;
  Connection& connection_;
  const Registry::Entry& root_entry_;
  const ustring& working_directory_;
  const std::atomic<int>& abort_flag_;
  const std::atomic<int>& stop_flag_;
  UiReporter& ui_;
  WorkerRoadLog road_log_;
  RequestRoad road_;  // after road_log_, which it logs through
};

#endif  // WORKER_TRANSFER_H_
