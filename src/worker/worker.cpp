// Worker: the loop and its steps.
#include "worker/worker.h"

#include <cassert>
#include <cerrno>

#include "filter/file_status_db.h"
#include "server/connection_manager.h"
#include "session/event_generator.h"
#include "session/event_manager.h"
#include "session/ui_ipc.h"
#include "transport/error_code.h"
#include "worker/away_hold.h"
#include "worker/worker_error.h"
#include "worker/worker_log.h"

// ---- Construction and the Task overrides ----

Worker::Worker(TaskManager* owner, TaskContext* ctx, const Collaborators& with)
    : TaskLoop(owner, ctx, with.timing.pause_poll, OnPause::kHold),
      abort_flag(abort_signal().word()),
      events_(with.events),
      registry_(with.registry),
      connections_(with.connections),
      filters_(with.filters),
      system_rules_(with.system_rules),
      file_status_(with.file_status),
      ui_(with.ui),
      generator_(with.generator),
      whole_body_asks_(with.whole_body_asks),
      timing_(with.timing),
      stop_flag_(with.stop_flag != nullptr ? with.stop_flag : &own_stop_flag_),
      transfer_({*this, context.connection, context.root_entry, context.working_directory, abort_flag, *stop_flag_, ui_,
                 static_cast<uint32_t>(with.timing.worker_reply_timeout.count()), with.channel_timeout}),
      env_{.task = *this,
           .context = context,
           .transfer = transfer_,
           .events = events_,
           .registry = registry_,
           .filters = filters_,
           .system_rules = system_rules_,
           .ui = ui_,
           .generator = generator_,
           .whole_body_asks = whole_body_asks_,
           .abort_flag = abort_flag,
           .report = report_,
           .hooks = *this,
           .rescan_batch = rescan_batch_,
           .interruption = interruption_,
           .temp_names = temp_names_,
           .started_ns = with.started_ns,
           .folder_remove_pull_wait = timing_.folder_remove_pull_wait},
      in_hand_(env_),
      interruption_(abort_signal(), *this),
      upload_(env_),
      folder_scan_(env_),
      removal_(env_, folder_scan_),
      download_(env_, removal_) {
  assert(&generator_.events() == &events_);
}

Worker::~Worker() { transfer_.ClearCache(); }

int Worker::Stop() {
  const int rc = TaskLoop::Stop();
  stop_flag_->store(1);
  return rc;
}

// ---- The current-work record ----

void Worker::AdjustCurrentProcessEventInfo() {
  const Event& ev = context.current_event;
  if (ev.isExpand() || ev.isRescan()) {
    ClearCurrentProcessEventInfo();
    return;
  }
  // A pulled event is resolved only later (UpdateContext): its connection
  // comes from the registry here, so that an interruption by connection
  // finds the worker from the pull on.
  uint64_t conn_id = context.root_entry.conn_id;
  if (context.root_entry.sess_id != ev.m_sess_id) {
    Registry::Entry entry;
    conn_id = registry_.Find(ev.m_sess_id, entry) == 1 ? entry.conn_id : 0;
  }
  SetCurrentProcessEventInfo(conn_id, ev.m_sess_id, ev.m_path, W_TYPE_NONE);
}

// ---- The loop ----

void Worker::DoTask() {
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d) up\n", GetId());
  // A worker run again after a stop starts with its own flag lowered; a
  // stop that lands meanwhile has set the state, which the loop reads
  // before any transfer. A shared flag is its owner's to lower.
  if (stop_flag_ == &own_stop_flag_) own_stop_flag_.store(0);
  RunLoop();
  transfer_.ClearCache();
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d) down\n", GetId());
}

void Worker::PassTop() {
  DropConnection();
  NotifyAbortDone();
}

