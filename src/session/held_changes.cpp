#include "session/held_changes.h"

#include <vector>

#include "foundation/logger.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"

namespace {

constexpr char kComp[] = "event_mgr_debug";

using ull = unsigned long long;

}  // namespace

int ReleaseHeldServerChanges(EventManager& events, FileEventDB& db, uint64_t sess_id, const ustring& mount_point) {
  std::vector<FileEventDB::HeldChange> held;
  if (db.getHeldServerChanges(mount_point, held) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComp, "[ERROR] held-changes(%d): cannot read the changes held for '%s'\n",
                   __LINE__, mount_point.c_str_utf8());
    return -1;
  }
  if (held.empty()) return 0;
  std::vector<uint64_t> ids;
  ids.reserve(held.size());
  for (FileEventDB::HeldChange& h : held) {
    h.event.m_sess_id = sess_id;
    events.PushServerEvent(h.event);
    ids.push_back(h.id);
  }
  if (db.forgetHeldServerChanges(ids) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComp, "[ERROR] held-changes(%d): cannot forget the changes held for '%s'\n",
                   __LINE__, mount_point.c_str_utf8());
    return -1;
  }
  Logger::LogMsg(Logger::L_INFO, kComp,
                 "[INFO] held-changes(%d): session %llu: %zu server change(s) held for '%s' queued\n", __LINE__,
                 static_cast<ull>(sess_id), held.size(), mount_point.c_str_utf8());
  return static_cast<int>(held.size());
}
