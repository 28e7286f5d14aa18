// FileEventDB: the kept mount points' entries, the volume last seen at each
// (mount_volume_table), and the sides of the records below them
// (mount_side_table).
#include <map>
#include <utility>

#include "foundation/logger.h"
#include "session/event_db_internal.h"
#include "session/file_event_db.h"

using event_db::kComp;
using event_db::StepResult;
using sqlite_util::Statement;

namespace {

// Device and inode numbers are unsigned 64-bit; SQLite keeps their bits.
sqlite3_int64 Bits(uint64_t v) { return static_cast<sqlite3_int64>(v); }

// One level below ?1 (not "/"): the range of the paths below it, and
// nothing after ?1 + "/" (?2 is its length in bytes + 2) holds another "/".
// Byte-wise on BLOBs: names may be invalid UTF-8.
constexpr char kSideIn[] =
    "SELECT e.path FROM event_table e LEFT JOIN mount_side_table s ON s.path = e.path "
    "WHERE e.path > ?1 || '/' AND e.path < ?1 || '0' "
    "AND instr(substr(CAST(e.path AS BLOB), ?2), X'2F') = 0 AND coalesce(s.kind, 0) = ?3 ORDER BY e.path;";
// Every record at any depth below ?1, with its fileType and its kind (0 when unmarked). The range
// ?1||'/' < path < ?1||'0' works because '0' is the byte after '/'. Example for "/a": "/a/x" falls
// inside, while "/a-b" (since '-' < '/') and "/ab" (since 'b' > '0') fall outside.
constexpr char kSidesBelow[] =
    "SELECT e.path, e.fileType, coalesce(s.kind, 0) FROM event_table e "
    "LEFT JOIN mount_side_table s ON s.path = e.path "
    "WHERE e.path > ?1 || '/' AND e.path < ?1 || '0' ORDER BY e.path;";

// The bare folder's marks below the mount point ?1 (not "/"), but for
// those below another kept mount point below it (that one's).
constexpr char kForgetSidesBelow[] =
    "DELETE FROM mount_side_table WHERE kind = 1 AND path > ?1 || '/' AND path < ?1 || '0' "
    "AND NOT EXISTS (SELECT 1 FROM mount_point_table p WHERE p.path > ?1 || '/' AND p.path < ?1 || '0' "
    "AND mount_side_table.path > p.path || '/' AND mount_side_table.path < p.path || '0');";

// Keeps the volume of a kept mount point (?1); nothing when it is not kept.
constexpr char kSetVolume[] =
    "INSERT OR REPLACE INTO mount_volume_table (path, dev, root, covered, source, fstype, fsid, uuid) "
    "SELECT path, ?2, ?3, ?4, ?5, ?6, ?7, ?8 FROM mount_point_table WHERE path = ?1;";

// The volume's file records below the mount point ?1 (unmarked, not below
// another kept mount point inside it): the first and the last ?2 by path.
constexpr char kSampleFirst[] =
    "SELECT e.path, e.fileSize, e.fileModTime FROM event_table e "
    "WHERE e.path > ?1 || '/' AND e.path < ?1 || '0' AND e.fileType = 0 "
    "AND NOT EXISTS (SELECT 1 FROM mount_side_table s WHERE s.path = e.path) "
    "AND NOT EXISTS (SELECT 1 FROM mount_point_table p WHERE p.path > ?1 || '/' AND p.path < ?1 || '0' "
    "AND e.path > p.path || '/' AND e.path < p.path || '0') "
    "ORDER BY e.path LIMIT ?2;";
// Same filter as kSampleFirst, but descending, so LIMIT ?2 gives the last ?2 paths.
constexpr char kSampleLast[] =
    "SELECT e.path, e.fileSize, e.fileModTime FROM event_table e "
    "WHERE e.path > ?1 || '/' AND e.path < ?1 || '0' AND e.fileType = 0 "
    "AND NOT EXISTS (SELECT 1 FROM mount_side_table s WHERE s.path = e.path) "
    "AND NOT EXISTS (SELECT 1 FROM mount_point_table p WHERE p.path > ?1 || '/' AND p.path < ?1 || '0' "
    "AND e.path > p.path || '/' AND e.path < p.path || '0') "
    "ORDER BY e.path DESC LIMIT ?2;";

// Kind 1 reads as kBare and 2 as kKeptForServer; 0 from coalesce, or any other value, reads as
// kVolume.
FileEventDB::Side SideOf(sqlite3_int64 kind) {
  switch (kind) {
    case 1:
      return FileEventDB::Side::kBare;
    case 2:
      return FileEventDB::Side::kKeptForServer;
    default:
      return FileEventDB::Side::kVolume;
  }
}

}  // namespace

