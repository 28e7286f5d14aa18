// FileEventDB: the event database of one sync session. An SQLite file (WAL
// journal) with a record per synced file and folder (event_table), the
// session's last pulled sync id (config_table), the records of the
// session's recycle folder (recycle_bin_table), the paths this daemon
// removed on the server whose removal the pull has not yet passed
// (removed_table), the folders that were mount points (mount_point_table)
// with the volume last seen at each (mount_volume_table), which records below them are not the volume's (mount_side_table), the
// server changes held while such a folder's volume is away
// (held_change_table) and how each file record was taken
// (record_taken_table, session/record_taken.h); beside it the folder "sign"
// with one signature file per file record, named from the record's row id
// (signature_name.h).
//
// Stored format: the schema script runs on every open and changes no row of
// an existing file (no migration); a table or trigger it lacks is added, so
// a file of an older build opens as it was. The deletion trigger of
// event_table calls the connection's SQL function remove_signature, so
// every deleted file record loses its signature file whatever statement
// deleted it; no other connection has that function, so another process
// cannot delete records.
//
// Paths are session-relative ("/" is the root, "/a/b" below it) and stored as
// their raw bytes (a name from the disk may be invalid UTF-8). Subtrees are
// selected by byte ranges on the BINARY path column, never by LIKE or GLOB
// patterns, so a name's letter case and its "%", "_", "*", "?" or "[" select
// nothing else.
//
// Results: 0 success and -1 failure unless said otherwise; lookups 1 found,
// 0 not found, -1 failure. Every failure is logged on "event_db_debug" with
// SQLite's message and code and leaves the object usable; every statement is
// logged at L_DEBUG before it runs. While the database is not open (before
// initialize, after destroy) every operation but those two gives -1.
//
// Threads: one mutex, m_dbMutex, is held by every public operation for all
// of its statements, so any thread may call any operation at any time;
// initialize and destroy take it too. No other lock is taken inside. The
// object is shared between sessions' Registry::Entry copies through
// shared_pointer; the last holder's release destroys it, which closes the
// database (a WAL checkpoint).
#ifndef SESSION_FILE_EVENT_DB_H_
#define SESSION_FILE_EVENT_DB_H_

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/sqlite_util.h"
#include "foundation/ustring.h"
#include "session/db_file_info.h"
#include "session/event.h"
#include "session/file_list.h"

namespace event_db {
struct Param;
}  // namespace event_db

class FileEventDB {
 public:
  struct EventInfo {
    uint64_t row_id = 0;   // the record's id
    uint64_t sync_id = 0;  // its syncID
  };

  // Closed: both paths empty.
  FileEventDB();
  // destroy().
  ~FileEventDB();
  FileEventDB(const FileEventDB&) = delete;
  FileEventDB& operator=(const FileEventDB&) = delete;

  // A process-wide instance, built on first use. Sessions build their own.
  static FileEventDB& getInstance();

  // Opens (creating when absent) the database at `location` (its folder must
  // exist and be writable: WAL keeps files beside it) and runs the schema
  // script. The signature folder becomes `location`'s folder + "/sign"; the
  // caller creates it. Opening sweeps that folder: every top-level regular
  // file without a record signature's name (a transfer's temporary one a
  // kill left) is removed, so no transfer may be writing into it then.
  // 0 when open, also when it already was (nothing changes); -1 when
  // opening or preparing fails (the object stays closed).
  [[nodiscard]] int initialize(const ustring& location);
  // Closes the connection and empties both paths; nothing when closed.
  void destroy();

