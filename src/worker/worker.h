// Worker: one background task that carries out queued events, one at a time.
//
// Each pass of the loop (Step; TaskLoop runs it) takes one event from the
// EventManager (or keeps the one a retry left in hand), resolves its
// session, connection, record and paths into the event context, drops what
// must not run (session gone, read-only, root folder, non-recursive depth,
// unsafe path), hands the event to its operation, turns the operation's
// result into an action (done, retry, give back; worker_error.h) and
// reports to the user interface.
//
// The operations are objects of their own, each built from the worker's
// OperationEnv (operation.h) and never reaching the worker: the upload
// (upload.h), the folder scan (folder_scan.h), the removal (removal.h) and
// the download (download.h). The worker owns them and the environment's
// parts; what an operation reports beside its result is the EventReport.
//
// Threads:
//  - The worker's own thread runs DoTask and everything under it: the
//    context, its Transfer (the exchanges and the resume cache,
//    transfer.h), the operations, the report and its counters.
//  - The application thread calls Pause, Resume, Stop, SetAbort(filter,
//    barrier) and GetWorkingStatus.
//  - The event queue calls SetAbort(bool) from whatever thread pushes a local
//    event, while it holds its own lock: SetAbort(bool) only raises or
//    lowers the interrupt bit of the abort signal, takes no lock and never
//    blocks.
//  - A download may read the local file's MD4 on a helper thread of its own
//    (BasisMd4) while the server answers; the helper takes no lock, and the
//    download stops and joins it before it ends. When no thread can be
//    made, the file is read on the worker's thread instead; no helper
//    thread's failure to start ends the worker (ThreadStartSite).
//
// Locks, in the only order in which two are ever held:
//    EventManager's m_lock -> (SetAbort(bool): no lock, an atomic store)
//    EventManager's m_lock -> the task's Task::Waker mutex (a leaf: a push
//                         nudges a resting worker, a pull clears its nudge)
//    worker_state_lock -> Barrier::mutex (SetAbort with a barrier;
//                         WorkerInterruption, interruption.h)
//    the own-changes table's lock (OwnChanges::Act) -> the file layer's
//                         rename_mutex() (file_op.h): a download's last
//                         look at the user's path and its move into place,
//                         one rename. A copy across file systems is made
//                         and flushed before the act, under no lock
//                         (worker_fs::PlaceIfUnchanged).
// The worker's thread holds none of its own locks while it calls into the
// event queue (m_lock), the registry (its mutex), the connection's pool
// (the pool's lock), the whole-body marks (WholeBodyAsks' lock), the
// databases (their own mutexes) or the user-interface notifier (UiReporter:
// while linked it only queues, UiNotifier): each is taken
// and released inside that call. worker_state_lock guards only the
// current-work record and the barrier pointer; the task's state mutex
// (Task) and the stream's status lock (PStream) are each taken alone by
// GetWorkingStatus. The event context (event_context.h) has no lock: the
// worker's thread alone touches it.
//
// Results: every operation ends in a daemon code (ErrorCode, ERR_OK for
// success; transport/error_code.h). The per-direction event tests answer a
// FilterVerdict (carry out, finish without action, or fail with a code),
// which the operations turn into their result through its Result().
//
// Log component "worker_debug"; lines quote the task id as "Worker (%d)".
#ifndef WORKER_WORKER_H_
#define WORKER_WORKER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "foundation/copy_across.h"
#include "foundation/daemon_timing.h"
#include "foundation/tmp_name_gen.h"
#include "foundation/ustring.h"
#include "session/task_loop.h"
#include "transport/error_code.h"
#include "worker/download.h"
#include "worker/event_context.h"
#include "worker/folder_scan.h"
#include "worker/interruption.h"
#include "worker/notify_event_type.h"
#include "worker/operation.h"
#include "worker/removal.h"
#include "worker/transfer.h"
#include "worker/upload.h"
#include "worker/whole_body_asks.h"
#include "worker/worker_error.h"

class BlackList2;
class ConnectionManager;
class EventGenerator;
class EventManager;
class FileStatusRows;
class FilterDB;
class UiReporter;

