// FileEventDB: the volume last seen at each kept mount point
// (mount_volume_table).
#include "foundation/logger.h"
#include "session/event_db_internal.h"
#include "session/file_event_db.h"

using sqlite_util::Statement;

namespace {

// 0 for SQLITE_OK / SQLITE_DONE, else -1 after the failure line.
int Result(const char* label, int line, int rc, const ustring& errmsg, sqlite3* db) {
  // Run and a finished step loop end with either code; when errmsg is empty, the connection's own
  // message is logged.
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return 0;
  event_db::LogFailure(label, line, errmsg.empty() ? ustring(sqlite3_errmsg(db)) : errmsg, rc);
  return -1;
}

// Device and inode numbers are unsigned 64-bit; SQLite keeps their bits.
sqlite3_int64 Bits(uint64_t v) { return static_cast<sqlite3_int64>(v); }

}  // namespace

// Only dev, root and covered are written. REPLACE drops the old row, so no other column of an
// earlier volume row is kept. Nothing is written unless path is kept.
int FileEventDB::setMountVolume(const ustring& path, const MountVolume& volume) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("setMountVolume");
  ustring errmsg;
  const int rc = event_db::Run(m_db,
                               "INSERT OR REPLACE INTO mount_volume_table (path, dev, root, covered) "
                               "SELECT path, ?2, ?3, ?4 FROM mount_point_table WHERE path = ?1;",
                               {path, Bits(volume.dev), Bits(volume.root), Bits(volume.covered)}, errmsg);
  return Result("setMountVolume", __LINE__, rc, errmsg, m_db);
}

// One entry per kept mount point; one without a volume row reads as zeros.
int FileEventDB::getMountVolumes(std::map<ustring, MountVolume>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("getMountVolumes");
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(m_db,
                             "SELECT p.path, coalesce(v.dev, 0), coalesce(v.root, 0), coalesce(v.covered, 0) "
                             "FROM mount_point_table p LEFT JOIN mount_volume_table v ON v.path = p.path;",
                             {}, stmt, errmsg);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    MountVolume v;
    v.dev = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
    v.root = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 2));
    v.covered = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 3));
    out[sqlite_util::ColumnText(stmt.get(), 0)] = v;
    // Reset so the loop steps again; it ends on SQLITE_DONE or an error.
    rc = SQLITE_OK;
  }
  return Result("getMountVolumes", __LINE__, rc, errmsg, m_db);
}
