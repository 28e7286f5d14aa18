// Operation: the environment every operation of the worker (download,
// upload, removal, folder scan) is built from, and the base that gives each
// one the same view of it.
//
// The worker owns everything an environment refers to (the event context,
// its Transfer, the report of the event in hand, the hooks) and builds each
// operation once, from references; an operation never reaches the worker.
// A test builds an operation on its own objects the same way.
//
// Threads: an operation runs on its worker's thread alone, or on a test's
// thread while that worker does not run. It takes no lock of its own; the
// collaborators it calls take theirs (worker.h gives the order).
#ifndef WORKER_OPERATION_H_
#define WORKER_OPERATION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/copy_across.h"
#include "foundation/ustring.h"
#include "server/connection_info.h"
#include "session/session_folders.h"
#include "transport/error_code.h"
#include "worker/event_context.h"
#include "worker/event_tests.h"
#include "worker/local_state.h"
#include "worker/notify_event_type.h"
#include "worker/records.h"
#include "worker/transfer.h"

class BlackList2;
class EventGenerator;
class EventManager;
class FileEventDB;
class FilterDB;
class ForceHashCheckListCpp;
class Registry;
class Task;
class TmpNameGen;
class UiReporter;
class WhiteListCpp;
class WorkerInterruption;
class WholeBodyAsks;

// The points inside the operations where tests act; each does nothing here.
class OperationHooks {
 public:
  virtual ~OperationHooks() = default;
  // Once a download's reply has arrived, before its body is used.
  virtual void OnBodyReceived() {}
  // Between the conflict test and the final rename of a download.
  virtual void OnBeforeReplace() {}
  // Right before a download's new content is read or built from a local
  // file (a delta applied to the local version, a copy of a recorded file).
  virtual void OnBeforeLocalBuild() {}
  // Once an upload's file is hashed, right before the body's size is taken.
  virtual void OnUploadHashed() {}
  // Right before the user's object is set aside under a conflict name after
  // a server reply or a transfer (MoveAside).
  virtual void OnBeforeConflictRename() {}
  // Once a copy across file systems (CopyAcross) has made its temporary,
  // before a byte is copied; on the copying thread.
  virtual void OnCopyStarted() {}
  // Right before a download's last look at the user's path and its rename
  // onto it (worker_fs::PlaceIfUnchanged's before_last_look).
  virtual void OnBeforeLastLook() {}
  // Right before a server delete's local object, judged unchanged, is
  // moved into the recycle folder (RemoveLocal).
  virtual void OnBeforeRecycleMove() {}
  // A recycle move across file systems: once the copy stands in the
  // recycle folder, right before the source's last look and its removal
  // (under the file layer's rename mutex).
  virtual void OnBeforeRecycleSourceLook() {}
};

// The expansions a removal asks for when a removed folder still holds
// entries; the folder scan carries them out.
class DeleteExpansions {
 public:
  virtual ~DeleteExpansions() = default;
  // One level of a local folder against the records directly below `path`,
  // and, when the folder is on disk, the records deeper below whose object
  // is gone; 0 done, -1 interrupted or failed.
  virtual int ExpandLocalDeleteEvent(const ustring& path) = 0;
  // Server removes of the records directly below `path` whose sync id is at
  // most `sync_id`, in the event's session; 0 done, -1 interrupted or
  // failed.
  virtual int ExpandServerDeleteEvent(const ustring& path, uint64_t sync_id) = 0;
};