class Worker : public TaskLoop, protected OperationHooks {
 public:
  // The interruption's types (interruption.h), under the worker's name for
  // the application.
  using WorkingType = WorkerInterruption::WorkingType;
  using enum WorkerInterruption::WorkingType;
  using ProcessEvent_T = WorkerInterruption::ProcessEvent_T;
  using Barrier = WorkerInterruption::Barrier;
  using AbortFilter = WorkerInterruption::AbortFilter;

  // What the user interface is told when the event in hand is done
  // (notify_event_type.h), under the worker's name.
  using NotifyEventType = ::NotifyEventType;
  using enum ::NotifyEventType;

  // Everything resolved for the event in hand (event_context.h); the
  // worker's thread only.
  using EventContext = ::EventContext;

  // What a worker works with; each must outlive it. The worker reaches
  // only these: a worker built on a test's queue, registry or databases
  // works on those alone.
  struct Collaborators {
    EventManager& events;
    Registry& registry;
    ConnectionManager& connections;
    // The held-back local events of the sessions (selective sync).
    FilterDB& filters;
    // The system rules, tested before each session's own black list.
    const BlackList2& system_rules;
    // The file-status list, whose row of a finished file the worker drops.
    FileStatusRows& file_status;
    // The user-interface notifications (errors, finished and locked files).
    UiReporter& ui;
    // Queues the expansions' and rescans' events; bound to `events`.
    EventGenerator& generator;
    // The rests of the loop and the reply time-out (worker_reply_timeout).
    DaemonTiming timing = DaemonTiming();
    uint32_t channel_timeout = 60;  // seconds for connect, send, TLS
    // The events whose body is asked whole, shared by the workers.
    WholeBodyAsks& whole_body_asks = WholeBodyAsks::Shared();
    // Raised by Stop, or by the owner when the daemon must end at once;
    // shared by the workers of one daemon (null: the worker's own). While
    // an upload's reply is awaited the abort flag is not heeded (a
    // committed upload must not be broken off), this one is: a stop ends
    // that wait within a second, a lost reply costing no second body.
    std::atomic<int>* stop_flag = nullptr;
    // The daemon's start (FileClockNowNs, copy_across.h): a copy's
    // temporary changed before it is a leftover of an earlier run, which a
    // rescan removes. By default, when these collaborators are gathered.
    int64_t started_ns = FileClockNowNs();
  };

  // `with.generator` must push into `with.events`.
  Worker(TaskManager* owner, TaskContext* ctx, const Collaborators& with);
  // The owner has stopped and joined the thread. Drops the resume cache.
  ~Worker() override;

  // TaskLoop::Stop (the state, the stop bit: a blocked transfer gives up),
  // then raises the stop flag (the wait for an upload's reply gives up too).
  int Stop() override;
  // TaskLoop's: Pause holds the worker at its next look and breaks nothing
  // off; SetAbort(bool) raises or lowers the interrupt bit (any thread,
  // under any lock).
  using TaskLoop::SetAbort;
  // The loop (TaskLoop), between its "up" and "down" DEBUG lines; the
  // resume cache is dropped at the end.
  void DoTask() override;

  // ---- Interruption and the current-work record: WorkerInterruption's
  // (interruption.h), whose contracts hold. ----
  // Application thread: when the worker holds an event matching `filter`,
  // raises its interrupt bit and, with a barrier, registers on it.
  void SetAbort(const AbortFilter& filter, Barrier* barrier) { interruption_.SetAbort(filter, barrier); }
  // Worker thread: signals the barrier registered by SetAbort, if any: at
  // the top of each pass and before each pause of the loop.
  void NotifyAbortDone() { interruption_.NotifyAbortDone(); }
  // Application thread, after a wait on `barrier` timed out: on return the
  // worker never touches `barrier` again.
  void ForgetBarrier(const Barrier* barrier) { interruption_.ForgetBarrier(barrier); }

