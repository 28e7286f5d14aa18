// Recording in the session's event database and the held-back events:
// every row the worker writes for the event in hand.
#include "worker/records.h"

#include <vector>

#include "filter/filter_db.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "worker/kept_mounts.h"
#include "worker/record_vouch.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// Whether a request or reply part describes a new value: present and not
// marked "refer" (a missing part and "refer" both keep the old value).
bool Describes(const PObject& msg, const char* part) {
  return msg.hasMember(part) && !msg[part]["refer"].asBool();
}

// The attribute parts of `q` over the old record `d`, into `r`.
void TakeAttributes(const PObject& q, const DBFileInfo& d, DBFileInfo& r) {
  r.macHash = Describes(q, "mac_attribute") ? q["mac_attribute"]["hash"].asString() : d.macHash;
  r.execBit = Describes(q, "exec_bit") ? q["exec_bit"]["exec_bit"].asUInt32() : d.execBit;
  if (Describes(q, "unix_perm")) {
    const PObject& p = q["unix_perm"];
    r.unixUid = p["uid"].asUInt32();
    r.unixGid = p["gid"].asUInt32();
    r.unixMode = p["mode"].asUInt32();
    r.unixHash = p["local_hash"].asString();
  } else {
    r.unixUid = d.unixUid;
    r.unixGid = d.unixGid;
    r.unixMode = d.unixMode;
    r.unixHash = d.unixHash;
  }
  if (Describes(q, "zarqelon_acl")) {
    r.aclAttribute = q["zarqelon_acl"]["acl"].asString();
    r.aclHash = q["zarqelon_acl"]["local_hash"].asString();
  } else {
    r.aclAttribute = d.aclAttribute;
    r.aclHash = d.aclHash;
  }
  if (Describes(q, "share_priv")) {
    const PObject& p = q["share_priv"];
    r.sharePrivDisabled = p["disabled"].asBool() ? 1 : 0;
    r.sharePrivDenyList = p["deny_list"].asString();
    r.sharePrivRoList = p["ro_list"].asString();
    r.sharePrivRwList = p["rw_list"].asString();
    r.sharePrivHash = p["local_hash"].asString();
  } else {
    r.sharePrivDisabled = d.sharePrivDisabled;
    r.sharePrivDenyList = d.sharePrivDenyList;
    r.sharePrivRoList = d.sharePrivRoList;
    r.sharePrivRwList = d.sharePrivRwList;
    r.sharePrivHash = d.sharePrivHash;
  }
}

// The fields every commit takes from the reply; folders keep size 0 and an
// empty hash.
DBFileInfo NewRecord(const PObject& r, const ustring& path) {
  DBFileInfo rec;
  rec.isExist = 1;
  rec.syncID = r["sync_id"].asUInt64();
  rec.maxSyncID = r["max_id"].asUInt64();
  rec.fileType = r["is_dir"].asBool() ? 1 : 0;
  rec.path = path;
  return rec;
}

// The mark of a row `rec` that keeps the old record `d`'s content: `d`'s
// while the time stays, else none (the signature's time stands in).
RecordTaken KeptMark(const DBFileInfo& d, const DBFileInfo& rec) {
  return rec.fileModTime == d.fileModTime && rec.fileSize == d.fileSize ? d.taken : RecordTaken();
}

}  // namespace

int Records::UpdateDatabaseInfo(const DBFileInfo& record) {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): UpdateDatabaseInfo: missing databasehandle\n");
    return -1;
  }
  // Below a kept mount point: whose object it is, the volume's or the bare
  // folder's, so that the other's going and coming removes nothing. The
  // side is that of the object the operation read, not the mount state
  // now: a volume that came back since does not take a bare-folder
  // object's record. A failure leaves the record unmarked, the volume's:
  // kept, never removed.
  mount_points::Standing read;
  bool judged = true;
  if (place_.gate_at_read != nullptr && place_.gate_at_read->has_value()) {
    read = **place_.gate_at_read;
  } else {
    judged = mount_points::Ask(*db, place_.session_folder, record.path, read) == 0;
  }
  // The folders above it up to the mount point that have no record yet:
  // the write makes them, and they hold the object read, so they are on its
  // side too (a file of a new bare folder recorded before the folder).
  std::vector<ustring> made;
  if (judged && (read.stands == mount_points::Stands::kPresent || read.stands == mount_points::Stands::kHidden)) {
    for (ustring up = mount_points::SessionParent(record.path);
         up != read.mount_point && up != "/" && mount_points::AtOrBelow(up, read.mount_point);
         up = mount_points::SessionParent(up)) {
      DBFileInfo info;
      if (db->getEventInfo(up, info) == 0) made.push_back(up);
    }
  }
  const int rc = db->setEventInfo(record);
  if (rc != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): UpdateDatabaseInfo: failed to update database, error code %d\n", rc);
    return -1;
  }
  // A record made on a mounted sub-folder: that folder is kept as a mount
  // point, so that its going away is never taken for the user's delete.
  kept_mounts::Note(*db, place_.session_folder, record.path, record.fileType != 0, place_.abort_flag);
  if (!judged) return 0;
  (void)mount_points::MarkSide(*db, record.path, read);
  for (const ustring& up : made) (void)mount_points::MarkSide(*db, up, read);
  return 0;
}

