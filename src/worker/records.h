// Records: every row the worker writes for the event in hand, in one
// place: the path's row in the session's event database (after an upload,
// a download, a merged server event, a local copy, a removal), the rows of
// what goes into the recycle folder, and the drop of the path's held-back
// local events (FilterDB) that each commit and removal makes.
//
// Built per use by the worker from its event context (Worker::Rows), or by a
// test from its own; it holds references into the context and reaches no
// worker. Called on the worker's thread only; it takes no lock of its own
// (the event database and the FilterDB each take theirs inside a call). It
// moves no file: the operations move, then record here.
//
// Results: 0 written, -1 not (the reason is logged: a missing event
// database, a failed write). A commit writes the path's row first and drops
// its held-back events only once the row is in.
#ifndef WORKER_RECORDS_H_
#define WORKER_RECORDS_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "foundation/file_op.h"
#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "protocol/pobject.h"
#include "session/db_file_info.h"
#include "session/event.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
class FilterDB;

// When a placement of the daemon's ran: the clock's seconds before it began
// and once it was done (record_vouch::Placed); `after` 0: unknown.
struct PlacedSpan {
  time_t before = 0;
  time_t after = 0;
};

class Records {
 public:
  // The event in hand. The references are the event context's and must
  // outlive the Records.
  struct Place {
    const Event& event;        // its session id and path key every row
    DBFileInfo& record;        // the context's record: cleared once the path's row goes
    const ustring& full_path;  // its local path: a commit's time, log lines
    FileEventDB* event_db;     // the session's records; null when missing
    bool msdos;                // the session's volume keeps even seconds: times read are made even
    platform::TimeKeeping times;  // how the file system of the event's object keeps times
    const ustring& session_folder;  // the session's folder: the mount points on the way of a written row
    // The gate's answer the operation read its object under (null or
    // none: the gate is asked when the row is written).
    const std::optional<mount_points::Standing>* gate_at_read = nullptr;
    // The worker's abort word, for the reads that tell whether a volume
    // found mounted over recorded folders holds their records
    // (kept_mounts::Note); null: size and time tell alone.
    const std::atomic<int>* abort_flag = nullptr;
  };

  // `filters` holds the sessions' held-back local events; it must outlive
  // the Records.
  Records(const Place& place, FilterDB& filters) : place_(place), filters_(filters) {}

  // The path's row after an accepted upload of `request` answered by
  // `response`, over the old record `dbinfo`; `sign_file` the new
  // signature ("" keeps the old one). `taken`: how the upload took the
  // content its request names (the row's mark when that content is
  // recorded; content the server kept from before keeps the old mark while
  // the time stays, else none).
  int CommitDatabaseUpload(const PObject& request, const PObject& response, const DBFileInfo& dbinfo,
                           const ustring& sign_file, const RecordTaken& taken = RecordTaken());
  // The path's row after a download answered by `response`, likewise; the
  // file was put in place during `placement` (a row of the reply's content
  // is marked placed then; unknown: no mark).
  int CommitDatabaseDownload(const PObject& response, const DBFileInfo& dbinfo, const ustring& sign_file,
                             const PlacedSpan& placement = PlacedSpan());
  // The path's row for a server event whose content the local object
  // already holds: the event's ids, size and MD4, the old record's time,
  // signature and mark. `local_info` is not read.
  int CommitServerEvent(const Event& server_event, const FILE_INFO& local_info, const DBFileInfo& db_info);
  // Writes `rec` as the row of its path (held-back events untouched), keeps
  // the mount points between the session folder and its object
  // (kept_mounts.h), and gives the row the side of the object read
  // (mount_points::MarkSide with the place's gate_at_read).
  int UpdateDatabaseInfo(const DBFileInfo& record);
  // The marks content checks earned the file records at or below the
  // event's path (LocalState::AsRecorded), each kept while its record still
  // holds the content the check found (FileEventDB::keepTaken); nothing
  // else of the records changes. A failure is logged: the records stay
  // unmarked, and the next check reads again.
  int KeepTaken(const std::vector<FileEventDB::Confirmed>& marks);
  // Removes the rows at and below the event's path, clears the context's
  // record and drops the held-back events at and below the path.
  int RemoveDatabaseInfo();
  // RemoveDatabaseInfo after the server accepted this daemon's removal of
  // the path: the path is kept as removed (FileEventDB::rmEventInfoRemoved)
  // at `remove_sync_id`, the removal's version (0 when the reply named
  // none), or the newest version recorded at or below it when higher.
  int RemoveDatabaseInfoRemoved(uint64_t remove_sync_id);
  // The modification time of a commit: from `q`'s "mtime", else the local
  // file's, else the old record's.
  void TakeModTime(const PObject& q, const DBFileInfo& d, DBFileInfo& rec) const;
  // UpdateDatabaseInfo, then the path's held-back local events are dropped.
  int CommitRecord(const DBFileInfo& rec);
  // The record a server event describes (ids, type, path, size, MD4, exec
  // bit); time and signature are the caller's.
  static DBFileInfo EventRecord(const Event& ev);

  // After the event's file (RecycleFileRows) or folder (RecycleDirectoryRows)
  // was moved into the recycle folder under `name` ("/" + its name there):
  // its rows become recycle rows, the context's record is cleared and the
  // held-back events are dropped.
  int RecycleFileRows(const ustring& name);
  int RecycleDirectoryRows(const ustring& name);
  // A recycle row for the worker's own file moved into the recycle folder
  // under `name` (a body kept for a later attempt).
  int AddRecycledFile(const ustring& name, uint64_t file_size, const ustring& file_hash, const ustring& mac_hash);
  // Drops the recycle row of `name`, whose file was taken out of the
  // recycle folder; a failure is logged (the recycle cleaner drops the row
  // of a file that is gone).
  void RemoveRecycleRow(const ustring& name);

 private:
  // Who writes: selects the fixed texts of the log lines.
  enum class Writer { kCommit, kServerEvent, kRemove, kRecycleFile, kRecycleDirectory };
  int CommitRecord(const DBFileInfo& rec, Writer who);
  int RecycleRows(const ustring& name, Writer who);
  // Drops the held-back local events at and below the event's path.
  int DropHeldBack(Writer who);

  Place place_;
  FilterDB& filters_;
};

#endif  // WORKER_RECORDS_H_
