// Upload: the request of a local create or modify, and its reply.
#include "foundation/conflict_rename.h"
#include "foundation/file_op.h"
#include "protocol/proto_common.h"
#include "session/event_generator.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "transport/error_code.h"
#include "worker/conflict_aside.h"
#include "worker/remote_remove.h"
#include "worker/upload.h"
#include "worker/worker_log.h"

namespace {

// Files above this size go through the resumable exchanges.
constexpr uint64_t kResumableAbove = 0x80000;

// Whether a request part that is present carries a new value.
bool Changes(const PObject& request, const char* part) {
  return request.hasMember(part) && !request[part]["refer"].asBool();
}

}  // namespace

Upload::Upload(const OperationEnv& env) : Operation(env) {}

bool Upload::IsUploadLocalFakeEvent(const FILE_INFO& info, const DBFileInfo& /*record: not consulted*/) {
  if (!info.isExist) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n",
               GetFullPath().c_str_utf8());
    return true;
  }
  if (info.type != FT_FILE && info.type != FT_DIR) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (unsupported file)\n",
               GetFullPath().c_str_utf8());
    notify_event_type_ = NOTIFY_FILTERED;
    return true;
  }
  return false;
}

FilterVerdict Upload::TestBaseNameConflict(const ustring& base_name) {
  if (!NameToRename(base_name)) return FilterVerdict::CarryOut();
  const ustring& full = GetFullPath();
  const ustring& computer = context_.connection.getConnectionInfo().computer_name;
  int rc = 0;
  if (base_name[0] == ' ' || base_name[base_name.length() - 1] == ' ') {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): TestBaseNameConflict : WhiteSpaceConflict '%s'.\n",
               full.c_str_utf8());
    rc = WhiteSpaceConflictRename(full, base_name, computer);
  } else {  // "." at the end
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): TestBaseNameConflict : TailCharacterConflict '%s'.\n",
               full.c_str_utf8());
    rc = ConflictRename(full, computer, "TailCharacterConflict");
  }
  return rc < 0 ? FilterVerdict::Fail(ERR_SYS) : FilterVerdict::Finish();
}

bool Upload::IsUploadLocalFakeRequest(const DBFileInfo& /*record: not consulted*/, const PObject& request) {
  const PObject& q = request;
  if (!q["is_dir"].asBool() && Changes(q, "file")) return false;
  for (const char* part : {"mac_attribute", "exec_bit", "unix_perm", "zarqelon_acl", "share_priv"}) {
    if (Changes(q, part)) return false;
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): upload fake request\n");
  return true;
}

int Upload::CheckLocalModification(const PObject& request, const PObject& /*reply: not read*/) {
  FILE_INFO info;
  if (GetFilesystemInfo(info) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Failed to get local file info at '%s'.\n", GetFullPath().c_str_utf8());
    return -1;
  }
  if (!info.isExist) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): File removed during upload progress, add event remove for '%s'\n",
               GetFullPath().c_str_utf8());
    const ustring path = GetPath();
    const bool is_dir = request["is_dir"].asBool();
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): PushRemoveEvent: %s\n", path.c_str_utf8());
    (void)env_.generator.PushLocalRemoveEvent(context_.root_entry, path, is_dir);  // 0 only for a path it drops, logged
  }
  return 0;
}

void Upload::DropStoredSignature(const char* why) {
  WORKER_LOG(L_WARNING, "[WARNING] worker(%d): UploadLocal: '%s' %s, its signature is dropped\n",
             GetFullPath().c_str_utf8(), why);
  DBFileInfo stored;
  FileEventDB* db = GetEventDatabase();
  if (db != nullptr && db->getEventInfo(GetPath(), stored) == 1 && !stored.signaturePath.empty() &&
      IsFileExist(stored.signaturePath, false) && FSRemove(stored.signaturePath, false) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadLocal: failed to remove signature '%s'\n",
               stored.signaturePath.c_str_utf8());
  }
}