  // The current-work record; any thread.
  void SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path, WorkingType type) {
    interruption_.SetCurrentProcessEventInfo(conn_id, sess_id, path, type);
  }
  void ClearCurrentProcessEventInfo() { interruption_.ClearCurrentProcessEventInfo(); }
  void GetCurrentProcessEventInfo(ProcessEvent_T& out) { interruption_.GetCurrentProcessEventInfo(out); }

  // Status report (application thread): the session, path and kind of the
  // transfer in hand and the bytes of its file body moved so far; zeros and
  // "" while paused or stopped, bytes 0 unless "file.file.data" moves.
  void GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& w_type, uint64_t& sent,
                        uint64_t& total_size);

  // The action for an operation's result (worker_error.h), with the report
  // it calls for; WorkerAction::kNone for a code without one. Worker thread.
  WorkerAction HandleError(ErrorCode code);
  // Reports a finished file of `type` to the user interface; 0.
  int NotifyEvent(NotifyEventType type);

  // The context of the event in hand (event_context.h). The worker's
  // thread only, or a test's while the worker does not run.
  EventContext& event_context() { return context; }
  // The exchanges with the server and the resume cache (transfer.h); as
  // event_context().
  Transfer& transfer() { return transfer_; }
  // What the operation in hand reports to the loop, and the failure counts
  // of the event in hand (operation.h); as event_context().
  EventReport& report() { return report_; }
  // The views every operation has of the event in hand: its local state,
  // its rows, its event tests (operation.h); as event_context().
  const Operation& in_hand() const { return in_hand_; }
  // The upload of a local change (upload.h); as event_context().
  Upload& upload() { return upload_; }
  // The expansions and rescans (folder_scan.h); as event_context().
  FolderScan& folder_scan() { return folder_scan_; }
  // The removal on either side (removal.h); as event_context().
  Removal& removal() { return removal_; }
  // The download of a server change (download.h); as event_context().
  Download& download() { return download_; }

  // 1 while any bit of the abort signal is raised, else 0; for tests and
  // the status of a transfer.
  int AbortFlag() const { return abort_signal().Raised() ? 1 : 0; }

  // Decisions one pass of a rescan queues at most. A rescan of a folder
  // with more to decide queues one pass, then a continuation of itself
  // behind the session's events (EventManager::ContinueRescan): the queue
  // holds a pass, not the whole folder. Each queued event costs about a
  // kilobyte; a pass re-lists only what is still undecided. An expansion
  // pushes as many events a pass, the same way.
  static constexpr size_t kRescanBatch = 5000;
  // For tests, before the worker runs; 0 counts as 1.
  void set_rescan_batch(size_t decisions) { rescan_batch_ = decisions; }

 protected:
  // ---- The operations, each the entry point of its own object (upload.h,
  // download.h, removal.h, folder_scan.h). Each returns ERR_OK or another
  // code (an interrupted or failed expansion or rescan: ERR_INT). Virtual so
  // that tests script them (tests/support/worker_rig.h). ----
  virtual ErrorCode UploadLocal() { return upload_.UploadLocal(); }
  virtual ErrorCode DownloadRemote() { return download_.DownloadRemote(); }
  virtual ErrorCode RemoveLocal() { return removal_.RemoveLocal(); }
  virtual ErrorCode RemoveRemote() { return removal_.RemoveRemote(); }
  virtual ErrorCode Expand() { return folder_scan_.Expand(); }
  virtual ErrorCode Rescan() { return folder_scan_.Rescan(); }
  virtual ErrorCode ExpandDeleteEvent() { return folder_scan_.ExpandDeleteEvent(); }

  // Called at the top of each pass once the state was found RUN, before the
  // interrupt bit is lowered; does nothing. Tests act in that window.
  virtual void OnPassStart() {}
  // Called right after an event was taken from the queue, before the
  // current-work record shows it; does nothing. Tests act in that window.
  virtual void OnEventPulled() {}
  // Called once an event is in hand (pulled, or kept from a retry), before
  // it is resolved and carried out; does nothing. Tests act in that window.
  virtual void OnEventInHand() {}
  // Called once the error policy has placed an operation's result; does
  // nothing. Tests observe outcomes there.
  virtual void OnEventOutcome(ErrorCode /*result*/, WorkerAction /*action*/) {}
  // Called once the queue has let the event in hand go (and queued what its
  // look left to queue), before the context is cleared; does nothing. Tests
  // act in that window.
  virtual void OnEventDone() {}

  // ---- The steps of the loop (worker.cpp) ----
  // 0 with an event in the context, recorded as the current work; -1 when
  // none is ready, or when the worker was found paused or stopping once it
  // had recorded the event (the event then stays in the context, untouched,
  // for the pass that runs again).
  int GetEvent();
  // Resolves the event in hand (ResolveEventContext) and acts on the
  // verdict: 0 when the event is to be carried out; -1 when it was finished
  // (Finish) or given back (RedoEvent) here.
  int UpdateContext();
  // The event's operation; its result.
  ErrorCode ProcessEvent();
  // Ends the event in hand: for a server event that was not held again
  // (EventReport::held), the held changes it settles are forgotten
  // (away_hold::Settled); then the queue lets it go. 0 done and the context
  // cleared; -1 with the newer event of the same path now in the context.
  int DoneEvent();
  // Gives the event back to the queue, clears the context, waits 2 s.
  void RedoEvent();
  // Clears the record for an expand or rescan; else records the event with
  // its session's connection (from the registry while it is unresolved).
  void AdjustCurrentProcessEventInfo();

  // The abort signal's word: non-zero (an interruption, a stop) asks the
  // transfer in hand to give up. Its address goes to every channel and file
  // reader of the transfer, which poll it without a lock.
  const std::atomic<int>& abort_flag;
  // What the operation in hand reports, and the failure counts of the event
  // in hand (operation.h).
  EventReport report_;
  // The loop's step for a pending change (Operation::KeepPending): defers
  // the event, reports the first deferral, clears the context.
  void DeferPending(ErrorCode result);
  // The loop's step for EventReport::after_contents: the folder's remove
  // goes back to the queue behind what waits below it, paused for
  // worker_redo_rest, and the context is cleared.
  void GiveBackAfterContents(ErrorCode result);
  EventContext context;

 private:
  // ---- The steps of TaskLoop ----
  // The pass described at the top of this file; the rest it asks for.
  std::chrono::milliseconds Step() override;
  // Drops the context's connection and signals a registered barrier (the
  // worker acts on nothing until its next pass), then Wait(time). Nothing
  // for kNoRest: the next pass's top does the same at once.
  void Rest(std::chrono::milliseconds time) override;
  // DropConnection and NotifyAbortDone, before each look at the state.
  void PassTop() override;
  // Lets go of the context's share of a connection's pool, on the worker's
  // thread and under no lock: the last share of a removed connection closes
  // its channels here.
  void DropConnection();
  // Finishes the event in hand after a drop: ClearCurrentProcessEventInfo,
  // DoneEvent; -1.
  int Finish();

  EventManager& events_;
  Registry& registry_;
  ConnectionManager& connections_;
  FilterDB& filters_;
  const BlackList2& system_rules_;
  FileStatusRows& file_status_;
  UiReporter& ui_;
  EventGenerator& generator_;
  WholeBodyAsks& whole_body_asks_;
  // The names of the copies across file systems, the worker's own.
  TmpNameGen temp_names_;
  const DaemonTiming timing_;
  size_t rescan_batch_ = kRescanBatch;
  std::atomic<int> own_stop_flag_{0};
  std::atomic<int>* const stop_flag_;  // never null
  // The exchanges and the resume cache; reads `context`, the abort signal
  // and *stop_flag_, declared before it.
  Transfer transfer_;
  // What every operation is built from (operation.h): the members above.
  const OperationEnv env_;
  // The views of the event in hand that the loop and tests use.
  const Operation in_hand_;

  // The current-work record and the barrier of an unanswered interruption.
  WorkerInterruption interruption_;

  // The operations, built from env_ (operation.h); each one another uses is
  // declared before it (the removal asks the folder scan for expansions,
  // the download uses the removal).
  Upload upload_;
  FolderScan folder_scan_;
  Removal removal_;
  Download download_;
};

#endif  // WORKER_WORKER_H_