std::chrono::milliseconds Worker::Step() {
  OnPassStart();
  // Lowered before the pull, not after it: an interruption that the event
  // queue raises once it has handed this worker the event (a local remove
  // of the path just pulled) must stay raised for the operation. A stop has
  // its own bit, which this leaves raised.
  (void)SetAbort(false);
  // A pause or stop that came after the loop's look: take nothing.
  if (GetState() != RUN) return kNoRest;
  if (GetEvent() < 0) {
    ClearCurrentProcessEventInfo();
    return timing_.worker_idle_rest;
  }
  OnEventInHand();
  if (UpdateContext() < 0) return kNoRest;

  const Event& ev = context.current_event;
  if (ev.isRescan()) {
    (void)Rescan();  // its outcome is in the events it pushed
    (void)DoneEvent();
    return kNoRest;
  }
  if (ev.isExpand()) {
    (void)Expand();
    (void)DoneEvent();
    return kNoRest;
  }
  report_.pending = EventReport::Pending();
  report_.upload_when_done = false;
  report_.upload_is_dir = false;
  report_.remove_when_done = false;
  report_.held = false;
  report_.after_contents = false;
  const ErrorCode result = ProcessEvent();
  ClearCurrentProcessEventInfo();
  if (report_.pending.set) {
    DeferPending(result);
    return kNoRest;
  }
  if (report_.after_contents) {
    GiveBackAfterContents(result);
    return kNoRest;
  }
  const WorkerAction action = HandleError(result);
  OnEventOutcome(result, action);
  if (action == WorkerAction::kNone) {
    WORKER_LOG(L_CRIT, "[CRIT] worker(%d): abort()\n");
    return timing_.worker_retry_rest;
  }
  if (action == WorkerAction::kRetry) return timing_.worker_retry_rest;
  if (action == WorkerAction::kReturnEvent) {
    RedoEvent();
  } else {
    (void)DoneEvent();
  }
  return kNoRest;
}

int Worker::GetEvent() {
  if (context.current_event.isValid()) {
    if (worker_log::On(Logger::L_INFO)) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): current event is valid: %s\n",
                 context.current_event.toString().c_str_utf8());
    }
  } else {
    Event ev;
    if (events_.PullEvent(this, ev) < 0) {
      transfer_.ClearCache();
      context.clear();
      return -1;
    }
    context.current_event = ev;
    transfer_.ClearCache();
    OnEventPulled();
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): current event: %s\n", GetId(),
                 ev.toString().c_str_utf8());
    }
  }
  // Published first, then the state looked at again. The application
  // pauses the workers before it interrupts those whose record matches: a
  // worker whose record it has not seen yet finds the pause here and acts
  // on nothing until it runs again; one whose record it saw is waited for
  // on the barrier. The event stays in hand: the queue cannot take an
  // expand back, and a retry keeps its resume cache.
  AdjustCurrentProcessEventInfo();
  if (GetState() != RUN) {
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): paused or stopping, event kept in hand: %s\n", GetId(),
                 context.current_event.toString().c_str_utf8());
    }
    return -1;
  }
  return 0;
}

int Worker::Finish() {
  ClearCurrentProcessEventInfo();
  (void)DoneEvent();
  return -1;
}

int Worker::UpdateContext() {
  switch (ResolveEventContext(context, registry_, connections_, GetId())) {
    case ContextVerdict::kRun:
      return 0;
    case ContextVerdict::kFinish:
      return Finish();
    case ContextVerdict::kGiveBack:
      break;
  }
  ClearCurrentProcessEventInfo();
  RedoEvent();
  return -1;
}

ErrorCode Worker::ProcessEvent() {
  const Event& ev = context.current_event;
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): processEvent %s...\n", GetId(), ev.m_path.c_str_utf8());
  if (ev.isSubDirRescan()) return ExpandDeleteEvent();
  if (ev.isServerEvent()) return ev.m_type == Event::EV_REMOVE ? RemoveLocal() : DownloadRemote();
  return ev.m_type == Event::EV_REMOVE ? RemoveRemote() : UploadLocal();
}

int Worker::DoneEvent() {
  const int file_status = WorkerFileStatusOf(report_.notify_event_type);
  if (report_.notify_event_type > NOTIFY_FILTERED) {
    (void)NotifyEvent(report_.notify_event_type);
    report_.notify_event_type = NOTIFY_NONE;
  }
  // The change the event's look left to queue: queued by the event queue
  // in the step that ends this event, so that nothing the watcher pushes
  // for the path meanwhile is replaced by it (a save after a look that
  // found the file gone, a delete after one that found it changed).
  Event then;
  if (report_.remove_when_done && context.current_event.m_path != "/") {
    then.m_type = Event::EV_REMOVE;
    then.m_mode = report_.remove_is_dir ? Event::F_DIR : 0u;
  } else if (report_.upload_when_done) {
    then.m_type = Event::EV_MODIFY;
    then.m_mode = report_.upload_is_dir ? Event::F_DIR : 0u;
  }
  then.m_path = context.current_event.m_path;
  then.m_sess_id = context.current_event.m_sess_id;
  report_.upload_when_done = false;
  report_.upload_is_dir = false;
  report_.remove_when_done = false;
  const bool held = report_.held;
  report_.held = false;
  // A held change's row goes only now that its event is done: a kill
  // before this leaves the row, released again at the next start, where a
  // change already carried out is an echo and does nothing.
  if (!held && context.root_entry.event_db) away_hold::Settled(*context.root_entry.event_db, context.current_event);
  Event next;
  if (events_.DoneEvent(this, next, then) < 0) {
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): processing event '%s' not yet done.\n", GetId(),
                 context.current_event.toString().c_str_utf8());
    }
    context.current_event = next;
    transfer_.ClearCache();
    return -1;
  }
  OnEventDone();
  // A change queued for the path has its own syncing row now.
  if (file_status != -1 && !then.isValid()) {
    ustring stored = context.full_path;
    stored.replace('/', '\\');
    (void)file_status_.rmFileStatByPath(stored);  // 0 once open; a failed delete is logged there
  }
  if (context.current_event.isSubDirRescan()) folder_scan_.CreateDirSelfEvent();
  if (worker_log::On(Logger::L_DEBUG)) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): processing event '%s' done\n", GetId(),
               context.current_event.toString().c_str_utf8());
  }
  transfer_.ClearCache();
  context.clear();
  return 0;
}