ErrorCode Upload::SetAsideBesideHidden(const mount_points::Standing& gate, const DBFileInfo& record,
                                       const FileIdentity& looked_at) {
  const ustring& full = GetFullPath();
  WORKER_LOG(L_INFO,
             "[INFO] worker(%d): UploadLocal: '%s' is not the object of its record, which waits for the %s of '%s': "
             "it goes up under a conflict name\n",
             full.c_str_utf8(), gate.away ? "volume" : "bare folder", gate.mount_point.c_str_utf8());
  // The volume's object at the name of a file of the folder it covers: the
  // server's version of that file comes down onto the volume in its place,
  // so that both versions stand on both sides. (A bare folder's object at
  // the name of the volume's record leaves the name to the volume's
  // object, which comes back with it.)
  if (!gate.away && record.syncID != 0 && record.fileType == 0 && HoldServerVersionInPlace(gate, record) < 0) {
    return ERR_SYS;
  }
  const ustring& computer = context_.connection.getConnectionInfo().computer_name;
  env_.hooks.OnBeforeConflictRename();
  switch (MoveAside(context_.current_event.m_sess_id, full, looked_at, computer, "Conflict")) {
    case Aside::kMoved:
      // Its own event uploads it under the new name, as new; the record
      // at the old name stays its object's.
      return ERR_OK;
    case Aside::kOtherObject:
      // Replaced or gone since the look: whatever stands there has its own
      // event.
      WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadLocal: '%s' is no longer the object looked at, nothing renamed\n",
                 full.c_str_utf8());
      return ERR_OK;
    case Aside::kFailed:
      break;
  }
  return ERR_SYS;
}

ErrorCode Upload::KeepUnreadablePending() {
  // Trying again at once changes nothing, and a worker resting on the file
  // would hold back the session's other events: the change waits, with a
  // growing pause, until the watcher sees the file change (its mode, the
  // end of a write) or the pause ends.
  return KeepPending(ERR_LOCKED_FILE, "file locked or no permission");
}