  // Writes the record of e.path (every column; an existing record keeps its
  // id and so its signature file's name; isExist becomes 1), makes or raises
  // the folder records of its ancestors up to "/" (maxSyncID raised to
  // e.maxSyncID), and for a file with a signaturePath moves that file into
  // the record's place (across file systems too). A signature that cannot be
  // moved is logged as lost and the record's old signature file is removed,
  // so the record never points at the signature of other content; the result
  // is still 0. The record and its ancestors are written in one
  // transaction: -1 when one of them cannot be written, and then none is.
  // A file record keeps e.taken; with kUnknown it keeps no mark at all
  // (never the one of its earlier content).
  [[nodiscard]] int setEventInfo(const DBFileInfo& e);
  // Reads the record of `path` into `info` (signaturePath: the record's
  // signature file for a file, "" for a folder; taken: its mark, kUnknown
  // when none is kept). 1, 0 (info.path "" and the
  // other fields untouched), or -1 (also for an empty path).
  [[nodiscard]] int getEventInfo(const ustring& path, DBFileInfo& info);
  // A content check confirmed the file record of `path`: its size, time
  // and content hash as given here.
  struct Confirmed {
    ustring path;
    uint64_t size = 0;
    uint32_t mtime = 0;
    ustring checksum;
    RecordTaken taken;  // the mark the check earned (kRead or kPlaced)
  };
  // Keeps each mark for its record while the record still holds that
  // size, time and hash (a record rewritten since keeps its own, and one
  // gone gets none); one transaction. Only the mark is written: the record
  // itself, and so the marks of record_taken_stale_trigger, are left alone.
  [[nodiscard]] int keepTaken(const std::vector<Confirmed>& marks);
  // The signature file of the file record with the id `record_id` (as the
  // listings carry it); "" while the database is not open.
  ustring signatureFileOf(uint64_t record_id);
  // The content hash (fileCheckSum) of the existing file record with the
  // id `record_id`: 1 with `sum` set, 0 when there is none, -1 (logged).
  [[nodiscard]] int checksumOf(uint64_t record_id, ustring& sum);
  // Removes the record of `path` and every record below it, with their
  // signature files. "/" removes nothing and gives 0; "" gives -1.
  [[nodiscard]] int rmEventInfo(const ustring& path);
  // The removal of `path` on the server, accepted: as rmEventInfo, and in
  // the same transaction `path` is kept as removed at the largest of
  // `sync_id` (the removal's own version, 0 when unknown), the highest
  // syncID of the records removed, and what was kept for it before; nothing
  // is kept when that is 0. The entry stays until setSyncId passes it, so
  // that a server change of the path, or of a path below it, pulled later
  // but no newer is known for stale (getRemovedSyncId). "/" or "" gives -1.
  [[nodiscard]] int rmEventInfoRemoved(const ustring& path, uint64_t sync_id);
  // The highest sync id kept as removed for `path` or a folder above it:
  // 1 with `sync_id` set, 0 (untouched) when none is kept, -1 (also for a
  // path not beginning with "/").
  [[nodiscard]] int getRemovedSyncId(const ustring& path, uint64_t& sync_id);
  // Removes every record below the top level.
  [[nodiscard]] int rmAllFolders();
  // Removes every record.
  [[nodiscard]] int clear();

  // ---- Mount points (mount_point_table): folders that were another file
  // system than their parent when a record at or below them was written.
  // An entry goes with its folder's record, whatever statement deletes it.
  // ----

  // Keeps the folder `path` ("/a/b") as a mount point; nothing when it has
  // no folder record or is kept already (0 all the same).
  [[nodiscard]] int addMountPoint(const ustring& path);
  // Every kept mount point, in byte order, into `out` (emptied first). Read
  // from memory: the table is read again only after a statement of this
  // connection changed it (whatever statement or trigger did) or a
  // transaction was rolled back, so that a session with no mount point kept
  // asks the database nothing. Another connection that changes the table
  // is not seen until then (none does: the trigger that forgets a mount
  // point with its record needs this connection's remove_signature).
  [[nodiscard]] int getMountPoints(std::vector<ustring>& out);
  // Keeps the folder `path` as a mount point, as addMountPoint, for a
  // volume found mounted over a folder whose records were written before:
  // in the same transaction the records of `bare` (below `path`) are
  // marked Side::kBare, the objects of the folder the volume now covers.
  // When `path` is kept already nothing is marked (its records are judged
  // by their marks). 1 when it became kept here, 0 when it was kept or has
  // no folder record, -1 on failure (nothing changed).
  [[nodiscard]] int keepMountPointOver(const ustring& path, const std::vector<ustring>& bare);