int Records::KeepTaken(const std::vector<FileEventDB::Confirmed>& marks) {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): KeepTaken: missing databasehandle\n");
    return -1;
  }
  if (db->keepTaken(marks) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): KeepTaken: the marks of %zu records were not kept\n", marks.size());
    return -1;
  }
  return 0;
}

int Records::RemoveDatabaseInfo() {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDatabaseInfo: missing databasehandle\n");
    return -1;
  }
  place_.record.Clear();
  const int rc = db->rmEventInfo(place_.event.m_path);
  if (rc != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDatabaseInfo: failed to update database, error code %d\n", rc);
    return -1;
  }
  return DropHeldBack(Writer::kRemove);
}

int Records::RemoveDatabaseInfoRemoved(uint64_t remove_sync_id) {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDatabaseInfo: missing databasehandle\n");
    return -1;
  }
  place_.record.Clear();
  const int rc = db->rmEventInfoRemoved(place_.event.m_path, remove_sync_id);
  if (rc != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDatabaseInfo: failed to update database, error code %d\n", rc);
    return -1;
  }
  return DropHeldBack(Writer::kRemove);
}

void Records::TakeModTime(const PObject& q, const DBFileInfo& d, DBFileInfo& rec) const {
  if (q.hasMember("mtime")) {
    rec.fileModTime = q["mtime"]["refer"].asBool() ? d.fileModTime : q["mtime"]["mtime"].asUInt32();
    return;
  }
  FILE_INFO info;
  // A file gone meanwhile has no time to give (FSStat then reports 0). Read
  // as the worker reads the local file: exact case, even seconds on MS-DOS.
  if (FSStat(place_.full_path, info, true) == 0 && info.isExist) {
    if (place_.msdos) info.mtime &= ~1u;
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): commit local modify time %u\n", info.mtime);
    rec.fileModTime = info.mtime;
  } else {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): stat(%s) failure, missing modify time\n",
               place_.full_path.c_str_utf8());
    rec.fileModTime = d.fileModTime;
  }
}

DBFileInfo Records::EventRecord(const Event& ev) {
  DBFileInfo rec;
  rec.isExist = 1;
  rec.syncID = ev.m_sync_id;
  rec.maxSyncID = ev.m_max_id;
  rec.fileType = ev.isDir() ? 1 : 0;
  rec.path = ev.m_path;
  rec.fileSize = ev.m_data_size;
  rec.fileCheckSum = ev.m_data_hash;
  rec.execBit = ev.m_exec_bit;
  return rec;
}

int Records::CommitDatabaseUpload(const PObject& q, const PObject& r, const DBFileInfo& d, const ustring& sign_file,
                                  const RecordTaken& taken) {
  DBFileInfo rec = NewRecord(r, place_.event.m_path);
  // Content the server merely referred to, without naming a stored object,
  // is the old content.
  const bool kept = r["file"]["refer"].asBool() && r["file"]["file_id"].asUInt64() == 0;
  if (rec.fileType == 0) {
    const bool take_request = q.hasMember("file") && !kept;
    rec.fileSize = take_request ? q["file"]["size"].asUInt64() : d.fileSize;
    rec.fileCheckSum = take_request ? q["file"]["hash"].asString() : d.fileCheckSum;
  }
  TakeModTime(q, d, rec);
  TakeAttributes(q, d, rec);
  rec.signaturePath = sign_file.empty() ? d.signaturePath : sign_file;
  if (rec.fileType == 0) rec.taken = q.hasMember("file") && !kept ? taken : KeptMark(d, rec);
  return CommitRecord(rec);
}

int Records::CommitDatabaseDownload(const PObject& r, const DBFileInfo& d, const ustring& sign_file,
                                    const PlacedSpan& placement) {
  DBFileInfo rec = NewRecord(r, place_.event.m_path);
  if (rec.fileType == 0) {
    const bool take_reply = Describes(r, "file");
    rec.fileSize = take_reply ? r["file"]["size"].asUInt64() : d.fileSize;
    rec.fileCheckSum = take_reply ? r["file"]["hash"].asString() : d.fileCheckSum;
  }
  TakeModTime(r, d, rec);
  TakeAttributes(r, d, rec);
  rec.signaturePath = sign_file.empty() ? d.signaturePath : sign_file;
  if (rec.fileType == 0) {
    rec.taken = !Describes(r, "file")  ? KeptMark(d, rec)
                : placement.after != 0 ? record_vouch::Placed(placement.before, placement.after, rec.fileModTime,
                                                              place_.times)
                                       : RecordTaken();
  }
  if (worker_log::On(Logger::L_DEBUG)) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): commit upload response '%s'\n", r.toString().c_str_utf8());
  }
  return CommitRecord(rec);
}