// Returns 1 when path is newly kept, 0 when it has no folder record (fileType = 1) or is already
// kept, and -1 when the transaction fails. path must not be empty or "/".
int FileEventDB::keepMountPointOver(const ustring& path, const std::vector<ustring>& bare) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("keepMountPointOver");
  if (path.empty() || path == "/") return StepResult("keepMountPointOver", __LINE__, SQLITE_MISUSE, "bad path", m_db);
  bool kept = false;
  const int r = event_db::InTransaction(m_db, "FileEventDB keepMountPointOver", __LINE__, [&](ustring& errmsg) {
    const auto done = [](int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; };
    // Reset inside the body so that `kept` reflects only the body's own outcome.
    kept = false;
    int rc = event_db::Run(m_db,
                           "INSERT OR IGNORE INTO mount_point_table (path) "
                           "SELECT path FROM event_table WHERE path = ?1 AND fileType = 1;",
                           {path}, errmsg);
    if (!done(rc)) return rc;
    // OR IGNORE leaves no change for a path that is already kept, so its bare marks are not
    // rewritten either.
    if (sqlite3_changes(m_db) == 0) return SQLITE_OK;
    kept = true;
    // A bare path is marked only if it has a record strictly below path; others are skipped
    // silently. REPLACE overwrites any earlier kind for it.
    for (const ustring& p : bare) {
      rc = event_db::Run(m_db,
                         "INSERT OR REPLACE INTO mount_side_table (path, kind) "
                         "SELECT path, ?2 FROM event_table WHERE path = ?1 AND path > ?3 || '/' AND path < ?3 || '0';",
                         {p, static_cast<sqlite3_int64>(Side::kBare), path}, errmsg);
      if (!done(rc)) return rc;
    }
    return SQLITE_OK;
  });
  // Any failure inside the transaction is reported as -1, not as an SQLite code.
  if (r != 0) return -1;
  return kept ? 1 : 0;
}

// In one transaction, removes the kind-1 marks below path, except those under a nested kept mount
// point, and then the mount point's row. Kind-2 marks stay.
int FileEventDB::forgetMountPoint(const ustring& path) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("forgetMountPoint");
  if (path.empty() || path == "/") return StepResult("forgetMountPoint", __LINE__, SQLITE_MISUSE, "bad path", m_db);
  return event_db::InTransaction(m_db, "FileEventDB forgetMountPoint", __LINE__, [&](ustring& errmsg) {
    const auto done = [](int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; };
    // The subquery looks only at mount points strictly below path, so path's own row doesn't
    // matter to it.
    if (const int rc = event_db::Run(m_db, kForgetSidesBelow, {path}, errmsg); !done(rc)) return rc;
    const int rc = event_db::Run(m_db, "DELETE FROM mount_point_table WHERE path = ?1;", {path}, errmsg);
    return done(rc) ? SQLITE_OK : rc;
  });
}

// In one transaction: deletes each record in drop, marks kept_for_server kKeptForServer, then
// unkeeps each mount point. Unlike forgetMountPoint, this doesn't delete their kind-1 marks. If
// kept_for_server is also in drop, its record is already gone and no mark is written.
int FileEventDB::forgetVolumes(const std::vector<ustring>& mount_points, const std::vector<ustring>& drop,
                               const ustring& kept_for_server) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("forgetVolumes");
  return event_db::InTransaction(m_db, "FileEventDB forgetVolumes", __LINE__, [&](ustring& errmsg) {
    const auto done = [](int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; };
    for (const ustring& p : drop) {
      if (p.empty() || p == "/") continue;  // the root record is never removed
      if (const int rc = event_db::Run(m_db, "DELETE FROM event_table WHERE path = ?1;", {p}, errmsg); !done(rc)) {
        return rc;
      }
    }
    // An empty kept_for_server skips the marking.
    if (!kept_for_server.empty()) {
      const int rc = event_db::Run(m_db,
                                   "INSERT OR REPLACE INTO mount_side_table (path, kind) "
                                   "SELECT path, ?2 FROM event_table WHERE path = ?1;",
                                   {kept_for_server, static_cast<sqlite3_int64>(Side::kKeptForServer)}, errmsg);
      if (!done(rc)) return rc;
    }
    // A path that isn't kept deletes nothing and still succeeds.
    for (const ustring& m : mount_points) {
      if (const int rc = event_db::Run(m_db, "DELETE FROM mount_point_table WHERE path = ?1;", {m}, errmsg);
          !done(rc)) {
        return rc;
      }
    }
    return SQLITE_OK;
  });
}