// What the operation in hand tells the loop beside its result. The loop
// reads and resets it; the failure counts last across the retries of one
// event, and the error policy (HandleError) weighs and clears them.
struct EventReport {
  // What the user interface is told once the event is done.
  NotifyEventType notify_event_type = NOTIFY_NONE;
  // Set by Operation::KeepPending: the change cannot be put in place now, and the loop
  // gives it back with a growing pause instead of applying the error policy.
  struct Pending {
    bool set = false;
    ErrorCode code = ERR_OK;
    const char* reason = "";  // a literal
  };
  Pending pending;
  // ERR_SYS results of the event in hand in a row.
  int sys_err_count = 0;
  // Bodies of the event in hand that failed their check against an
  // unchanged local copy.
  uint32_t patch_err_count = 0;
  // Set by a download that found its server event an echo while the local
  // file differs from its record: a local edit queued while the echo
  // waited merged into it. The loop queues an upload of the path once the
  // event is done (queued earlier, it would merge into the echo again).
  // Also set by a local remove that finds its path standing again: the
  // object there goes up (a folder's upload when upload_is_dir).
  bool upload_when_done = false;
  bool upload_is_dir = false;
  // Set by a download that found its server event no newer than the record
  // of a path that is gone locally: the user's delete, whose local remove
  // the server event outlived in the queue. The loop queues that remove (a
  // folder's when remove_is_dir) once the event is done, for the same
  // reason.
  bool remove_when_done = false;
  bool remove_is_dir = false;
  // Set by an operation that kept its server event as waiting for a volume
  // that is away (away_hold.h): its row is the change, which the loop must
  // not forget when the event is done (as it forgets what a server event
  // carried out settles: away_hold::Settled).
  bool held = false;
  // Set by a removal (or an upload over a recorded folder) whose folder's
  // remove waits for server changes pulled at or below it
  // (RemoteRemove::Outcome::kWaits): the loop gives the event back to go
  // after what waits below the folder
  // (F_AFTER_CONTENTS), handed out again after a short pause at the
  // earliest.
  bool after_contents = false;
};

// What an operation is built from; each reference outlives the operation.
struct OperationEnv {
  // The worker: its id in the log lines (read at each use: a task gets its
  // id when it starts) and its place in the event queue (a continuation).
  Task& task;
  // The event in hand, resolved (event_context.h).
  EventContext& context;
  // The exchanges with the server and the resume cache (transfer.h).
  Transfer& transfer;
  EventManager& events;
  Registry& registry;
  // The held-back local events of the sessions (selective sync).
  FilterDB& filters;
  // The system rules, tested before each session's own black list.
  const BlackList2& system_rules;
  // The user-interface notifications.
  UiReporter& ui;
  // Queues the expansions' and rescans' events; bound to `events`.
  EventGenerator& generator;
  // The events whose body is asked whole, shared by the workers.
  WholeBodyAsks& whole_body_asks;
  // The abort signal's word: non-zero asks the work in hand to give up.
  const std::atomic<int>& abort_flag;
  EventReport& report;
  OperationHooks& hooks;
  // Decisions one pass of a rescan or expansion queues at most.
  const size_t& rescan_batch;
  // The current-work record (interruption.h): a transfer marks its kind
  // there once it begins, for the status report.
  WorkerInterruption& interruption;
  // Draws the names of the copies across file systems (the worker's own).
  TmpNameGen& temp_names;
  // The daemon's start (FileClockNowNs, copy_across.h): a copy's temporary
  // changed before it is a leftover of an earlier run, which a rescan
  // removes.
  int64_t started_ns;
  // How long a folder's remove waits at most for a pull of its session
  // (EventManager::FolderRemoveTerms).
  std::chrono::milliseconds folder_remove_pull_wait;
};

// The base of the operations: the environment, and the views of the
// context and the builders that each of them uses.
class Operation {
 public:
  explicit Operation(const OperationEnv& env);

  // The local side of the event in hand (local_state.h), on the context's
  // paths and records; build one per use, as the context changes with each
  // event. The marks its checks earn go to `confirmed`; by default each is
  // kept at once (Records::KeepTaken).
  LocalState Local(std::function<void(FileEventDB::Confirmed)> confirmed = {}) const;
  // Every row written for the event in hand (records.h); as Local.
  Records Rows() const;
  // How the file system of the event's object keeps its files' times: by
  // the gate's answer the operation read it under (volume_times::Under);
  // without one (the gate not asked, as by the remove that finds its file
  // present), by the kept mount points as they are now
  // (mount_points::KeptNow, volume_times::InFolder), the widest margin when
  // they cannot be read. Asks nothing where no mount point is kept.
  platform::TimeKeeping TimesHere() const;
  // The event tests (event_tests.h) on the event in hand; they set the
  // report's notify_event_type. As Local.
  EventTests Tests() const;

