// RemoteRemove: the "remove" request for the recorded object of the event's
// path, and what its answer leaves of the path's rows. The removal sends it
// for a local delete; the upload sends it first when the user put an object
// of the other kind (a folder for a file, a file for a folder) where the
// recorded one was, since the server keeps the old object until it is
// removed there and takes no upload of the other kind over it.
//
// Built per use from the operation's environment, on the worker's thread
// (or a test's while that worker does not run). It takes no lock of its own:
// the connection's pool, the event database, the FilterDB and the event
// queue take theirs inside each call.
//
// Log component "worker_debug"; the lines keep the removal's texts.
#ifndef WORKER_REMOTE_REMOVE_H_
#define WORKER_REMOTE_REMOVE_H_

#include "foundation/file_op.h"
#include "session/db_file_info.h"
#include "transport/error_code.h"
#include "worker/operation.h"

// The reason the user interface is given, once, for a folder whose remove
// has waited past the limit for the server's changes below it
// (EventManager::FolderRemoveTurn::kWaitLong).
inline constexpr char kFolderRemoveWaitsForTheServer[] =
    "the folder's remove waits for the server: changes of other clients below it are fetched first";
// The same for a file's remove: another client may have put a folder at its
// path, which the remove would take along.
inline constexpr char kFileRemoveWaitsForTheServer[] =
    "the file's remove waits for the server: changes of other clients at its path are fetched first";

// Whether `info` (on disk) is a folder where `record` is a file, or a file
// where it is a folder. A path without a record, gone, or holding a link or
// a special file is of neither kind.
bool OtherKindThanRecord(const FILE_INFO& info, const DBFileInfo& record);

class RemoteRemove : public Operation {
 public:
  explicit RemoteRemove(const OperationEnv& env);

  // What the server's answer left.
  enum class Outcome {
    // The server holds no object there now (removed, or none was left to
    // remove, or its file changed since: that change comes down as a server
    // event); the rows at and below the path are dropped, and the path is
    // kept as removed at the removal's version (the reply's "sync_id") or
    // the newest one recorded at or below it, whichever is higher, so that
    // no older server change of it is taken for a new one
    // (FileEventDB::rmEventInfoRemoved).
    kGone,
    // The recorded folder changed on the server below it since it was
    // synchronised: it stays there and the rows stay; the caller decides
    // what is looked at again.
    kFolderKept,
    // Nothing sent for the recorded folder or file: a pull of the session
    // is open or owed (after a start, or after a pull that broke off), or
    // server changes pulled and not yet carried out wait at or below it
    // (for a file: a server folder at its path, or changes below that;
    // EventManager::BeginFolderRemove). The server would take them for
    // known and remove them with the folder that stands there. The rows
    // stay. Past the limit, the user interface is told once
    // (kFolderRemoveWaitsForTheServer or kFileRemoveWaitsForTheServer, as a
    // "locked_file" with ERR_TIMEOUT).
    kWaits,
    // Nothing sent for the recorded folder: a newer event of it was merged
    // into its queue node while this one was in hand, and decides next.
    // The rows stay.
    kSuperseded,
  };

  // Sends "remove" with `record`'s sync ids (see KnownBelow) for the
  // event's path, once the event queue gives it its turn. ERR_OK with
  // `outcome` set, or the transport's or the server's code (ERR_SYS when
  // the rows cannot be dropped), `outcome` then untouched.
  ErrorCode Send(const DBFileInfo& record, Outcome& outcome);

 private:
  // The "max_id" sent: a file's maxSyncID; a folder's, capped by the
  // session's stored sync id (what the daemon has met from the server).
  [[nodiscard]] uint64_t KnownBelow(const DBFileInfo& record) const;
};

#endif  // WORKER_REMOTE_REMOVE_H_