// kVolume is stored as the absence of a row, so it deletes. Other sides are upserted only when
// event_table has path.
int FileEventDB::setSide(const ustring& path, Side side) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("setSide");
  ustring errmsg;
  const int rc =
      side == Side::kVolume
          ? event_db::Run(m_db, "DELETE FROM mount_side_table WHERE path = ?1;", {path}, errmsg)
          : event_db::Run(m_db,
                          "INSERT OR REPLACE INTO mount_side_table (path, kind) "
                          "SELECT path, ?2 FROM event_table WHERE path = ?1;",
                          {path, static_cast<sqlite3_int64>(side)}, errmsg);
  return StepResult("setSide", __LINE__, rc, errmsg, m_db);
}

// Sets kVolume first, so an unmarked path, a missing record and a failure all leave side at
// kVolume. Returns 0 only when a mark row was found; otherwise SQLITE_DONE or the error goes to
// StepResult.
int FileEventDB::getSide(const ustring& path, Side& side) {
  side = Side::kVolume;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("getSide");
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(m_db, "SELECT kind FROM mount_side_table WHERE path = ?1;", {path}, stmt, errmsg);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    side = SideOf(sqlite3_column_int64(stmt.get(), 0));
    return 0;
  }
  return StepResult("getSide", __LINE__, rc, errmsg, m_db);
}

// The LEFT JOIN gives kind 0 for an existing but unmarked record, so the return is 1 whenever the
// record exists. A missing record ends in SQLITE_DONE passed to StepResult, and side stays
// kVolume.
int FileEventDB::getRecordSide(const ustring& path, Side& side) {
  side = Side::kVolume;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("getRecordSide");
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(m_db,
                             "SELECT coalesce(s.kind, 0) FROM event_table e "
                             "LEFT JOIN mount_side_table s ON s.path = e.path WHERE e.path = ?1;",
                             {path}, stmt, errmsg);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    side = SideOf(sqlite3_column_int64(stmt.get(), 0));
    return 1;
  }
  return StepResult("getRecordSide", __LINE__, rc, errmsg, m_db);
}

// Lists only direct children of folder whose kind equals side; unmarked records match only when ?3
// is 0. ?2 is 1-based, so folder.length() + 2 is the first byte after folder + "/". Example: for
// "/a", ?2 = 4, "/a/b" leaves "b" and is kept, and "/a/b/c" leaves "b/c" and is dropped.
int FileEventDB::listSideIn(const ustring& folder, Side side, std::vector<ustring>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("listSideIn");
  if (folder.empty() || folder == "/") return StepResult("listSideIn", __LINE__, SQLITE_MISUSE, "bad folder", m_db);
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(
      m_db, kSideIn,
      {folder, static_cast<sqlite3_int64>(folder.length() + 2), static_cast<sqlite3_int64>(side)}, stmt, errmsg);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const ustring path = sqlite_util::ColumnText(stmt.get(), 0);
    // Strips folder but keeps the leading '/': "/a/b" becomes "/b".
    out.push_back(path.substr(folder.length()));
    // Set back to SQLITE_OK so the loop steps again; the loop ends on SQLITE_DONE or an error, and
    // either goes to StepResult.
    rc = SQLITE_OK;
  }
  return StepResult("listSideIn", __LINE__, rc, errmsg, m_db);
}

// Reads mount_side_table alone, at any depth and without checking event_table.
int FileEventDB::listSide(Side side, std::vector<ustring>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("listSide");
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(m_db, "SELECT path FROM mount_side_table WHERE kind = ?1 ORDER BY path;",
                             {static_cast<sqlite3_int64>(side)}, stmt, errmsg);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    out.push_back(sqlite_util::ColumnText(stmt.get(), 0));
    rc = SQLITE_OK;
  }
  return StepResult("listSide", __LINE__, rc, errmsg, m_db);
}