  // Whether the next download of the event in hand asks for its body whole
  // (no basis): marked by the error policy, on any worker, when bad bodies
  // on an unchanged local copy reach their limit.
  bool WholeBodyAsked() const;
  // Tells the user interface that the event's path could not be put in
  // place: the file-level report ("locked_file") with `code` and `reason`.
  void ReportFileError(ErrorCode code, const char* reason) const;
  // The session's recycle folder.
  ustring GetRecycleBinDir() const;
  // The working and recycle folders of the event's session, for opening or
  // checking right before a move, write or delete inside them.
  SessionFolders Folders() const;
  // What a copy across file systems of the event in hand brings: the
  // worker's name generator and its test hook (OnCopyStarted).
  CopyAcrossSteps CopySteps() const;
  // The answer to a look at the local side that came back
  // LocalCheck::kUnknown (a content check broken off): nothing is decided on
  // it; logged, and ERR_INT, so that the worker gives the event back to the
  // queue and it is judged again.
  ErrorCode GiveBackUndecided() const;
  // The gate (session/mount_points.h) for the event's path, asked before
  // the operation reads the local object: its answer into `out` and into
  // the context (EventContext::gate_at_read), so that the record written takes
  // the side of the object read. Without an event database the answer is
  // kFree. 0, or -1 when it cannot be read (logged): nothing is decided.
  int AskGate(mount_points::Standing& out);
  // After the read: whether the mount state of the path is still the one
  // `before` (AskGate) saw. false (logged) when it changed or cannot be
  // read: the object read may be either side's, and the operation gives its
  // event back (ERR_INT) undecided.
  bool GateStill(const mount_points::Standing& before);
  // Marks the event in hand as pending in the report with `code` and
  // `reason` (a literal); returns `code`.
  ErrorCode KeepPending(ErrorCode code, const char* reason) const {
    env_.report.pending = EventReport::Pending{true, code, reason};
    return code;
  }
  // A row of the event in hand could not be written (the event database
  // refused it: its disk full, a lock, damage): the change is not done.
  // Logged, and kept pending with ERR_SYS (KeepPending), so that the event
  // waits with a growing pause, told once, and a pull's sync id is not
  // stored past it; whatever was done on disk stays, and the next attempt
  // records it. Returns ERR_SYS.
  ErrorCode RecordNotWritten() const;

 protected:
  // Quoted by the log lines as the worker's id.
  int GetId() const;

  // ---- Views of the context ----
  ustring GetPath() const { return context_.current_event.m_path; }
  const ustring& GetFullPath() const { return context_.full_path; }
  const ustring& GetWorkingDirectory() const { return context_.working_directory; }
  const ustring& GetSignDirectory() const { return context_.sign_directory; }
  const ustring& GetLocalWatch() const { return context_.root_entry.local_path; }
  const ustring& GetRemoteWatch() const { return context_.root_entry.remote_path; }
  uint64_t GetViewId() const { return context_.root_entry.view_id; }
  const ConnectionInfo& GetConnectionInfo() const { return context_.connection.getConnectionInfo(); }
  FileEventDB* GetEventDatabase() const { return context_.root_entry.event_db.operator->(); }
  BlackList2* GetBlackList() const { return context_.root_entry.black_list.operator->(); }
  WhiteListCpp* GetWhiteList() const { return context_.root_entry.white_list.operator->(); }
  ForceHashCheckListCpp* GetForceHashCheckList() const { return context_.root_entry.force_hash_check_list.operator->(); }
  int GetDatabaseInfo(DBFileInfo& out) const { return context_.GetDatabaseInfo(out); }
  int GetFilesystemInfo(FILE_INFO& info) const { return context_.GetFilesystemInfo(info); }

  const OperationEnv env_;
  // Short names for what every operation reads.
  EventContext& context_;
  Transfer& transfer_;
  const std::atomic<int>& abort_flag_;
  NotifyEventType& notify_event_type_;
};

#endif  // WORKER_OPERATION_H_
