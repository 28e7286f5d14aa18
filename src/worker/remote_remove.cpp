// The "remove" request for the recorded object of the event's path.
#include "worker/remote_remove.h"

#include <algorithm>

#include "protocol/proto_common.h"
#include "session/event_manager.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

}  // namespace

bool OtherKindThanRecord(const FILE_INFO& info, const DBFileInfo& record) {
  if (!info.isExist || record.syncID == 0) return false;
  const bool recorded_folder = record.fileType != 0;
  return (info.type == FT_DIR && !recorded_folder) || (info.type == FT_FILE && recorded_folder);
}

RemoteRemove::RemoteRemove(const OperationEnv& env) : Operation(env) {}

uint64_t RemoteRemove::KnownBelow(const DBFileInfo& record) const {
  if (record.fileType == 0) return record.maxSyncID;
  // A folder's maxSyncID rises with this daemon's own uploads below it,
  // whose versions may lie above other clients' changes not pulled yet:
  // sent as is, it would hand those changes to the removal. What the
  // daemon has met is bounded by the stored sync id, which passes a pull's
  // changes only once they are all carried out; the server knows its own
  // records of this session's changes. Unreadable, nothing is claimed.
  uint64_t stored = 0;
  const auto& db = context_.root_entry.event_db;
  if (!db || db->getSyncId(stored) != 0) return 0;
  return std::min(record.maxSyncID, stored);
}

ErrorCode RemoteRemove::Send(const DBFileInfo& record, Outcome& outcome) {
  const char* full = GetFullPath().c_str_utf8();
  const Event& ev = context_.current_event;
  // A remove takes on the server whatever folder stands at the path and
  // whatever below it the server has handed this daemon in a pull, even
  // when the record is of a file (another client may have put a folder in
  // its place): it goes only when none of that waits here, and no pull of
  // the session is sent until its answer is recorded.
  const bool folder = record.fileType != 0;
  EventManager::FolderRemoveTerms terms;
  terms.pull_wait = env_.folder_remove_pull_wait;
  terms.folder = folder;
  const auto& db = context_.root_entry.event_db;
  // Unreadable, the note counts as there: the remove waits for a pull.
  if (!db || db->hasPulled(terms.has_pulled) != 0) terms.has_pulled = true;
  switch (env_.events.BeginFolderRemove(ev.m_sess_id, ev.m_path, terms)) {
    case EventManager::FolderRemoveTurn::kGo:
      break;
    case EventManager::FolderRemoveTurn::kWaitLong:
      // Told once: the object stays until the server's changes at or below
      // it are asked for and carried out, which needs the server.
      ReportFileError(ERR_TIMEOUT, folder ? kFolderRemoveWaitsForTheServer : kFileRemoveWaitsForTheServer);
      [[fallthrough]];
    case EventManager::FolderRemoveTurn::kWait:
      if (folder) {
        WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: '%s' waits for the server changes pulled below it\n",
                   full);
      } else {
        WORKER_LOG(L_INFO,
                   "[INFO] worker(%d): RemoveRemote: file '%s' waits for the server changes pulled at or below it\n",
                   full);
      }
      outcome = Outcome::kWaits;
      return ERR_OK;
    case EventManager::FolderRemoveTurn::kSuperseded:
      WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: a newer event of '%s' decides, nothing sent\n", full);
      outcome = Outcome::kSuperseded;
      return ERR_OK;
  }
  struct EndTurn {
    EventManager& events;
    uint64_t sess_id;
    ~EndTurn() { events.EndFolderRemove(sess_id); }
  } end_turn{env_.events, ev.m_sess_id};
  PObject request;
  PObject reply;
  transfer_.InitSessionRequest(request, "remove");
  request["sync_id"] = static_cast<ull>(record.syncID);
  request["max_id"] = static_cast<ull>(KnownBelow(record));
  request["path"] = GetRemoteWatch() == "/" ? ev.m_path : GetRemoteWatch() + ev.m_path;
  InitRequest(request, "remove");
  const ErrorCode r = transfer_.ProtoRemove(request, reply);
  const PObject& got = reply;
  const bool refused = got.hasMember("error");
  const uint32_t code = got["error"]["code"].asUInt32();
  // The version the server gave the removal, when its reply names one.
  const uint64_t removed_at = refused ? 0 : got["sync_id"].asUInt64();
  transfer_.ClearPObject(reply);  // a body the server sent along serves nothing
  if (r != ERR_OK) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): RemoveRemote: failed to remove object (%s). %s.\n", GetId(),
               full, GetErrorString(r));
    return r;
  }
  if (refused) {
    const ErrorCode e = transfer_.ProtoResp2ErrorCode(code);
    if (code == SPROTO_ERR_REMOVE_NOFILE) {
      WORKER_LOG(L_INFO,
                 "[INFO] worker(%d): RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry "
                 "anyway.\n",
                 full);
    } else if (code == SPROTO_ERR_REMOVE_MODIFIED) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: Object '%s' on the server is modified, abort anyway\n",
                 full);
      if (record.fileType == 1) {
        outcome = Outcome::kFolderKept;
        return ERR_OK;
      }
    } else {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveRemote: Failed to remove '%s'. %s\n", full, GetErrorString(e));
      return e;
    }
  }
  // Kept as removed until the pull passes it: a change of the path no newer
  // than this, pulled before the removal and handed on after it, is stale.
  const int d = Rows().RemoveDatabaseInfoRemoved(removed_at);
  if (d != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveRemote: Failed to update local event database. Error code = %d\n", d);
    // Removed on the server, not here: the next attempt's remove finds it
    // gone there and writes the rows.
    return RecordNotWritten();
  }
  outcome = Outcome::kGone;
  return ERR_OK;
}
