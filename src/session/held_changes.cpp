/*
 * Queues the server changes held for one kept mount point that wait for the side there now,
 * skipping rows queued before in this run. It then rebuilds the caller's set of queued row ids
 * from the rows the database still holds.
 */
#include "session/held_changes.h"

#include <vector>

#include "foundation/logger.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"

namespace {

constexpr char kComp[] = "event_mgr_debug";

using ull = unsigned long long;

}  // namespace

int ReleaseHeldServerChanges(EventManager& events, FileEventDB& db, uint64_t sess_id, const ustring& mount_point,
                             FileEventDB::Side present, std::set<uint64_t>& released) {
  std::vector<FileEventDB::HeldChange> held;
  if (db.getHeldServerChanges(mount_point, held) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComp, "[ERROR] held-changes(%d): cannot read the changes held for '%s'\n",
                   __LINE__, mount_point.c_str_utf8());
    return -1;
  }
  // Rebuilt only from the rows read now, so the id of a row forgotten since the last release drops
  // out of `released`.
  std::set<uint64_t> still_held;
  int queued = 0;
  for (FileEventDB::HeldChange& h : held) {
    // Tested before the side, so a row queued earlier keeps its id whichever side it waits for.
    if (released.count(h.id) != 0) {
      still_held.insert(h.id);
      continue;
    }
    if (h.waits_for != present) continue;  // its side is not there: released when it is
    still_held.insert(h.id);
    h.event.m_sess_id = sess_id;
    events.PushServerEvent(h.event);
    ++queued;
  }
  released = std::move(still_held);
  if (queued > 0) {
    Logger::LogMsg(Logger::L_INFO, kComp,
                   "[INFO] held-changes(%d): session %llu: %d server change(s) held for the %s of '%s' queued\n",
                   __LINE__, static_cast<ull>(sess_id), queued,
                   present == FileEventDB::Side::kBare ? "bare folder" : "volume", mount_point.c_str_utf8());
  }
  return queued;
}