// Every record at any depth below path. is_dir means fileType != 0, and unmarked records get
// kVolume.
int FileEventDB::listSidesBelow(const ustring& path, std::vector<SideRow>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("listSidesBelow");
  if (path.empty() || path == "/") return StepResult("listSidesBelow", __LINE__, SQLITE_MISUSE, "bad path", m_db);
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(m_db, kSidesBelow, {path}, stmt, errmsg);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    SideRow row;
    row.path = sqlite_util::ColumnText(stmt.get(), 0);
    row.is_dir = sqlite3_column_int64(stmt.get(), 1) != 0;
    row.side = SideOf(sqlite3_column_int64(stmt.get(), 2));
    out.push_back(std::move(row));
    rc = SQLITE_OK;
  }
  return StepResult("listSidesBelow", __LINE__, rc, errmsg, m_db);
}

// Replaces the whole volume row, but only for a kept mount point; for any other path nothing is
// written and the call still succeeds.
int FileEventDB::setMountVolume(const ustring& path, const MountVolume& volume) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("setMountVolume");
  ustring errmsg;
  const int rc = event_db::Run(m_db, kSetVolume,
                               {path, Bits(volume.dev), Bits(volume.root), Bits(volume.covered), volume.source,
                                volume.fstype, Bits(volume.fsid), volume.uuid},
                               errmsg);
  return StepResult("setMountVolume", __LINE__, rc, errmsg, m_db);
}

// One entry per kept mount point. One without a volume row comes back with zeros and empty
// strings.
int FileEventDB::getMountVolumes(std::map<ustring, MountVolume>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("getMountVolumes");
  Statement stmt;
  ustring errmsg;
  int rc = event_db::Prepare(m_db,
                             "SELECT p.path, coalesce(v.dev, 0), coalesce(v.root, 0), coalesce(v.covered, 0), "
                             "coalesce(v.source, ''), coalesce(v.fstype, ''), coalesce(v.fsid, 0), "
                             "coalesce(v.uuid, '') "
                             "FROM mount_point_table p LEFT JOIN mount_volume_table v ON v.path = p.path;",
                             {}, stmt, errmsg);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    MountVolume v;
    v.dev = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
    v.root = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 2));
    v.covered = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 3));
    v.source = sqlite_util::ColumnText(stmt.get(), 4);
    v.fstype = sqlite_util::ColumnText(stmt.get(), 5);
    v.fsid = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 6));
    v.uuid = sqlite_util::ColumnText(stmt.get(), 7);
    out[sqlite_util::ColumnText(stmt.get(), 0)] = v;
    rc = SQLITE_OK;
  }
  return StepResult("getMountVolumes", __LINE__, rc, errmsg, m_db);
}

// Collects the first `each` and the last `each` file records that belong to this mount point's
// volume. The map keyed by path merges the overlap and orders the output. Example: files a, b, c
// with each = 2 give a, b, then c, b, so out holds a, b, c. each = 0 gives nothing.
int FileEventDB::sampleVolumeFiles(const ustring& mount_point, size_t each, std::vector<VolumeFile>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("sampleVolumeFiles");
  if (mount_point.empty() || mount_point == "/") {
    return StepResult("sampleVolumeFiles", __LINE__, SQLITE_MISUSE, "bad path", m_db);
  }
  std::map<ustring, VolumeFile> found;  // the two ends may meet
  int rc = SQLITE_OK;
  ustring errmsg;
  for (const char* sql : {kSampleFirst, kSampleLast}) {
    Statement stmt;
    rc = event_db::Prepare(m_db, sql, {mount_point, static_cast<sqlite3_int64>(each)}, stmt, errmsg);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      VolumeFile f;
      f.path = sqlite_util::ColumnText(stmt.get(), 0);
      f.size = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
      f.mtime = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 2));
      found[f.path] = f;
      rc = SQLITE_OK;
    }
    // The first failure skips the second query, and rows already found are still put in out.
    // SQLITE_DONE is turned into SQLITE_OK for the next query.
    if (rc != SQLITE_DONE) break;
    rc = SQLITE_OK;
  }
  for (auto& [path, f] : found) out.push_back(std::move(f));
  return StepResult("sampleVolumeFiles", __LINE__, rc, errmsg, m_db);
}

