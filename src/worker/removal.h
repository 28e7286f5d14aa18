// Removal: a removal on either side. A local delete becomes a "remove"
// request to the server (RemoveRemote); a server delete moves the local
// object into the session's recycle folder, or leaves a locally changed one
// under a conflict name (RemoveLocal). The download uses the recycle moves
// too: a type jump recycles the object in the way, and a body that cannot be
// put in place waits in the recycle folder.
//
// Called by the worker's loop (through its RemoveLocal and RemoveRemote), by
// the download, and by tests, on the worker's thread or on a test's thread
// while that worker does not run. It takes no lock of its own: the registry
// (the session's recycle time), the event database and the user-interface
// notifier take theirs inside each call (worker.h gives the order). It owns
// nothing but the reference to the folder expansions it asks for, which
// must outlive it.
//
// Nothing is ever renamed over an object in the recycle folder: each move
// draws names until one is free. Every move is made in the session's
// working and recycle folders opened as real folders, never through a link
// put in their place.
//
// Log component "worker_debug".
#ifndef WORKER_REMOVAL_H_
#define WORKER_REMOVAL_H_

#include <cstdint>

#include "foundation/file_identity.h"
#include "foundation/file_op.h"
#include "foundation/ustring.h"
#include "transport/error_code.h"
#include "worker/operation.h"

class FileEventDB;

class Removal : public Operation {
 public:
  // `expansions` carries out the folder expansions a removal asks for when
  // a removed folder still holds entries.
  Removal(const OperationEnv& env, DeleteExpansions& expansions);
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  // ---- The operations; each returns ERR_OK or another daemon code ----
  // A local delete: the server removes its object (a "remove" request), and
  // the rows go; also when an object of the other kind stands at the name
  // now (its own event uploads it). ERR_OK also when nothing was to be done
  // (filtered, no record, an object of the recorded kind back on disk: a
  // folder is then expanded; a server object changed since: a recorded
  // folder is rescanned; a record that waits for its side of a kept mount
  // point, or a folder holding such records: RemoveBesideVolumes).
  // ERR_LOCKED_FILE, kept pending (Operation::KeepPending), when an object
  // at the path cannot be read. ERR_SYS, kept pending
  // (Operation::RecordNotWritten), when the rows of a remove the server
  // accepted are refused.
  ErrorCode RemoveRemote();
  // A server delete: the local object goes into the recycle folder with its
  // rows when it is as recorded; a changed one stays under a conflict name
  // and loses its rows; a folder on another file system stays in place,
  // unrecorded, and the user interface is told. ERR_OK also when nothing was
  // to be done (filtered, already gone, a newer local base: a folder is then
  // expanded, an object of the other kind at the path: it stays, and the
  // removed object's record goes; another object put at the path after the
  // one judged: it stays with its rows, for its own event). ERR_INT when
  // the look that judges the object was undecided (LocalCheck::kUnknown: a
  // content check broken off): nothing is moved, and the event goes back.
  // A path below a local file holds nothing here:
  // only its rows go (DropRowsBelowNonFolder).
  // A remove at or below a mount point whose volume is away is held in the
  // event database (away_hold.h), nothing on disk or in the records
  // touched; one of a folder above such a mount point is held too, after
  // the removes of the records directly below the folder are queued
  // (ERR_INT when that expansion is broken off); ERR_SYS when it cannot be
  // held. ERR_LOCKED_FILE, kept pending, when the object cannot be written
  // or removed from its folder. ERR_SYS, kept pending
  // (Operation::RecordNotWritten), when a row is refused: what was moved
  // stays moved, and the next attempt finds the path gone and records it
  // (RecordGone).
  ErrorCode RemoveLocal();