  // ---- Held server changes (held_change_table): pulled changes that wait
  // for the volume at a kept mount point to come back. A held change goes
  // with its mount point's entry (whatever deletes it), and is kept across
  // restarts until it is forgotten: its release only queues it, and the
  // worker forgets it once it has carried it out
  // (forgetHeldServerChangesUpTo). ----

  enum class Side;  // below (mount_side_table)
  // One held change: its row id (never given to another row), the change
  // as pulled (m_sess_id 0: the database belongs to one session), and the
  // side of its mount point it waits for: kVolume (the volume mounted
  // again; every row of an older build) or kBare (the volume gone again,
  // for a change of a bare folder's record pulled while it was covered).
  struct HeldChange {
    uint64_t id = 0;
    Event event;
    Side waits_for{};
  };
  // Keeps the server change `ev` (its type, F_DIR, path, sync and max ids,
  // size, time, hashes, attribute size and exec bit) as waiting for the
  // side `waits_for` (kVolume or kBare) of the kept mount point
  // `mount_point`. One change per path: the one with the highest sync id
  // stays, with its side (an equal one replaces it, under a new id). -1
  // also when `mount_point` is not kept (nothing held).
  [[nodiscard]] int holdServerChange(const Event& ev, const ustring& mount_point, Side waits_for = Side::kVolume);
  // The changes held for `mount_point` (both sides), by sync id (the order
  // the server made them), into `out` (emptied first).
  [[nodiscard]] int getHeldServerChanges(const ustring& mount_point, std::vector<HeldChange>& out);
  // The server change of `path` at `sync_id` was carried out, or found no
  // longer needed: forgets the held changes of `path` no newer than it
  // (holdServerChange keeps the newest of a path the same way), and with
  // `below` those of every path below it too (a folder's remove settles
  // what was held inside the folder). A change held at a higher sync id
  // stays. "" gives -1; "/" forgets nothing (nothing is held there).
  [[nodiscard]] int forgetHeldServerChangesUpTo(const ustring& path, uint64_t sync_id, bool below);
  // The volume's object at `ev.m_path` goes aside under a conflict name
  // where the record of that name is not the volume's object's: the server's
  // version comes down in its place instead. In one transaction: deletes
  // the path's record (its side mark with it) and every change held for the
  // path (the download takes the server's current version), and keeps `ev`
  // as waiting for the volume of the kept mount point `mount_point`
  // (holdServerChange), so that a stop at any moment after it loses
  // nothing. -1 also when `mount_point` is not kept (nothing changed).
  [[nodiscard]] int holdServerVersionInPlace(const Event& ev, const ustring& mount_point);

  // Drops the entry of `path` (not "/") and the bare folder's marks
  // (Side::kBare) below it, in one transaction: the folder's record and
  // those below stay, as ordinary records (a mount point whose volume moved
  // elsewhere). A mark below another kept mount point below `path` is that
  // one's and stays, and so does Side::kKeptForServer, which holds without
  // a mount point.
  [[nodiscard]] int forgetMountPoint(const ustring& path);
  // Gives up the away volumes of the kept mount points `mount_points`,
  // whose folders the user removed: deletes exactly the records of `drop`
  // (the caller's choice of the volumes' records), marks the record of
  // `kept_for_server` ("" for none) Side::kKeptForServer, so that no
  // remove of a folder above reaches the server's objects below it, and
  // drops the mount points' entries (with what was held for them). One
  // transaction: a failure leaves everything as it was, and the caller
  // judges again on the same state.
  [[nodiscard]] int forgetVolumes(const std::vector<ustring>& mount_points, const std::vector<ustring>& drop,
                                  const ustring& kept_for_server);