int Records::CommitServerEvent(const Event& ev, const FILE_INFO& /*local_info: not read*/, const DBFileInfo& d) {
  DBFileInfo rec = EventRecord(ev);
  rec.signaturePath = d.signaturePath;
  rec.fileModTime = d.fileModTime;
  rec.taken = d.taken;
  return CommitRecord(rec, Writer::kServerEvent);
}

int Records::CommitRecord(const DBFileInfo& rec) { return CommitRecord(rec, Writer::kCommit); }

int Records::CommitRecord(const DBFileInfo& rec, Writer who) {
  if (UpdateDatabaseInfo(rec) != 0) {
    const Event& ev = place_.event;
    if (who == Writer::kServerEvent) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): CommitServerEvent: Failed to update local event database (#%llu, %s).\n",
                 static_cast<ull>(ev.m_sess_id), ev.m_path.c_str_utf8());
    } else {
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): CommitDatabase: Failed to update local event database. Error code = %d\n", -1);
    }
    return -1;
  }
  return DropHeldBack(who);
}

int Records::DropHeldBack(Writer who) {
  const Event& ev = place_.event;
  if (filters_.rmLocalFilteredEventByPath(ev.m_sess_id, ev.m_path) >= 0) return 0;
  const ull sess = static_cast<ull>(ev.m_sess_id);
  const char* path = ev.m_path.c_str_utf8();
  switch (who) {
    case Writer::kCommit:
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): CommitDatabase: Failed to remvoe filter db record for session '%llu', path "
                 "'%s' .\n",
                 sess, path);
      break;
    case Writer::kServerEvent:
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): CommitServerEvent: Failed to remvoe filter db record for session '%llu', "
                 "path '%s' .\n",
                 sess, path);
      break;
    case Writer::kRemove:
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): RemoveDatabaseInfo : failed to rmLocalFilteredEventByPath for session "
                 "'%llu', path '%s' .\n",
                 sess, path);
      break;
    case Writer::kRecycleFile:
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): RenameRemoveFile : failed to rmLocalFilteredEventByPath for session '%llu', path "
                 "'%s' .\n",
                 sess, path);
      break;
    case Writer::kRecycleDirectory:
      WORKER_LOG(L_ERR,
                 "[ERROR] worker(%d): RenameRemoveDirectory : failed to rmLocalFilteredEventByPath for session '%llu', "
                 "path '%s' .\n",
                 sess, path);
      break;
  }
  return -1;
}

int Records::RecycleFileRows(const ustring& name) { return RecycleRows(name, Writer::kRecycleFile); }

int Records::RecycleDirectoryRows(const ustring& name) { return RecycleRows(name, Writer::kRecycleDirectory); }

int Records::RecycleRows(const ustring& name, Writer who) {
  const bool file = who == Writer::kRecycleFile;
  FileEventDB* db = place_.event_db;
  if (db == nullptr) {
    if (file) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveFile: missing databasehandle\n");
    } else {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveDirectory: missing databasehandle\n");
    }
    return -1;
  }
  const ustring& path = place_.event.m_path;
  if (file && db->dumpFileToRecycleBin(name, path) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveFile: failed to dumpFileToRecycleBin '%s'.\n",
               place_.full_path.c_str_utf8());
    return -1;
  }
  if (!file && db->dumpDirToRecycleBin(name, path) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveDirectory: failed to dumpDirToRecycleBin '%s'.\n",
               place_.full_path.c_str_utf8());
    return -1;
  }
  place_.record.Clear();
  return DropHeldBack(who);
}

int Records::AddRecycledFile(const ustring& name, uint64_t file_size, const ustring& file_hash,
                             const ustring& mac_hash) {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): moveFileToRecycleBin: missing databasehandle\n");
    return -1;
  }
  if (db->addFileToRecycleBin(name, file_size, file_hash, mac_hash) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): moveFileToRecycleBin: failed to addFileToRecycleBin '%s'.\n",
               name.c_str_utf8());
    return -1;
  }
  return 0;
}

void Records::RemoveRecycleRow(const ustring& name) {
  FileEventDB* db = place_.event_db;
  if (db == nullptr || db->rmRecycleByPath(name) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Failed to rmRecycleByPath for '%s'\n", name.c_str_utf8());
  }
}