void Worker::RedoEvent() {
  if (events_.RedoEvent(this, context.current_event) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): failed to redo event\n", GetId());
  }
  transfer_.ClearCache();
  context.clear();
  Rest(timing_.worker_redo_rest);
}

void Worker::DeferPending(ErrorCode result) {
  const EventReport::Pending pending = report_.pending;
  report_.pending = EventReport::Pending();
  // Not a failure of the kind the counters weigh: the change waits for the
  // folder, and its body (if one came) waits in the recycle folder.
  report_.sys_err_count = 0;
  report_.patch_err_count = 0;
  const Event ev = context.current_event;
  const int deferrals = events_.DeferEvent(this, ev, timing_.worker_pending_rest, timing_.worker_pending_max_rest);
  if (deferrals < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): failed to redo event\n", GetId());
  } else {
    WORKER_LOG(L_WARNING,
               "[WARNING] worker(%d): Worker (%d): '%s' cannot be put in place (%s), kept pending (attempt %d)\n",
               GetId(), ev.m_path.c_str_utf8(), pending.reason, deferrals);
  }
  // Once per spell: the spell ends when the change is carried out. A code
  // the error policy reports for the whole session (a full local disk) is
  // reported that way too, once per spell rather than at every attempt.
  if (deferrals == 1) {
    in_hand_.ReportFileError(pending.code, pending.reason);
    if (WorkerErrorRowOf(pending.code).report == ErrorType::kSession) {
      (void)ui_.ReportSessionErrorToUI(context.root_entry.conn_id, context.root_entry.sess_id, pending.code);
    }
  }
  transfer_.ClearCache();
  context.clear();
  OnEventOutcome(result, WorkerAction::kReturnEvent);
  // No rest: the queue holds the event back, and other events may be due.
  NotifyAbortDone();
}

void Worker::GiveBackAfterContents(ErrorCode result) {
  report_.after_contents = false;
  const Event ev = context.current_event;
  // The pause keeps a remove with nothing below it yet (the pull still
  // open) from being taken again at once; what waits below goes first
  // whatever the pause. A change of the path that came in meanwhile takes
  // its place, due at once.
  const int deferrals = events_.GiveBackAfterContents(this, ev, timing_.worker_redo_rest);
  if (deferrals < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): failed to redo event\n", GetId());
  } else if (deferrals == 0) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): '%s' gives way to the newer change of its path\n", GetId(),
               ev.m_path.c_str_utf8());
  } else {
    WORKER_LOG(L_INFO,
               "[INFO] worker(%d): Worker (%d): '%s' goes after the server changes below it (%d)\n",
               GetId(), ev.m_path.c_str_utf8(), deferrals);
  }
  transfer_.ClearCache();
  context.clear();
  OnEventOutcome(result, WorkerAction::kReturnEvent);
  NotifyAbortDone();
}

void Worker::Rest(std::chrono::milliseconds time) {
  if (time == kNoRest) return;
  DropConnection();
  // Idle from here to the next pass: an application waiting on this
  // worker's barrier need not wait out the pause as well.
  NotifyAbortDone();
  (void)Wait(time);  // -1 only means the state changed; the loop looks at it
}

void Worker::DropConnection() {
  // UpdateContext takes a fresh copy for every event, so nothing between two
  // operations needs this one. Kept, it would hold a removed connection's
  // pool, and with it the pool's open channels, for as long as the worker
  // idles or rests.
  context.connection.clear();
}
