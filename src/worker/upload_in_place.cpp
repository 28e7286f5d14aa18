// The server's version at the name of a volume's object that goes aside
// under a conflict name where no pull brings it down again.
#include "session/file_event_db.h"
#include "worker/upload.h"
#include "worker/worker_log.h"

int Upload::HoldServerVersionInPlace(const mount_points::Standing& gate, const DBFileInfo& record) {
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) return 1;
  Event ev;
  ev.m_path = GetPath();
  ev.m_sess_id = context_.current_event.m_sess_id;
  ev.m_mode = Event::F_SERVER;
  ev.m_type = Event::EV_CREATE;
  if (record.syncID != 0) {
    // The record's version, which the server held when it was written (the
    // download takes the server's version now, whatever it is).
    ev.m_sync_id = record.syncID;
    ev.m_max_id = record.maxSyncID;
    ev.m_data_size = record.fileSize;
    ev.m_time = record.fileModTime;
    ev.m_data_hash = record.fileCheckSum;
  } else {
    // No record: the server's object at the name is one this client pulled
    // and let go (a volume given up), no newer than the last pull.
    uint64_t pulled = 0;
    if (db->getSyncId(pulled) != 0) return -1;
    if (pulled == 0) return 1;  // nothing pulled yet: the first pull brings it
    ev.m_sync_id = ev.m_max_id = pulled;
  }
  if (db->holdServerVersionInPlace(ev, gate.mount_point) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): UploadLocal: the server's version of '%s' cannot be held for the volume\n",
               GetFullPath().c_str_utf8());
    return -1;
  }
  WORKER_LOG(L_INFO,
             "[INFO] worker(%d): UploadLocal: '%s' goes aside; the server's version at its name comes down onto the "
             "volume of '%s'\n",
             GetFullPath().c_str_utf8(), gate.mount_point.c_str_utf8());
  return 0;
}