  // The volume last seen mounted at a kept mount point (mount_volume_table;
  // it goes with the mount point's entry): st_dev and st_ino of its root,
  // the inode of the folder it covers (its entry in its parent's listing),
  // and what the volume carries: the mount's source and file-system type,
  // a file-system id read from the volume (0 when there is none beyond the
  // device number) and a block device's UUID ("" when none is known). A row
  // of an older build has only the first three (fstype "").
  struct MountVolume {
    uint64_t dev = 0;
    uint64_t root = 0;
    uint64_t covered = 0;
    ustring source;
    ustring fstype;
    uint64_t fsid = 0;
    ustring uuid;

    // Whether what the volume carries was read (not a row of an older
    // build).
    bool Carried() const { return !fstype.empty(); }
    bool operator==(const MountVolume&) const = default;
  };
  // Keeps `volume` for the kept mount point `path` (replacing what was
  // kept; nothing when `path` is not kept).
  [[nodiscard]] int setMountVolume(const ustring& path, const MountVolume& volume);
  // Every kept mount point with its volume, by path, into `out` (emptied
  // first); all 0 and "" for one kept without a volume (as by an older
  // build).
  [[nodiscard]] int getMountVolumes(std::map<ustring, MountVolume>& out);
  // A file record of a volume: its path, size and time.
  struct VolumeFile {
    ustring path;
    uint64_t size = 0;
    uint64_t mtime = 0;
  };
  // A sample of the volume's file records below the kept mount point
  // `mount_point` (not "/"): unmarked ones, not below another kept mount
  // point inside it; the first and the last `each` in byte order (fewer
  // when there are fewer), into `out` (emptied first). Two index range
  // reads, whatever the number of records.
  [[nodiscard]] int sampleVolumeFiles(const ustring& mount_point, size_t each, std::vector<VolumeFile>& out);
  // Another volume than the one kept is mounted at the kept mount point
  // `mount_point`: the kept one is given up as a volume gone for good is
  // (forgetVolumes), and the mount point stays kept for the one there now.
  // In one transaction, while the volume kept there is still `was` (else
  // nothing changes, 0): deletes exactly the records of `drop` (the
  // caller's choice of the kept volume's records; never the mount point's
  // own), marks the mount point's record Side::kKeptForServer (no remove of
  // a folder above reaches the server's objects of the volume given up),
  // drops the server changes held for that volume (those waiting for the
  // bare folder stay), and keeps `now` as the volume there: 1. A failure
  // leaves everything as it was: -1.
  [[nodiscard]] int replaceVolume(const ustring& mount_point, const MountVolume& was,
                                  const std::vector<ustring>& drop, const MountVolume& now);

  // ---- Sides (mount_side_table): which records below a kept mount point
  // are not the volume's. A mark goes with its record, whatever statement
  // deletes it. An unmarked record below a kept mount point is the
  // volume's (so a database of an older build reads right). ----
  enum class Side {
    kVolume = 0,  // no mark
    // Written while its mount point was away: an object of the bare folder
    // the volume left behind.
    kBare = 1,
    // A folder kept after the bare folder of a volume (or a folder above
    // it) was removed, only so that no remove of it or of a folder above
    // it reaches the server's objects below it, which this client no
    // longer records.
    kKeptForServer = 2,
  };
  struct SideRow {
    ustring path;
    bool is_dir = false;
    Side side = Side::kVolume;
  };