ErrorCode Upload::UploadLocal() {
  const ustring& full = GetFullPath();
  const char* full_text = full.c_str_utf8();
  const ustring path = GetPath();
  DBFileInfo record;
  FILE_INFO info;
  PObject request;
  PObject reply;
  TempFile sign_file(GetSignDirectory());
  const size_t slash = path.rfind('/');
  const ustring base_name = slash == ustring::npos ? path : path.substr(slash + 1);

  const FilterVerdict verdict = Tests().TestUploadLocalFilter();
  if (!verdict.CarriesOut()) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): UploadLocal: File '%s' cannot pass filter testing '%d'.\n", full_text,
               verdict.LogNumber());
    if (verdict.Result() == ERR_LOCKED_FILE) return KeepUnreadablePending();
    return verdict.Result();  // ERR_OK: finished without action
  }
  if (isFileLocked(full, GENERIC_READ)) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
               full_text);
    return KeepUnreadablePending();
  }
  env_.interruption.SetCurrentProcessEventInfo(context_.root_entry.conn_id, context_.current_event.m_sess_id, path,
                                     WorkerInterruption::W_TYPE_UPLOAD);
  // What the path's record describes now, taken before the object is read:
  // the record written takes the side of the object read.
  mount_points::Standing gate;
  if (AskGate(gate) != 0) return ERR_SYS;
  // The object this upload carries: a conflict reply sets only it aside.
  const FileIdentity looked_at = LocalState::StampOf(full);
  if (GetFilesystemInfo(info) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadLocal: failed to get local file system info of '%s'\n", full_text);
    return ERR_SYS;
  }
  (void)GetDatabaseInfo(record);  // always 0
  if (IsUploadLocalFakeEvent(info, record)) return ERR_OK;
  if (const FilterVerdict named = TestBaseNameConflict(base_name); !named.CarriesOut()) return named.Result();
  if (gate.stands == mount_points::Stands::kHidden) return SetAsideBesideHidden(gate, record, looked_at);
  if (OtherKindThanRecord(info, record)) {
    // The user replaced the recorded object by one of the other kind. The
    // server keeps the old one until it is removed there (with the record's
    // ids): it takes no upload of the other kind over it, and for a folder
    // over a file nothing here would differ from the record. Once it is
    // gone, the new object goes up as new.
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadLocal: '%s' is now a %s, the recorded %s is removed first\n",
               full_text, info.type == FT_DIR ? "folder" : "file", record.fileType != 0 ? "folder" : "file");
    RemoteRemove::Outcome outcome = RemoteRemove::Outcome::kGone;
    const ErrorCode removed = RemoteRemove(env_).Send(record, outcome);
    if (removed != ERR_OK) return removed;
    if (outcome == RemoteRemove::Outcome::kWaits || outcome == RemoteRemove::Outcome::kSuperseded) {
      // Nothing was sent for the folder (a pull is open, or server changes
      // wait below it): sent now, the file would meet the folder still on
      // the server and go up under a conflict name. It waits behind them.
      env_.report.after_contents = true;
      return ERR_OK;
    }
    // A folder changed on the server below it stays there, with its rows:
    // the file then meets it, and the server's refusal below sets the file
    // aside under a conflict name, from where it goes up as new.
    if (outcome == RemoteRemove::Outcome::kGone) {
      (void)GetDatabaseInfo(record);  // no record now
    } else {
      env_.events.IssueRescan(context_.current_event.m_sess_id, path, false);
    }
  }
  ErrorCode r = ERR_OK;

  if (!transfer_.cached_request.isNull()) {
    const PObject& cached = transfer_.cached_request;
    if (cached["mtime"]["mtime"].asUInt32() != info.mtime || cached["file"]["size"].asUInt64() != info.size) {
      WORKER_LOG(L_WARNING,
                 "[WARNING] worker(%d): cached_request is differ from local file system for file '%s', just clear "
                 "cache\n",
                 path.c_str_utf8());
      transfer_.ClearCache();
    }
  }

  bool do_resume_upload = false;
  if (!transfer_.cached_request.isNull()) {
    request = transfer_.cached_request;
    do_resume_upload = true;
  } else {
    request["session"] = context_.connection.getConnectionInfo().session;
    request["view_id"] = static_cast<unsigned long long>(GetViewId());
    request["sync_id"] = static_cast<unsigned long long>(record.syncID);
    request["max_id"] = static_cast<unsigned long long>(record.maxSyncID);
    ustring remote = GetRemoteWatch();
    if (remote == "/") {
      remote = path;
    } else {
      remote += path;
    }
    request["path"] = remote;
    if (info.type == FT_DIR) {
      request["is_dir"] = true;
      upload_body_identity = FileIdentity();
    } else {
      do_resume_upload = info.size > kResumableAbove;
      request["is_dir"] = false;
      r = PrepareFileBlock(request, sign_file);
      if (r != ERR_OK) {
        WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadLocal: failed to prepare file block for '%s'. %s\n", full_text,
                   GetErrorString(r));
        return r;
      }
    }
    (void)PrepareMtime(info, record, request);  // always 0
    if (!do_resume_upload) {
      InitRequest(request, "upload");
    } else {
      InitRequest(request, "resume_upload");
      transfer_.cached_request = request;
      sign_file.convert_permanent();
      transfer_.upload_sign_file = sign_file.getPath();
    }
  }

  if (record.syncID != 0 && IsUploadLocalFakeRequest(record, request)) {
    const PObject& q = request;
    if (q.hasMember("mtime") && !q["mtime"]["refer"].asBool()) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadLocal: Dir attr of '%s' is not changed, adjust mtime back\n",
                 path.c_str_utf8());
      if (FSUTime(full, record.fileModTime, record.fileModTime) != 0) {
        // The next event for the path finds the same time and ends here again.
        WORKER_LOG(L_WARNING, "[WARNING] worker(%d): UploadLocal: failed to set the time of '%s' back\n", full_text);
      }
    }
    return ERR_OK;
  }

  // The volume went or came while the object was read: it may be either
  // side's. Nothing is sent; the event is judged again.
  if (!GateStill(gate)) {
    if (do_resume_upload) {
      transfer_.ClearCache();
    } else {
      transfer_.ClearPObject(request);
    }
    return ERR_INT;
  }
  r = transfer_.ProtoUpload(do_resume_upload, request, reply);
  if (r != ERR_OK) {
    // A resumable request's delta stays for the retry with the cache; any
    // other goes now: the retry builds its own.
    if (!do_resume_upload) transfer_.ClearPObject(request);
    transfer_.ClearPObject(reply);  // what arrived of a reply serves no retry
    return r;
  }

  if (!reply.hasMember("error")) {
    const ustring sign_path = do_resume_upload ? transfer_.upload_sign_file : sign_file.getPath();
    ErrorCode result = ERR_OK;
    if (Rows().CommitDatabaseUpload(request, reply, record, sign_path, transfer_.upload_taken) < 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadLocal: Failed to update local event database.\n");
      // Accepted, not recorded: the next attempt sends the file again.
      result = RecordNotWritten();
    } else {
      // A whole-file body is read from the live file while it is sent. When
      // the file changed since its hash was taken, the server may hold bytes
      // other than the recorded hash: without the signature the next upload
      // goes whole instead of building a delta on those bytes.
      if (upload_body_identity.valid && !upload_body_identity.Same(FileIdentity::Of(full))) {
        DropStoredSignature("changed while it was sent");
      }
      if (CheckLocalModification(request, reply) < 0) {
        WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadLocal: Failed to CheckLocalModification.\n");
      }
      notify_event_type_ = NOTIFY_CLIENT_MODIFY;
    }
    upload_body_identity = FileIdentity();
    transfer_.ClearPObject(reply);
    transfer_.ClearPObject(request);
    return result;
  }

  const uint64_t code = reply["error"]["code"].asUInt32();
  const bool sent_delta = static_cast<const PObject&>(request)["file"]["is_delta"].asBool();
  transfer_.ClearCache();
  // The request's delta file, if any, serves no later attempt.
  transfer_.ClearPObject(reply);
  transfer_.ClearPObject(request);
  upload_body_identity = FileIdentity();
  const int code_class = SProtoErrClass(code);
  if (code == SPROTO_ERR_UPLOAD_NOBASE) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadFile: file is removed during transfer, try it again.\n");
    // Kept, the row would name the removed base again at every attempt.
    if (Rows().RemoveDatabaseInfo() != 0) return RecordNotWritten();
    return ERR_INT;
  }
  if (code == SPROTO_ERR_UPLOAD_BASE_CHANGED) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadFile: '%s' is changed on the server side, wait \n", full_text);
    return ERR_OK;
  }
  if (code == SPROTO_ERR_CONFLICT_MAC_ATTR) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadFile: wait until '%s' is synced with server ... \n", full_text);
    return ERR_OK;
  }
  if (code_class == SProtoErrClass(SPROTO_ERR_CONFLICT)) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadFile: Pathname '%s' conflict.\n", full_text);
    // A new object of a mounted volume whose name the server holds: the
    // server's object is one of a volume given up here, which no pull
    // brings down again. Its version is held for the volume in place.
    if (record.syncID == 0 && gate.stands == mount_points::Stands::kPresent &&
        gate.present == FileEventDB::Side::kVolume && HoldServerVersionInPlace(gate, record) < 0) {
      return ERR_SYS;
    }
    const ustring& computer = context_.connection.getConnectionInfo().computer_name;
    env_.hooks.OnBeforeConflictRename();
    switch (MoveAside(context_.current_event.m_sess_id, full, looked_at, computer, "Conflict")) {
      case Aside::kMoved:
        // The path's records (and those below a folder) describe what left
        // it: kept, a later look at the path would take it for the user's
        // delete and send a remove. The object goes up under its new name as
        // new; the server's version comes down as new. Records of the other
        // kind are not the moved object's: they are those of the server's
        // folder (or file) that refused the remove above, and stay for the
        // rescan issued there.
        if (!OtherKindThanRecord(info, record) && Rows().RemoveDatabaseInfo() != 0) {
          WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadFile: Failed to remove database record for '%llu:%s'\n",
                     static_cast<unsigned long long>(GetViewId()), path.c_str_utf8());
          return RecordNotWritten();
        }
        return ERR_INT;
      case Aside::kOtherObject:
        // Not the object sent: the server's version put there by a
        // download, or a new change of the user's. Each has its own event,
        // and the server's change comes as a server event: the event ends.
        WORKER_LOG(L_INFO, "[INFO] worker(%d): UploadFile: '%s' is no longer the object sent, nothing renamed\n",
                   full_text);
        return ERR_OK;
      case Aside::kFailed:
        break;
    }
    return ERR_SYS;
  }
  if (code == SPROTO_ERR_INTERNAL) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadFile: Bad response: %s\n",
               GetErrorString(transfer_.ProtoResp2ErrorCode(SPROTO_ERR_INTERNAL)));
    if (Rows().RemoveDatabaseInfo() != 0) return RecordNotWritten();  // as above
    return ERR_INT;
  }
  if (code == SPROTO_ERR_UPLOAD && sent_delta) {
    // The server could not apply the delta to its version: the stored
    // signature is not of that version (a kill between the record's write
    // and the signature's move leaves such a pair). Retried with the same
    // signature, the delta would be refused for ever. The error is then
    // handled as any other.
    DropStoredSignature("had a delta refused");
  }
  if (code_class == SProtoErrClass(SPROTO_ERR_RESUME)) return ERR_INT;
  const ErrorCode mapped = transfer_.ProtoResp2ErrorCode(static_cast<uint32_t>(code));
  WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadFile: Bad response: %s\n", GetErrorString(mapped));
  return mapped;
}
