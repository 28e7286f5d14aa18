/*
 * Records a server change that must wait for one side of a kept mount point, and clears such
 * records once a released server event is done. Both calls go through the event database, which
 * takes its own lock. A -1 from Hold tells the caller not to finish the event.
 */
#include "worker/away_hold.h"

#include "session/event.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "worker/worker_log.h"

namespace away_hold {

int Hold(FileEventDB& db, const Event& ev, const Wait& wait) {
  // The side waited for only chooses the log line and its level; the hold itself is the same for
  // both.
  const bool bare = wait.side == FileEventDB::Side::kBare;
  if (db.holdServerChange(ev, wait.mount_point, wait.side) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot hold the server change of '%s' for the mount point '%s'\n",
               ev.m_path.c_str_utf8(), wait.mount_point.c_str_utf8());
    return -1;
  }
  if (bare) {
    // One file's change at a time, unlike the volume's whole absence that
    // the look reports: said where it is read.
    WORKER_LOG(L_INFO,
               "[INFO] worker(%d): server change of '%s' (sync id %llu) held until '%s' is away again: it is the "
               "folder's beneath the volume mounted there\n",
               ev.m_path.c_str_utf8(), static_cast<unsigned long long>(ev.m_sync_id), wait.mount_point.c_str_utf8());
  } else {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): server change of '%s' (sync id %llu) held until '%s' is mounted again\n",
               ev.m_path.c_str_utf8(), static_cast<unsigned long long>(ev.m_sync_id), wait.mount_point.c_str_utf8());
  }
  return 0;
}

void Settled(FileEventDB& db, const Event& ev) {
  if (!ev.isServerEvent() || ev.m_sync_id == MAX_SYNC_ID) return;
  // A folder's removal also settles what was held beneath it, since those paths go with the
  // folder.
  const bool below = ev.isDir() && ev.m_type == Event::EV_REMOVE;
  if (db.forgetHeldServerChangesUpTo(ev.m_path, ev.m_sync_id, below) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot forget the held server changes settled by '%s' (sync id %llu)\n",
               ev.m_path.c_str_utf8(), static_cast<unsigned long long>(ev.m_sync_id));
  }
}

}  // namespace away_hold