// Acts only if the stored volume equals `was` in every column. It then deletes the drop records,
// marks the mount point kKeptForServer, removes its held changes that have no side row, and stores
// `now`. Returns 1 when replaced, 0 when the stored volume differs or is absent, and -1 on
// failure.
int FileEventDB::replaceVolume(const ustring& mount_point, const MountVolume& was, const std::vector<ustring>& drop,
                               const MountVolume& now) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("replaceVolume");
  if (mount_point.empty() || mount_point == "/") {
    return StepResult("replaceVolume", __LINE__, SQLITE_MISUSE, "bad path", m_db);
  }
  bool replaced = false;
  const int r = event_db::InTransaction(m_db, "FileEventDB replaceVolume", __LINE__, [&](ustring& errmsg) {
    const auto done = [](int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; };
    Statement still;
    int rc = event_db::Prepare(m_db,
                               "SELECT count(*) FROM mount_volume_table WHERE path = ?1 AND dev = ?2 AND root = ?3 "
                               "AND covered = ?4 AND source = ?5 AND fstype = ?6 AND fsid = ?7 AND uuid = ?8;",
                               {mount_point, Bits(was.dev), Bits(was.root), Bits(was.covered), was.source,
                                was.fstype, Bits(was.fsid), was.uuid},
                               still, errmsg);
    if (rc == SQLITE_OK) rc = sqlite3_step(still.get());
    // count(*) always yields one row, so anything but SQLITE_ROW is a failure.
    if (rc != SQLITE_ROW) return rc;
    if (sqlite3_column_int64(still.get(), 0) == 0) return SQLITE_OK;  // another volume kept meanwhile
    still.reset();
    for (const ustring& p : drop) {
      // The mount point's own record is kept, since the mark below needs it.
      if (p.empty() || p == "/" || p == mount_point) continue;
      if (rc = event_db::Run(m_db, "DELETE FROM event_table WHERE path = ?1;", {p}, errmsg); !done(rc)) return rc;
    }
    rc = event_db::Run(m_db,
                       "INSERT OR REPLACE INTO mount_side_table (path, kind) "
                       "SELECT path, ?2 FROM event_table WHERE path = ?1;",
                       {mount_point, static_cast<sqlite3_int64>(Side::kKeptForServer)}, errmsg);
    if (!done(rc)) return rc;
    // Held changes whose id appears in held_change_side_table survive.
    rc = event_db::Run(m_db,
                       "DELETE FROM held_change_table WHERE mountPoint = ?1 "
                       "AND id NOT IN (SELECT id FROM held_change_side_table);",
                       {mount_point}, errmsg);
    if (!done(rc)) return rc;
    // kSetVolume writes only while mount_point is still kept.
    rc = event_db::Run(m_db, kSetVolume,
                       {mount_point, Bits(now.dev), Bits(now.root), Bits(now.covered), now.source, now.fstype,
                        Bits(now.fsid), now.uuid},
                       errmsg);
    if (!done(rc)) return rc;
    replaced = true;
    return SQLITE_OK;
  });
  if (r != 0) return -1;
  return replaced ? 1 : 0;
}

// In one transaction, removes the record at ev.m_path and any held change at that path, then holds
// ev under mount_point. The result is InTransaction's, not a 1/0 count.
int FileEventDB::holdServerVersionInPlace(const Event& ev, const ustring& mount_point) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_db == nullptr) return NotOpen("holdServerVersionInPlace");
  if (ev.m_path.empty() || ev.m_path == "/") {
    return StepResult("holdServerVersionInPlace", __LINE__, SQLITE_MISUSE, "bad path", m_db);
  }
  using event_db::Clamp;
  using I = sqlite3_int64;
  return event_db::InTransaction(m_db, "FileEventDB holdServerVersionInPlace", __LINE__, [&](ustring& errmsg) {
    const auto done = [](int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; };
    int rc = event_db::Run(m_db, "DELETE FROM event_table WHERE path = ?1;", {ev.m_path}, errmsg);
    if (!done(rc)) return rc;
    // Deleting first means a second call for the same path replaces the held row instead of adding
    // another.
    rc = event_db::Run(m_db, "DELETE FROM held_change_table WHERE path = ?1;", {ev.m_path}, errmsg);
    if (!done(rc)) return rc;
    // The mount point's reference refuses one that is not kept.
    return event_db::Run(m_db,
                         "INSERT INTO held_change_table (path, mountPoint, isDir, type, syncID, maxID, fileSize, "
                         "fileModTime, fileCheckSum, macHash, macSize, execBit) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);",
                         {ev.m_path, mount_point, I{ev.isDir() ? 1 : 0}, I{ev.m_type}, Clamp(ev.m_sync_id),
                          Clamp(ev.m_max_id), Clamp(ev.m_data_size), I{ev.m_time}, ev.m_data_hash, ev.m_mac_attr_hash,
                          Clamp(ev.m_mac_attr_size), I{ev.m_exec_bit}},
                         errmsg);
  });
}
