// Download of a server change: the cheap ways first (echo, fast merge,
// merge, local copy), then the resumable exchange.
#include "worker/download.h"

#include <cerrno>
#include <ctime>

#include "filter/filter_db.h"
#include "protocol/proto_common.h"
#include "session/event_generator.h"
#include "session/file_event_db.h"
#include "session/file_list.h"
#include "session/string_buffer.h"
#include "transport/error_code.h"
#include "worker/away_hold.h"
#include "worker/interruption.h"
#include "worker/removal.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// Whether a success reply for a file carries what the download needs: a
// body or "refer", and neither "refer" nor a delta without a base.
bool FileReplyUsable(const PObject& reply, uint64_t request_sync_id) {
  if (reply["is_dir"].asBool()) return true;
  const PObject& file = reply["file"];
  const bool refer = file["refer"].asBool();
  const bool body = !file["data"].asBinary().path.empty();
  if (!refer && !body) return false;
  if (request_sync_id == 0 && (refer || file["is_delta"].asBool())) return false;
  return true;
}

}  // namespace

Download::Download(const OperationEnv& env, Removal& removal) : Operation(env), removal_(removal) {}

ErrorCode Download::WaitForRoom() {
  WORKER_LOG(L_ERR, "[ERROR] worker(%d): get disk full\n");
  // What was received is gone with the reply; a partial body kept for a
  // resume would only hold the room the change needs.
  transfer_.ClearCache();
  return KeepPending(ERR_LOCAL_DISKFULL, NotPlacedReason(ENOSPC));
}

int Download::RecordsBelow(const ustring& path) {
  FileEventDB* db = GetEventDatabase();
  StringBuffer buffer;
  FileList listed(buffer);
  if (db == nullptr || db->getFileListWithoutRecursive(&listed, path) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: cannot list the records in '%s'\n", path.c_str_utf8());
    return -1;
  }
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (!it->path.empty() && it->path != "/") return 1;
  }
  return 0;
}

