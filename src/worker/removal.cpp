// The removal's two operations: a local delete becomes a "remove" request;
// a server delete moves the local object into the session's recycle folder
// (recycle.cpp), or leaves a locally changed one under a conflict name.
#include "worker/removal.h"

#include <ctime>

#include "protocol/proto_common.h"
#include "session/event_generator.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/ui_ipc.h"
#include "transport/error_code.h"
#include "worker/away_hold.h"
#include "worker/conflict_aside.h"
#include "worker/remote_remove.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// Tells the user interface that the folder of the server delete `ev` was
// left in place (a mount point, or one on another file system), never that
// it was removed. Logged there when not delivered.
void ReportKeptFolder(UiReporter& ui, const Event& ev) {
  Event kept;
  kept.m_path = ev.m_path;
  kept.m_sess_id = ev.m_sess_id;
  kept.m_mode = ev.m_mode;
  kept.setDir();
  (void)ui.ReportFileErrorToUI(kept, ERR_LOCKED_FILE, "on another file system, left in place");
}

}  // namespace

Removal::Removal(const OperationEnv& env, DeleteExpansions& expansions) : Operation(env), expansions_(expansions) {}

ErrorCode Removal::RemoveRemote() {
  const char* full = GetFullPath().c_str_utf8();
  const FilterVerdict verdict = Tests().TestRemoveRemoteFilter();
  if (!verdict.CarriesOut()) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): RemoveRemote: File '%s' cannot pass filter testing '%d'.\n", full,
               verdict.LogNumber());
    return verdict.Result();  // ERR_OK: finished without action
  }
  if (isFileLocked(GetFullPath(), GENERIC_READ)) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
               full);
    // As an upload of a file that cannot be read: the change waits, with a
    // growing pause, and holds no worker meanwhile.
    return KeepPending(ERR_LOCKED_FILE, "file locked or no permission");
  }
  FILE_INFO info;
  if (GetFilesystemInfo(info) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): RemoveRemote: Failed to get filesystem into for %s\n", GetId(),
               full);
    return ERR_SYS;
  }
  const DBFileInfo record = context_.database_record;
  const Event& ev = context_.current_event;
  if (record.syncID == 0) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): RemoveRemote: '%llu:%s' cannot be removed (no record).\n",
               GetId(), static_cast<ull>(GetViewId()), ev.m_path.c_str_utf8());
    if (info.isExist && (info.type == FT_FILE || info.type == FT_DIR)) {
      // Nothing of the path is recorded (never sent, or its record dropped
      // by an upload the server refused), yet an object stands there again:
      // the user's save after the delete, whose own event may have merged
      // into this one or come before it. It goes up, as new, once this
      // event is done.
      WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: '%s' stands again, upload queued\n", full);
      env_.report.upload_when_done = true;
      env_.report.upload_is_dir = info.type == FT_DIR;
    }
    return ERR_OK;
  }
  if (info.isExist && !OtherKindThanRecord(info, record)) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Worker (%d): RemoveRemote: Path '%s' exists\n", GetId(), full);
    if (record.fileType != 0) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d) RemoveRemote: Need ExpandLocalDeleteEvent at '%s'.\n", GetId(),
                 full);
      (void)expansions_.ExpandLocalDeleteEvent(ev.m_path);  // what it finds is queued; nothing more to do here
      return ERR_OK;
    }
    // A file stands there again (put back by a rename over the name, or an
    // upload given back whose event a remove replaced in the queue): what
    // differs from the record goes up, once this event is done. The file is
    // judged by the volume it is on (Operation::TimesHere: the gate is not
    // asked here).
    const LocalCheck check = Local().LocallyModified(info, record, "");
    if (check == LocalCheck::kUnknown) return GiveBackUndecided();
    if (check == LocalCheck::kModified) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: '%s' differs from its record, upload queued\n", full);
      env_.report.upload_when_done = true;
      env_.report.upload_is_dir = false;
    }
    return ERR_OK;
  }
  if (info.isExist) {
    // The user put an object of the other kind at the name: the recorded
    // one is gone all the same, and the server must lose it before the new
    // one can go up (its own event uploads it, as new).
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): RemoveRemote: '%s' is now a %s, the recorded %s is removed\n",
               GetId(), full, info.type == FT_DIR ? "folder" : "file", record.fileType != 0 ? "folder" : "file");
  }
  // A mounted sub-folder that went away (a disk unplugged, a share
  // dropped) takes its objects along, the user deleted none of them: the
  // server keeps them, and so do the records, until it is mounted again.
  // What the user made in the bare folder left behind is removed as usual.
  if (FileEventDB* db = GetEventDatabase(); db != nullptr) {
    bool done = false;
    const ErrorCode r = RemoveBesideVolumes(*db, done);
    if (done) return r;
  }
  RemoteRemove::Outcome outcome = RemoteRemove::Outcome::kGone;
  const ErrorCode r = RemoteRemove(env_).Send(record, outcome);
  if (r != ERR_OK) return r;
  if (outcome == RemoteRemove::Outcome::kWaits) {
    // The server changes pulled at or below the folder are carried out
    // first (a newer file of another client comes back with the folders
    // on its way; a folder another client put at a removed file's path
    // comes down); the remove is judged again once nothing waits there.
    env_.report.after_contents = true;
    return ERR_OK;
  }
  if (outcome == RemoteRemove::Outcome::kSuperseded) return ERR_OK;
  if (outcome == RemoteRemove::Outcome::kFolderKept) {
    // Something below changed on the server: the folder stays there, and
    // what the user deleted below it goes up path by path, each judged on
    // its own. (A rescan of the folder, gone here, would list nothing and
    // send nothing.)
    WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: expanding the delete of directory '%s'\n", full);
    (void)expansions_.ExpandLocalDeleteEvent(ev.m_path);  // what it finds is queued
    return ERR_OK;
  }
  notify_event_type_ = NOTIFY_CLIENT_REMOVE;
  return ERR_OK;
}