  // Marks the record of `path` (nothing when it has none); kVolume drops
  // the mark.
  [[nodiscard]] int setSide(const ustring& path, Side side);
  // The mark of `path` into `side` (kVolume when none): 0 or -1.
  [[nodiscard]] int getSide(const ustring& path, Side& side);
  // The same for a recorded path: 1 with its mark in `side`, 0 when `path`
  // has no record (`side` kVolume), -1 on failure.
  [[nodiscard]] int getRecordSide(const ustring& path, Side& side);
  // The names ("/name") of the records directly in the folder `folder` (not
  // "/") that are on the side `side` (kVolume: unmarked), into `out`
  // (emptied first).
  [[nodiscard]] int listSideIn(const ustring& folder, Side side, std::vector<ustring>& out);
  // Every record marked `side` (not kVolume), in byte order, into `out`
  // (emptied first).
  [[nodiscard]] int listSide(Side side, std::vector<ustring>& out);
  // Every record strictly below `path` (not "/"), in byte order, into `out`
  // (emptied first).
  [[nodiscard]] int listSidesBelow(const ustring& path, std::vector<SideRow>& out);
  // The stored sync id ("0" in a new database), read exactly as written.
  [[nodiscard]] int getSyncId(uint64_t& sync_id);
  // Stores the sync id and, in the same transaction, forgets the removals
  // kept at or below it: a pull from it lists only newer changes.
  [[nodiscard]] int setSyncId(uint64_t sync_id);
  // Notes that a pull of the session is sent (kept once noted), and reads
  // the note into `pulled`: a pull answered before a stop may not have
  // been carried out (the sync id is stored only once it is).
  [[nodiscard]] int markPulled();
  [[nodiscard]] int hasPulled(bool& pulled);

  // Do nothing; -1.
  int getPathByInode(uint64_t inode, ustring& path);
  int setPathInode(const ustring& path, uint64_t inode);

  // ---- Listings: add existing records to `flist` (results of the adds are
  // not looked at; rows added before a failure stay). ----

  // Each entry's attribute carries what only a record has: a file's mark
  // (taken), the record's id and its content hash (checksum).
  // Every record below `prefix` at any depth, under its path relative to
  // `prefix`; "/" or "" lists the whole table under the full paths (the "/"
  // record only sets the root's attribute).
  [[nodiscard]] int getFileList(FileList* flist, const ustring& prefix);
  // The records directly in the folder `prefix`, by name into the listing's
  // root ("/" itself is not listed under "/"). "" lists nothing and gives 0.
  [[nodiscard]] int getFileListWithoutRecursive(FileList* flist, const ustring& prefix);
  // The same, limited to records whose syncID is at most `syncID`.
  [[nodiscard]] int getFileListWithoutRecursive(FileList* flist, const ustring& prefix, uint64_t syncID);
  // The folder `prefix` ("/" the root) as getFileList sees it, one level
  // deep: the records directly in it by name into the listing's root, and
  // a folder with a zero attribute for each name that only records further
  // below imply. A listing of one folder at a time holds no more than that
  // folder's entries, whatever lies below.
  [[nodiscard]] int getFolderList(FileList* flist, const ustring& prefix);

  // ---- Lookups by content hash (mac_hash is not used). 1 with `path` set,
  // 0 with `path` untouched, -1. ----

  // An existing record whose fileCheckSum is `file_hash`.
  [[nodiscard]] int getFilePathByHash(const ustring& file_hash, const ustring& mac_hash, ustring& path);
  // A recycle-bin entry whose fileCheckSum is `file_hash`.
  [[nodiscard]] int getFilePathByHashFromRecycle(const ustring& file_hash, const ustring& mac_hash, ustring& path);

  // ---- Recycle bin ----