ErrorCode Download::DownloadRemote() {
  DBFileInfo record;
  FILE_INFO local;
  TempFile sign(GetSignDirectory());
  PObject request;
  PObject reply;
  const char* full = GetFullPath().c_str_utf8();

  // Whatever the ending, no MD4 of this file outlives its download.
  struct ForgetBasis {
    BasisMd4& basis;
    ~ForgetBasis() { basis.Reset(); }
  } forget_basis{basis_md4_};
  basis_md4_.Reset();

  const FilterVerdict verdict = Tests().TestDownloadRemoteFilter();
  if (!verdict.CarriesOut()) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): DownloadRemote: File '%s' cannot pass filter testing '%d'.\n", full,
               verdict.LogNumber());
    return verdict.Result();  // ERR_OK: finished without action
  }
  Event& ev = context_.current_event;
  // Queued before this daemon's removal of the path (or of a folder above
  // it) was accepted, and no newer: the removal stands, nothing comes down.
  if (IsOlderThanOwnRemoval(context_.root_entry, ev)) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: '%s' was removed here since, nothing to download\n", full);
    return ERR_OK;
  }
  // What the path's record describes now, taken before the local object is
  // looked at: the record written takes the side it was on.
  mount_points::Standing gate;
  if (AskGate(gate) != 0) return ERR_SYS;
  // A pulled change for a side of a kept mount point that is not there
  // now waits for it (away_hold.h): one for the volume while it is away,
  // one of the bare folder's record while the volume covers it. Before the
  // lock test: a bare folder that refuses writes would keep it pending in
  // the queue, and the session's pull with it. An echo (no newer than the
  // record) brings nothing down and goes its usual way (the remove or
  // upload it may queue asks the gate in turn). A forced download comes
  // from the records, not from the server's changes: it goes its usual
  // way, but for a hidden record, whose object is not the one at its name
  // now (it would put the record's version over that one).
  if (FileEventDB* db = GetEventDatabase(); db != nullptr) {
    if (ev.m_sync_id != MAX_SYNC_ID && ev.m_sync_id > context_.database_record.syncID) {
      const away_hold::Wait wait =
          mount_points::WaitsFor(gate, /*remove=*/false, /*recorded=*/context_.database_record.syncID != 0);
      if (!wait.mount_point.empty()) {
        if (away_hold::Hold(*db, ev, wait) != 0) return ERR_SYS;
        env_.report.held = true;
        if (wait.side == FileEventDB::Side::kBare) ReportFileError(ERR_NOENT, away_hold::kWaitsForTheBareFolder);
        return ERR_OK;
      }
    } else if (ev.m_sync_id == MAX_SYNC_ID && gate.stands == mount_points::Stands::kHidden) {
      WORKER_LOG(L_INFO,
                 "[INFO] worker(%d): DownloadRemote: the record of '%s' waits for the %s of '%s', nothing decided\n",
                 full, gate.away ? "volume" : "bare folder", gate.mount_point.c_str_utf8());
      return ERR_OK;
    }
  }
  if (isFileLocked(GetFullPath(), GENERIC_READ | GENERIC_WRITE | DELETE)) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
               full);
    // Nothing changes by trying again at once: the change waits, with a
    // growing pause, until the file or its folder can be written.
    return KeepPending(ERR_LOCKED_FILE, "file locked or no permission");
  }
  env_.interruption.SetCurrentProcessEventInfo(context_.root_entry.conn_id, ev.m_sess_id, ev.m_path,
                                               WorkerInterruption::W_TYPE_DOWNLOAD);
  record = context_.database_record;
  if (record.syncID == 0 && ev.m_sync_id == MAX_SYNC_ID) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Force download '%s' but cannot find any record in event DB, skipping....\n",
               full);
    return ERR_OK;
  }
  if (GetFilesystemInfo(local) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: Failed to get local file info (%s)\n", full);
    return ERR_SYS;
  }
  if (ev.m_sync_id != MAX_SYNC_ID && !local.isExist && record.syncID != 0 && ev.m_sync_id <= record.syncID) {
    // The server holds nothing newer than what was deleted here: the local
    // delete stands and goes up as a remove. A forced download is asked
    // for on purpose and keeps its way.
    WORKER_LOG(L_INFO,
               "[INFO] worker(%d): DownloadRemote: '%s' is gone locally and no newer than its record (server echo), "
               "its remove goes up\n",
               full);
    env_.report.remove_when_done = true;
    env_.report.remove_is_dir = record.fileType != 0;
    return ERR_OK;
  }
  if (ev.m_sync_id != MAX_SYNC_ID && ev.isDir() && !local.isExist && record.syncID != 0 && record.fileType != 0) {
    // A newer version of a recorded folder that is gone here while records
    // lie below it: the folder was removed or renamed away here (while the
    // daemon was stopped, or before its remove was met). Made again, it
    // would stand empty over those records, which every rescan then keeps
    // out as what an unmounted drive leaves behind: its objects would stay
    // on the server for good. The folder's own change brings no content;
    // the local remove goes up instead, and waits for the server changes
    // below it as any folder's remove.
    const int below = RecordsBelow(ev.m_path);
    if (below < 0) return ERR_SYS;
    if (below > 0) {
      WORKER_LOG(L_INFO,
                 "[INFO] worker(%d): DownloadRemote: the folder '%s' is gone locally with records below it, its "
                 "remove goes up\n",
                 full);
      env_.report.remove_when_done = true;
      env_.report.remove_is_dir = true;
      return ERR_OK;
    }
  }
  if (ev.m_sync_id == MAX_SYNC_ID) {
    const LocalCheck check = local.isExist ? Local().LocallyModified(local, record, "") : LocalCheck::kModified;
    if (check == LocalCheck::kUnknown) return GiveBackUndecided();
    if (check == LocalCheck::kAsRecorded) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): Force download event but NOT LocallyModified.\n");
      return ERR_OK;
    }
    ev.m_sync_id = record.syncID;
    ev.m_max_id = record.maxSyncID;
    WORKER_LOG(L_INFO, "[INFO] worker(%d): (%d) Convert MAX_SYNC_ID  to target_sync_id [%llu]\n", GetId(),
               static_cast<ull>(ev.m_sync_id));
    record.Clear();
  }
  if (record.syncID != 0 && record.fileType == 0 && !IsFileExist(record.signaturePath, true)) {
    WORKER_LOG(L_NOTICE, "[NOTE] worker(%d): DownloadRemote: missing signature while downloading '%s'.\n", full);
  }
  if (!local.isExist) {
    record.Clear();
    // The row of a file gone goes first (as recycled, when an earlier
    // attempt moved it into the recycle folder and its rows were refused):
    // left, it would describe a file that is not there should this
    // download end without a record.
    if (ev.isFile()) {
      const Removal::Recycled gone = removal_.RecordGone();
      if (gone == Removal::Recycled::kNotRecorded) return RecordNotWritten();
      if (gone == Removal::Recycled::kRecycled) {
        env_.registry.InitRecycleTime(context_.root_entry, static_cast<uint32_t>(time(nullptr)));
      }
    }
  }
  if (!(ev.m_sync_id > record.syncID)) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: File '%s' is already up-to-date (server echo).\n", full);
    // The echo of an upload can be queued before the upload is recorded; a
    // local edit queued meanwhile merged into it and has no event of its
    // own left. It goes up once this one is done.
    const LocalCheck check = ev.isFile() && local.type == FT_FILE ? Local().LocallyModified(local, record, "")
                                                                   : LocalCheck::kAsRecorded;
    if (check == LocalCheck::kUnknown) return GiveBackUndecided();
    if (check == LocalCheck::kModified) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: '%s' differs from its record, upload queued\n", full);
      env_.report.upload_when_done = true;
    }
    return ERR_OK;
  }
  const FakeEvent fake = IsDownloadRemoteFakeEvent(ev, local, record);
  if (fake == FakeEvent::kUndecided) return GiveBackUndecided();
  if (fake == FakeEvent::kYes) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: fast event merge for '%s'.\n", full);
    return Rows().CommitServerEvent(ev, local, record) < 0 ? RecordNotWritten() : ERR_OK;
  }
  const int merged = MergeEvent();
  if (merged == 0) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: '%s' is merged successfully\n", ev.m_path.c_str_utf8());
    notify_event_type_ = NOTIFY_SERVER_MODIFY;
    return ERR_OK;
  }
  if (merged == -2) return ERR_SYS;  // in place, its record refused: kept pending
  if (ev.isFile()) {
    const LocalCopy copy = PrepareFileFromLocal();
    if (copy == LocalCopy::kPlaced) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: PreparFileFromLocal successfully.\n");
      notify_event_type_ = NOTIFY_SERVER_MODIFY;
      return ERR_OK;
    }
    // A copy at hand that the folder refuses: no body would fare better.
    if (copy == LocalCopy::kNotPlaced) return ERR_SYS;
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: Cannot PreparFileFromLocal, download from server directly.\n");

  if (transfer_.cached_request.isEmpty()) {
    transfer_.InitSessionRequest(request, "resume_download");
    // After repeated bad bodies on an unchanged local copy the request
    // names no basis, so the server sends the content whole.
    const bool whole = WholeBodyAsked();
    if (whole) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): DownloadRemote: asking for '%s' whole.\n", GetId(), full);
    }
    request["sync_id"] = whole ? 0ull : static_cast<ull>(record.syncID);
    request["max_id"] = whole ? 0ull : static_cast<ull>(record.maxSyncID);
    request["target_sync_id"] = static_cast<ull>(ev.m_sync_id);
    request["path"] = GetRemoteWatch() == "/" ? ev.m_path : GetRemoteWatch() + ev.m_path;
    request["file"]["offset"] = 0ull;
    request["mtime"]["offset"] = 0ull;
    request["force_current_version"] = 0ull;
    InitRequest(request, "resume_download");
    transfer_.cached_request = request;
  } else {
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): cached_request %s\n", GetId(),
                 transfer_.cached_request.toString().c_str_utf8());
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): cached_response %s\n", GetId(),
                 transfer_.cached_response.toString().c_str_utf8());
    }
    request = transfer_.cached_request;
    const PObject& cached = transfer_.cached_response;
    const PObject::binary_type& partial = cached["file"]["data"].asBinary();
    if (!partial.path.empty()) {
      request["file"]["offset"] = static_cast<ull>(partial.length);
      reply["file"]["data"] = cached["file"]["data"];
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): continue download file to %s, offset %llu\n", GetId(),
                 partial.path.c_str_utf8(), static_cast<ull>(partial.length));
    }
  }

  // The conflict test after the transfer reads a local file that its record
  // describes by size. Unless the merge check read it already, it is read
  // on a helper thread while the server answers.
  const DBFileInfo& recorded = context_.database_record;
  if (ev.isFile() && !basis_md4_.Held() && local.isExist && local.type == FT_FILE && recorded.syncID != 0 &&
      recorded.fileType == 0 && local.size == recorded.fileSize) {
    basis_md4_.Start(GetFullPath());
  }
  ErrorCode r = transfer_.ProtoDownload(true, request, reply);
  if (r != ERR_OK) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): failed to download '%s'. %s.\n", GetId(), full,
               GetErrorString(r));
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): partial response %s\n", GetId(),
                 reply.toString().c_str_utf8());
    }
    const PObject& got = reply;
    const PObject::binary_type& partial = got["file"]["data"].asBinary();
    if (!partial.path.empty()) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): partial file in response is stored (at '%s' with size %llu).\n",
                 GetId(), partial.path.c_str_utf8(), static_cast<ull>(partial.length));
      // The exchange may have dropped the cache (a local failure): then the
      // partial body has no future and goes with the reply.
      if (!transfer_.cached_request.isEmpty()) {
        transfer_.cached_response["file"]["data"] = got["file"]["data"];
        reply["file"].asMap().erase("data");
      }
    }
    // Whatever else arrived (a body under another key) serves no retry.
    transfer_.ClearPObject(reply);
    // The body met a full disk: the exchange dropped what had come, and no
    // retry fares better until room is made.
    if (r == ERR_LOCAL_DISKFULL) return WaitForRoom();
    return r;
  }

  env_.hooks.OnBodyReceived();
  const PObject& got = reply;
  if (got.hasMember("error")) {
    transfer_.ClearCache();
    const uint32_t code = got["error"]["code"].asUInt32();
    ErrorCode result;
    if (code == SPROTO_ERR_DOWNLOAD_NOFILE) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: Object %s is removed, fake event, abort anyway\n", full);
      result = removal_.RemoveLocal();
    } else if (SProtoErrClass(code) == SProtoErrClass(SPROTO_ERR_RESUME)) {
      result = ERR_INT;
    } else {
      result = transfer_.ProtoResp2ErrorCode(code);
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: Bad response: %s\n", GetErrorString(result));
    }
    transfer_.ClearPObject(reply);
    return result;
  }

  // The volume went or came while the body came down: the path may be the
  // other side's now. Nothing is placed; the event is judged again (and
  // held then).
  if (!GateStill(gate)) {
    transfer_.ClearCache();
    transfer_.ClearPObject(reply);
    return ERR_INT;
  }
  ErrorCode result = ERR_OK;
  bool commit = false;  // the object is in place: record it
  PlacedSpan placement;
  const uint64_t request_sync_id = static_cast<const PObject&>(request)["sync_id"].asUInt64();
  if (context_.root_entry.isMSDOS) AdjustMtimeForMSDOS(reply);
  if (got.hasMember("sync_id") && request_sync_id != 0 && got["sync_id"].asUInt64() == request_sync_id) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: %s is already up to date\n", full);
    notify_event_type_ = NOTIFY_SERVER_MODIFY;
  } else if (!got.hasMember("sync_id") || !FileReplyUsable(got, request_sync_id)) {
    // A reply that names no version, or whose content cannot stand on the
    // base the request named, is not something to record.
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): DownloadRemote: unusable reply for '%s'\n", GetId(), full);
    transfer_.ClearCache();
    result = ERR_SYS;
  } else if (!got["is_dir"].asBool()) {
    placement.before = time(nullptr);
    const FilePlaced placed = ProcessDownloadFile(reply, sign);
    placement.after = time(nullptr);
    switch (placed.kind) {
      case FilePlaced::Kind::kNameRefused:
        WORKER_LOG(L_CRIT, "[CRIT] worker(%d): ProcessDownloadFile : encounter MAX_PATH_ERR when renaming '%s'.\n",
                   full);
        // No retry can give the name another form: the event ends without a
        // record, and the user is told which file did not arrive and why.
        ReportFileError(ERR_INVAL, "name not accepted by the local file system");
        break;
      case FilePlaced::Kind::kFailed:
        result = placed.code == ERR_LOCAL_DISKFULL ? WaitForRoom() : placed.code;
        break;
      case FilePlaced::Kind::kPlaced:
        commit = true;
        break;
    }
  } else if (!ev.isDir() && record.syncID == 0) {
    // A file's change answered with a folder, where nothing was recorded:
    // the server made a folder of the name since, and that change comes on
    // its own, with what lies in the folder. A folder made from this reply
    // would be recorded as synchronised while empty here.
    WORKER_LOG(L_INFO, "[INFO] worker(%d): DownloadRemote: '%s' is a folder on the server now, nothing placed\n", full);
  } else {
    r = ProcessDownloadDirectory(reply);
    if (r != ERR_OK) {
      result = r;
    } else {
      commit = true;
    }
  }
  if (commit) {
    const int c = Rows().CommitDatabaseDownload(reply, record, sign.getPath(), placement);
    if (c >= 0) {
      notify_event_type_ = NOTIFY_SERVER_MODIFY;
    } else {
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): DownloadRemote: Failed to commit changes to '%s' into local database. Error "
                 "Code = %d\n",
                 ev.m_path.c_str_utf8(), c);
      // In place, not recorded: the next attempt finds the new content
      // there and records it (a fast merge) without another body.
      result = RecordNotWritten();
    }
  }
  transfer_.ClearPObject(reply);
  transfer_.ClearPObject(request);
  return result;
}
