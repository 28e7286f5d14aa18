// The expansion of a folder created or moved in locally: an upload event
// for every file and folder below it, in sorted order, one pass at a time.
#include <optional>
#include <utility>
#include <vector>

#include "filter/force_hash_check_list_cpp.h"
#include "foundation/file_op.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/volume_times.h"
#include "worker/folder_scan.h"
#include "worker/record_vouch.h"
#include "worker/walk.h"
#include "worker/worker_log.h"

ErrorCode FolderScan::Expand() {
  const ustring& full = GetFullPath();
  const ustring path = GetPath();
  WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): expanding directory '%s'\n", GetId(), full.c_str_utf8());
  ExpandHandler handler;
  handler.reg = context_.root_entry;
  handler.generator = &env_.generator;
  // The session folder's length: for "/" the full path is the session
  // folder itself, and cutting the event path's length would leave its
  // last byte in front of every pushed path.
  handler.root_len = context_.root_entry.local_path.length();
  // The mount state is read once for the pass (the mount table, the other
  // mounts), not once per file.
  std::optional<std::vector<mount_points::Kept>> kept;
  handler.as_recorded = [this, &kept](const ustring& file, const ustring& rel) { return AsRecorded(file, rel, kept); };
  // A continuation carries in m_opt the path its earlier pass stopped at.
  RescanBatch pass;
  pass.after = context_.current_event.m_opt;
  pass.room = env_.rescan_batch;
  handler.pass = &pass;
  if (!pass.after.empty()) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): expansion of '%s' resumes after '%s'\n", GetId(),
               path.c_str_utf8(), pass.after.c_str_utf8());
  }
  if (Walk(full, handler, kWalkSorted, &abort_flag_) < 0) {
    WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): interrupted while expanding '%s'\n", full.c_str_utf8());
    return ERR_INT;
  }
  if (pass.Filled()) QueueRest("expansion", path, pass);
  return ERR_OK;
}

bool FolderScan::AsRecorded(const ustring& full, const ustring& path,
                            std::optional<std::vector<mount_points::Kept>>& kept) {
  // A name the upload would rename first, or one whose content must be
  // hashed every time, goes the upload's way as before.
  const size_t slash = path.find_last_of('/');
  const ustring base = slash == ustring::npos ? path : path.substr(slash + 1);
  if (base.empty() || NameToRename(base)) return false;
  const ForceHashCheckListCpp* force = GetForceHashCheckList();
  if (force != nullptr && force->Test(base) != 0) return false;
  FileEventDB* db = GetEventDatabase();
  DBFileInfo record;
  if (db == nullptr || db->getEventInfo(path, record) != 1 || record.syncID == 0 || record.fileType != 0) {
    return false;
  }
  // A record whose object waits on the other side of a kept mount point
  // vouches for nothing here: the upload's gate meets the object.
  if (!kept.has_value()) {
    std::vector<mount_points::Kept> now;
    if (mount_points::KeptNow(*db, context_.root_entry.local_path, now) != 0) return false;  // logged; asked again
    kept = std::move(now);
  }
  mount_points::Standing gate;
  if (mount_points::Ask(*db, *kept, path, gate) != 0 || gate.stands == mount_points::Stands::kHidden) return false;
  FILE_INFO info;
  if (FSStat(full, info, true) < 0 || !info.isExist || info.type != FT_FILE) return false;
  if (context_.root_entry.isMSDOS) info.mtime &= ~1u;
  // The upload's weak check: same size and time, vouching for the content
  // (else the upload's check reads it), and the record's signature in
  // place (without it the file is read and sent again).
  return info.size == record.fileSize && info.mtime == record.fileModTime &&
         record_vouch::Vouches(record.taken, record.fileModTime,
                               volume_times::Under(gate, context_.root_entry.local_path, context_.root_entry.times),
                               record_vouch::SignatureAt(record.signaturePath)) &&
         IsFileExist(record.signaturePath, true);
}
