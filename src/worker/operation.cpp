// Operation: the builders and reports every operation shares.
#include "worker/operation.h"

#include <utility>
#include <vector>

#include "session/detector.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/task.h"
#include "session/ui_ipc.h"
#include "session/volume_times.h"
#include "worker/whole_body_asks.h"
#include "worker/worker_log.h"

// Keeps the environment's references under short names; the environment itself is copied as a
// struct of references, so every referenced object must outlive the operation.
Operation::Operation(const OperationEnv& env)
    : env_(env),
      context_(env.context),
      transfer_(env.transfer),
      abort_flag_(env.abort_flag),
      notify_event_type_(env.report.notify_event_type) {}

int Operation::GetId() const { return env_.task.GetId(); }

// Builds a fresh LocalState on each call, so it sees the context as it is now, since the context
// changes with each event.
LocalState Operation::Local(std::function<void(FileEventDB::Confirmed)> confirmed) const {
  if (!confirmed) {
    // Default hook: each mark is kept at once through a fresh Records; a failed write is logged
    // there and dropped, so the next check reads the file again.
    confirmed = [this](FileEventDB::Confirmed mark) { (void)Rows().KeepTaken({std::move(mark)}); };  // logged there
  }
  // TimesHere is worked out once, when the LocalState is built. The force-hash lambda reaches the
  // event tests only when LocallyModified gets that far, and counts any answer of 1 or more as a
  // hit.
  return LocalState({context_.current_event.m_path, context_.full_path, GetEventDatabase(), context_.root_entry.isMSDOS,
                     TimesHere(), context_.root_entry.times, context_.root_entry.local_path,
                     [this] { return Tests().TestForceHash() >= 1; }, std::move(confirmed)},
                    abort_flag_, GetId());
}

Records Operation::Rows() const {
  // The gate answer is passed by pointer, so a record written after AskGate takes the side of the
  // object that was read.
  return Records({context_.current_event, context_.database_record, context_.full_path, GetEventDatabase(),
                  context_.root_entry.isMSDOS, TimesHere(), context_.root_entry.local_path, &context_.gate_at_read,
                  &abort_flag_},
                 env_.filters);
}

platform::TimeKeeping Operation::TimesHere() const {
  const Registry::Entry& entry = context_.root_entry;
  // When the gate was asked before the read, its answer decides, and no new look at the mount
  // points is taken.
  if (context_.gate_at_read.has_value()) return volume_times::Under(*context_.gate_at_read, entry.local_path, entry.times);
  // Not read under the gate: the kept mount points as they are now decide,
  // so that a file on a volume is never judged by the session folder's
  // clock.
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) return entry.times;
  std::vector<mount_points::Kept> kept;
  if (mount_points::KeptNow(*db, entry.local_path, kept) != 0) {
    return platform::TimeKeeping::kOtherClock;  // logged there; the widest margin: an edit is never missed
  }
  // The volume is chosen by the folder holding the object: for "/m/f" that is "/m", so a file on a
  // kept mount point at "/m" is judged by that volume's clock.
  return volume_times::InFolder(kept, entry.local_path, mount_points::SessionParent(context_.current_event.m_path),
                                entry.times);
}

EventTests Operation::Tests() const {
  return EventTests({context_, env_.filters, env_.system_rules, notify_event_type_, GetId()});
}

CopyAcrossSteps Operation::CopySteps() const {
  OperationHooks& hooks = env_.hooks;
  return CopyAcrossSteps{env_.temp_names, nullptr, [&hooks] { hooks.OnCopyStarted(); }};
}

ErrorCode Operation::GiveBackUndecided() const {
  WORKER_LOG(L_INFO, "[INFO] worker(%d): '%s' could not be judged (its content check was broken off), event given back\n",
             GetFullPath().c_str_utf8());
  return ERR_INT;
}

ErrorCode Operation::RecordNotWritten() const {
  WORKER_LOG(L_ERR, "[ERROR] worker(%d): the record of '%s' cannot be written, the change waits\n",
             GetFullPath().c_str_utf8());
  return KeepPending(ERR_SYS, "its record cannot be written");
}

int Operation::AskGate(mount_points::Standing& out) {
  // Cleared first, so a failed ask leaves no answer from an earlier attempt for Rows or TimesHere
  // to use.
  context_.gate_at_read.reset();
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) {
    // With no event database, a default Standing is returned but not stored, so TimesHere falls
    // back to the session folder's times.
    out = mount_points::Standing();
    return 0;
  }
  if (mount_points::Ask(*db, context_.root_entry.local_path, context_.current_event.m_path, out) != 0) return -1;
  context_.gate_at_read = out;
  return 0;
}

bool Operation::GateStill(const mount_points::Standing& before) {
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) return true;
  // Only the mount state is looked at again: the record's mark is this
  // event's to write.
  std::vector<mount_points::Kept> kept;
  if (mount_points::KeptNow(*db, context_.root_entry.local_path, kept) == 0) {
    // Judged with the side seen before, so only a change in the mount state can differ, not the
    // record's side. A KeptNow failure falls through to false.
    const mount_points::Standing now = mount_points::Judge(kept, context_.current_event.m_path, before.side);
    // Only presence and the mount point are compared; other fields of the Standing may differ
    // without giving the event back.
    if (now.present == before.present && now.mount_point == before.mount_point) return true;
  }
  WORKER_LOG(L_INFO,
             "[INFO] worker(%d): the mount state of '%s' changed while it was read (or cannot be read), event given "
             "back\n",
             GetFullPath().c_str_utf8());
  return false;
}

SessionFolders Operation::Folders() const {
  const Registry::Entry& entry = context_.root_entry;
  return SessionFolders(entry.local_path, entry.conn_id, entry.sess_id, env_.ui);
}

ustring Operation::GetRecycleBinDir() const { return context_.working_directory + "/" + kRecycleDirName; }

bool Operation::WholeBodyAsked() const { return env_.whole_body_asks.Asked(context_.current_event); }

void Operation::ReportFileError(ErrorCode code, const char* reason) const {
  // Only the path, the session id and the mode are copied from the event in hand into the report.
  Event file;
  file.m_path = context_.current_event.m_path;
  file.m_sess_id = context_.current_event.m_sess_id;
  file.m_mode = context_.current_event.m_mode;
  // Through the notifier; a failure is only logged there.
  (void)env_.ui.ReportFileErrorToUI(file, code, reason);
}