ErrorCode Removal::RemoveLocal() {
  const char* full = GetFullPath().c_str_utf8();
  const FilterVerdict verdict = Tests().TestRemoveLocalFilter();
  if (!verdict.CarriesOut()) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): RemoveLocal: File '%s' cannot pass filter testing '%d'.\n", full,
               verdict.LogNumber());
    return verdict.Result();  // ERR_OK: finished without action
  }
  const Event& ev = context_.current_event;
  // Queued before this daemon's own removal of the path was accepted: what
  // stands there now is not what the server removed.
  if (IsOlderThanOwnRemoval(context_.root_entry, ev)) return ERR_OK;
  // A remove at or below a volume that is away waits for it (away_hold.h):
  // the bare folder is not what the server removed. One of a folder above
  // it takes the rest of the folder now, one remove per record directly
  // below, each judged on its own (those on the volume wait in turn), and
  // the folder's own remove waits: taken now, it would take the bare
  // folder and the volume's records with it. A remove of the bare folder's
  // record while the volume covers it waits for the bare folder: the
  // volume's object at that name is not what the server removed. Before
  // the lock test: a bare folder that refuses writes would fail it for as
  // long as it is away.
  mount_points::Standing gate;
  if (AskGate(gate) != 0) return ERR_SYS;
  if (FileEventDB* db = GetEventDatabase(); db != nullptr) {
    const away_hold::Wait wait =
        mount_points::WaitsFor(gate, /*remove=*/true, /*recorded=*/context_.database_record.syncID != 0);
    if (!wait.mount_point.empty()) {
      if (away_hold::Hold(*db, ev, wait) != 0) return ERR_SYS;
      env_.report.held = true;
      if (wait.side == FileEventDB::Side::kBare) ReportFileError(ERR_NOENT, away_hold::kWaitsForTheBareFolder);
      if (ev.isDir() && !mount_points::AtOrBelow(ev.m_path, wait.mount_point) &&
          expansions_.ExpandServerDeleteEvent(ev.m_path, ev.m_sync_id) != 0) {
        return ERR_INT;  // given back: held again and expanded again
      }
      return ERR_OK;
    }
  }
  if (context_.below_non_folder) return DropRowsBelowNonFolder();
  if (isFileLocked(GetFullPath(), GENERIC_WRITE | DELETE)) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
               full);
    // Nothing changes by trying again at once: the remove waits, with a
    // growing pause, until the file or its folder can be written.
    return KeepPending(ERR_LOCKED_FILE, "file locked or no permission");
  }
  // The object the delete is weighed against: only it is set aside.
  const FileIdentity looked_at = LocalState::StampOf(GetFullPath());
  FILE_INFO info;
  if (GetFilesystemInfo(info) < 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): RemoveLocal: File '%s' cannot be removed\n", full);
    return ERR_SYS;
  }
  if (!info.isExist) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveLocal: '%s' has already been removed\n", full);
    // Moved into the recycle folder by an earlier attempt whose rows were
    // refused: recorded as recycled now, never fetched again.
    const Recycled gone = RecordGone();
    if (gone == Recycled::kNotRecorded) return RecordNotWritten();
    if (gone == Recycled::kRecycled) {
      env_.registry.InitRecycleTime(context_.root_entry, static_cast<uint32_t>(time(nullptr)));
      notify_event_type_ = NOTIFY_SERVER_REMOVE;
    }
    return ERR_OK;
  }
  const DBFileInfo record = context_.database_record;
  if (record.maxSyncID > ev.m_max_id) {
    WORKER_LOG(L_WARNING,
               "[WARNING] worker(%d): RemoveLocal: Based sync id is change, can not remove local [%s]. db max_id = "
               "'%llu', event max_id = '%llu'\n",
               ev.m_path.c_str_utf8(), static_cast<ull>(record.maxSyncID), static_cast<ull>(ev.m_max_id));
    if (info.type == FT_DIR) {
      (void)expansions_.ExpandServerDeleteEvent(ev.m_path, ev.m_sync_id);  // queues only
    }
    return ERR_OK;
  }
  if ((info.type == FT_DIR || info.type == FT_FILE) && (info.type == FT_DIR) != ev.isDir()) {
    // The server removed a file where a folder stands now, or the reverse:
    // this object is not the one removed (the user put it in the removed
    // one's place; its own event uploads it). It stays as it is; the record
    // goes when it is the removed object's.
    WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveLocal: '%s' is not the %s the server removed, left in place\n", full,
               ev.isDir() ? "folder" : "file");
    const bool removed_ones = record.syncID != 0 && (record.fileType != 0) == ev.isDir();
    return removed_ones && Rows().RemoveDatabaseInfo() != 0 ? RecordNotWritten() : ERR_OK;
  }
  // A folder that matches its own record may still hold files that were
  // never synchronised, are held back or were edited: its subtree decides.
  LocalCheck check = record.syncID == 0 ? LocalCheck::kModified : Local().LocallyModified(info, record, "");
  if (check == LocalCheck::kAsRecorded && info.type == FT_DIR) check = Local().LocalFolderChanged();
  // A content check broken off (a pause) decides nothing: nothing is set
  // aside on it, and the event is judged again.
  if (check == LocalCheck::kUnknown) return GiveBackUndecided();
  const bool changed = check == LocalCheck::kModified;
  if (!changed) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Removing local '%s'\n", full);
    env_.hooks.OnBeforeRecycleMove();
    const Recycled removed = ProcessRenameRemoveLocal(info, looked_at);
    if (removed == Recycled::kFailed) return ERR_SYS;
    // Moved, its rows refused: the next attempt finds it gone and records
    // it (RecordGone).
    if (removed == Recycled::kNotRecorded) return RecordNotWritten();
    if (removed == Recycled::kOtherObject) {
      // Put there since the look (the server's new object of the other kind
      // downloaded, or a change of the user's): its own event carries it,
      // with the records it has. The delete is not about it.
      WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveLocal: '%s' changed since it was examined, nothing recycled\n",
                 full);
      return ERR_OK;
    }
    if (removed == Recycled::kKeptInPlace) {
      // The folder stays: the user interface hears that it was left in
      // place, never that it was removed. The event is done all the same;
      // an error code would hand it back for ever.
      ReportKeptFolder(env_.ui, ev);
      return ERR_OK;
    }
    notify_event_type_ = NOTIFY_SERVER_REMOVE;
    return ERR_OK;
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveLocal: Detect local modification to '%s', resolve conflict\n", full);
  env_.hooks.OnBeforeConflictRename();
  const Aside aside = MoveAside(ev.m_sess_id, GetFullPath(), looked_at,
                                context_.connection.getConnectionInfo().computer_name, "Conflict");
  if (aside == Aside::kOtherObject) {
    // Made since the look (a change of the user's, or a newer server
    // version put there): its own event carries it, and the delete is not
    // about it. Its record stays for that event.
    WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveLocal: '%s' changed since it was examined, nothing renamed\n", full);
    return ERR_OK;
  }
  if (aside == Aside::kFailed) {
    if (info.type != FT_DIR || !mount_points::IsMounted(GetFullPath())) return ERR_SYS;
    // A mount point cannot be renamed, ever: it stays with what it holds,
    // its rows go (a later rescan offers it to the server again), and the
    // user interface hears that it was left in place. Retrying would fail
    // the same way for good.
    if (Rows().RemoveDatabaseInfo() != 0) return RecordNotWritten();
    ReportKeptFolder(env_.ui, ev);
    return ERR_OK;
  }
  if (Rows().RemoveDatabaseInfo() != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveLocal: Failed to remove database record for '%llu:%s'\n",
               static_cast<ull>(GetViewId()), ev.m_path.c_str_utf8());
    return RecordNotWritten();  // the conflict copy stays; the next attempt finds the path gone
  }
  notify_event_type_ = NOTIFY_SERVER_REMOVE;
  return ERR_OK;
}

ErrorCode Removal::DropRowsBelowNonFolder() {
  const Event& ev = context_.current_event;
  const DBFileInfo& record = context_.database_record;
  if (record.maxSyncID > ev.m_max_id) {
    WORKER_LOG(L_INFO,
               "[INFO] worker(%d): RemoveLocal: the records of '%s' have seen a newer version than the remove "
               "('%llu' > '%llu'), kept\n",
               ev.m_path.c_str_utf8(), static_cast<ull>(record.maxSyncID), static_cast<ull>(ev.m_max_id));
    return ERR_OK;
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveLocal: nothing stands at '%s' here, its records are removed\n",
             GetFullPath().c_str_utf8());
  return Rows().RemoveDatabaseInfo() == 0 ? ERR_OK : RecordNotWritten();
}