  // What became of a server delete's local object (RenameRemoveDirectory,
  // ProcessRenameRemoveLocal). Never a daemon code: ERR_* are negative and
  // kKeptInPlace once passed for success where `< 0` was the test.
  enum class Recycled {
    kRecycled,
    // A folder on another file system than the recycle folder (inside a
    // mount in the session, or the mount point itself): it stays where it
    // is, unrecorded, and a later rescan offers it to the server again. A
    // mounted tree is never copied or emptied.
    kKeptInPlace,
    // The path no longer holds the object judged (another object put there
    // since, or none): nothing moved, no row touched.
    kOtherObject,
    // Moved (or, a folder on another file system, left in place), but its
    // rows could not be written: the records still describe it at its
    // path. A moved object's name in the recycle folder is noted
    // (RecycledUnrecorded), for RecordGone.
    kNotRecorded,
    // Gone from its path before the look, and not by a move of this
    // daemon's that is still unrecorded: its rows dropped (RecordGone).
    kRowsDropped,
    kFailed,
  };
  // Moves the file at full_path into the recycle folder with its row
  // (kRecycled, kNotRecorded or kFailed). The caller sets the session's
  // recycle time.
  Recycled RenameRemoveFile();
  // Moves the folder at full_path into the recycle folder with its rows
  // (kKeptInPlace: its rows dropped). With `judged`, only while the path
  // still holds that object (FileIdentity::SameObject, asked under the
  // rename mutex right before the move), else kOtherObject. The caller sets
  // the session's recycle time.
  Recycled RenameRemoveDirectory(const FileIdentity* judged = nullptr);
  // The event's object is gone from its path: its rows go. When a worker
  // moved it into the recycle folder and could not record that (noted in
  // RecycledUnrecorded), they become recycle rows under its name there
  // instead (kRecycled: the caller sets the session's recycle time), so
  // that it is purged in time. kRowsDropped: the rows dropped;
  // kNotRecorded: the database refused (the name stays noted).
  Recycled RecordGone();
  // Recycles the worker's own file `src_file` with a new record; on any
  // failure the file is deleted (-1).
  int moveFileToRecycleBin(const ustring& src_file, uint64_t file_size, const ustring& file_hash,
                           const ustring& mac_hash);

  // MoveIntoRecycleBin's outcome.
  enum class RecycleMove {
    kMoved,
    kOtherFileSystem,  // a folder (or other non-file) on another file system, or a mount point
    kOtherObject,      // `from` no longer holds the object judged: nothing moved
    kFailed,
  };

 private:
  // Recycles the local object at full_path with its rows (a folder through
  // RenameRemoveDirectory, else RecycleFile), only while the path holds the
  // object `judged`, and sets the session's recycle time when something
  // entered the recycle folder.
  Recycled ProcessRenameRemoveLocal(const FILE_INFO& local_finfo, const FileIdentity& judged);
  // RenameRemoveFile, with `judged` as RenameRemoveDirectory has it.
  Recycled RecycleFile(const FileIdentity* judged);
  // The rows of the object just moved into the recycle folder as `name`
  // (a folder's with `folder`): kRecycled, or kNotRecorded with the name
  // noted (RecycledUnrecorded) while the records still describe it.
  Recycled RecycleRows(const ustring& name, bool folder);
  // Moves `from` into the recycle folder under a fresh name that nothing
  // holds (never replacing; a file on another file system by a flushed
  // copy); `name` gets "/" + the 8 characters. With `judged`, only while
  // `from` holds that object, checked right before the move.
  RecycleMove MoveIntoRecycleBin(const ustring& from, ustring& name, const FileIdentity* judged = nullptr);

  // RemoveRemote's part beside kept mount points (removal_volumes.cpp), for
  // the event's path, gone, with its record: `done` false when an ordinary
  // remove is to be sent. Else nothing more is to be sent for the path
  // itself, and the result is the event's: the record waits (an object of
  // the side that is not there now), or the path's parent is gone too (the
  // remove of the highest folder gone is queued: it decides), or the path
  // holds records that are not to be removed on the server (the volume's
  // while it is away, a folder kept for the server's objects, an away
  // mount point): every other record below goes up as a remove of its own
  // (queued), the folders on the way to them stay on the server, the
  // mount points at or below the path are forgotten with the volume's
  // records (the bare folder is gone: the server keeps those objects), and
  // the path's record stays marked FileEventDB::Side::kKeptForServer, so that a
  // remove of a folder above it takes nothing of the server's below it; a
  // record so marked is dropped at its next remove. A kept mount point
  // whose volume moved along with a folder above it (Kept::moved_to)
  // protects nothing: one at or below the path is forgotten, so that the
  // remove of its old path is an ordinary one. ERR_SYS when the database
  // fails.
  ErrorCode RemoveBesideVolumes(FileEventDB& db, bool& done);
  // RemoveLocal's end for a path below a local file
  // (EventContext::below_non_folder): nothing of the session stands there,
  // so the rows at and below the path go, unless they have seen a newer
  // version than the server's remove names (a stale remove: they stay).
  // Nothing on disk is looked at. ERR_OK, or ERR_SYS kept pending
  // (Operation::RecordNotWritten) when the rows are refused.
  ErrorCode DropRowsBelowNonFolder();

  DeleteExpansions& expansions_;
};

#endif  // WORKER_REMOVAL_H_
