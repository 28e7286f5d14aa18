#include "worker/away_hold.h"

#include <vector>

#include "session/event.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "worker/worker_log.h"

namespace away_hold {

ustring AwayFor(FileEventDB& db, const ustring& session_folder, const Event& ev, bool remove) {
  std::vector<mount_points::Kept> kept;
  if (mount_points::KeptNow(db, session_folder, kept) != 0) return ustring();
  return mount_points::AwayFor(kept, ev.m_path, remove);
}

int Hold(FileEventDB& db, const Event& ev, const ustring& mount_point) {
  if (db.holdServerChange(ev, mount_point) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot hold the server change of '%s' for the mount point '%s'\n",
               ev.m_path.c_str_utf8(), mount_point.c_str_utf8());
    return -1;
  }
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): server change of '%s' (sync id %llu) held until '%s' is mounted again\n",
             ev.m_path.c_str_utf8(), static_cast<unsigned long long>(ev.m_sync_id), mount_point.c_str_utf8());
  return 0;
}

void Settled(FileEventDB& db, const Event& ev) {
  if (!ev.isServerEvent() || ev.m_sync_id == MAX_SYNC_ID) return;
  const bool below = ev.isDir() && ev.m_type == Event::EV_REMOVE;
  if (db.forgetHeldServerChangesUpTo(ev.m_path, ev.m_sync_id, below) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot forget the held server changes settled by '%s' (sync id %llu)\n",
               ev.m_path.c_str_utf8(), static_cast<unsigned long long>(ev.m_sync_id));
  }
}

}  // namespace away_hold