  // Adds the entry `unique_path` with the current time; -1 when it exists.
  [[nodiscard]] int addFileToRecycleBin(const ustring& unique_path, uint64_t file_size, const ustring& file_hash,
                                        const ustring& mac_hash);
  // In one transaction: turns the record of `path` into the entry
  // `unique_path` (size and hashes, current time) and deletes the record. No
  // record: nothing changes, 0. On failure (the entry exists) the
  // transaction is rolled back: neither table changes, -1. `path` "/" or ""
  // gives -1 (the root record is never removed).
  [[nodiscard]] int dumpFileToRecycleBin(const ustring& unique_path, const ustring& path);
  // In one transaction: the entry `unique_prefix` for the folder (size 0,
  // empty hashes), one entry per file record below `path` under
  // `unique_prefix` + the rest of its path, all with one time; then the
  // records of `path` and below are deleted. Rolled back on failure, -1.
  // `path` "/" or "" gives -1: "" would take every record.
  [[nodiscard]] int dumpDirToRecycleBin(const ustring& unique_prefix, const ustring& path);
  // Deletes the entry with exactly this path (not those below it).
  [[nodiscard]] int rmRecycleByPath(const ustring& path);
  // Deletes every entry.
  [[nodiscard]] int resetRecycleBin();
  // The smallest entry time, 0 when there is none.
  [[nodiscard]] int getOldestRecyleTime(uint32_t& time);
  // Adds the top-level entries (no second "/") with time at most
  // `criteria_time` to `rotate_list` (not emptied first).
  [[nodiscard]] int getRotateList(uint32_t criteria_time, std::set<ustring>& rotate_list);
  // Deletes every entry with time at most `criteria_time`, nested included.
  [[nodiscard]] int rmRotateRecords(uint32_t criteria_time);

 private:
  // The statements of setEventInfo, which runs once per finished event:
  // prepared on first use and kept until destroy() instead of being parsed
  // on every call.
  enum KeptSql {
    kBegin,
    kCommit,
    kInsertRecord,
    kUpdateRecord,
    kUpdateRecordKeys,
    kInsertFolder,
    kRaiseFolder,
    kContains,
    kSetTaken,
    kChecksumOf,
    kKeptCount
  };

  // All private members run under the caller's hold of m_dbMutex.
  // The kept statement `which`, prepared when first asked for; null after
  // its failure lines.
  sqlite3_stmt* kept(KeptSql which);
  // Binds `params` to the kept statement `which`, steps it to its end and
  // resets it (its bindings cleared): SQLITE_OK or the failing code, with
  // SQLite's message in `errmsg`.
  [[nodiscard]] int runKept(KeptSql which, std::initializer_list<event_db::Param> params, ustring& errmsg);
  [[nodiscard]] int contains(const char* utf8_path, EventInfo& info);
  [[nodiscard]] int setSingleRecord(const DBFileInfo& e);
  [[nodiscard]] int updateParentRecord(const ustring& path, uint64_t sync_id, uint32_t mtime);
  [[nodiscard]] int setSignature(const ustring& path, const ustring& signature);
  static void SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  // The connection's update and rollback hooks: a change of
  // mount_point_table, or a rollback, makes m_mountPoints stale.
  static void MountPointsChanged(void* self, int op, const char* database, const char* table, sqlite3_int64 rowid);
  static void RolledBack(void* self);

  // Logs "database is not open" for `op`; -1.
  int NotOpen(const char* op) const;
  // The listing behind both one-level forms; `limit` null: no syncID bound.
  [[nodiscard]] int ListOneLevel(FileList* flist, const ustring& prefix, const uint64_t* limit);
  // The hash lookup behind both public forms.
  [[nodiscard]] int PathByHash(const char* sql, const ustring& file_hash, ustring& path);

  ustring m_eventDBPath;  // the database file given to initialize
  ustring m_signPath;     // the database's folder + "/sign"
  std::mutex m_dbMutex;   // guards m_db and every statement on it
  sqlite3* m_db = nullptr;
  sqlite_util::Statement m_kept[kKeptCount];  // finalized by destroy(), before the close
  // The kept mount points as last read (getMountPoints); read again when
  // stale.
  std::vector<ustring> m_mountPoints;
  bool m_mountPointsStale = true;
};

#endif  // SESSION_FILE_EVENT_DB_H_
