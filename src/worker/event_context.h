// EventContext: everything resolved for the event a worker holds, and the
// one function that resolves it and decides whether the event runs.
//
// A Worker owns one EventContext and touches it from its own thread only
// (a test may fill one while no worker thread runs). Nothing here takes a
// lock of its own: ResolveEventContext reads the registry (its mutex), the
// connection manager (its lock) and the session's event database (its own
// mutex), each taken and released inside that call. The context's
// connection shares the connection's channel pool for as long as it is kept.
//
// Log component "worker_debug"; lines quote the worker's id as
// "Worker (%d)", as the worker's own lines do.
#ifndef WORKER_EVENT_CONTEXT_H_
#define WORKER_EVENT_CONTEXT_H_

#include <cstdint>
#include <optional>

#include "foundation/file_op.h"
#include "foundation/ustring.h"
#include "server/connection.h"
#include "session/db_file_info.h"
#include "session/event.h"
#include "session/mount_points.h"
#include "session/registry.h"

class ConnectionManager;

struct EventContext {
  Event current_event;
  Registry::Entry root_entry;
  DBFileInfo database_record;  // cleared when the path has no record
  ustring working_directory;   // local_path + "/" + kWorkingDirName
  ustring sign_directory;      // config_path + "/db/sign"
  ustring full_path;           // local_path, or local_path + the event's path
  // The gate's answer for the path (session/mount_points.h) taken by the
  // operation before it read the local object (Operation::AskGate): the
  // record it writes takes the side of that object. None until asked.
  std::optional<mount_points::Standing> gate_at_read;
  // Set for a server remove whose path lies below a local object that is
  // neither a folder nor a link (a file, a special file): the session holds
  // nothing at the path, and nothing on disk is looked at through it; only
  // the path's rows are the removal's to drop (Removal::RemoveLocal).
  bool below_non_folder = false;
  // The session's connection: shares its channel pool. Set by
  // ResolveEventContext for each event; clear() leaves it, and the worker's
  // loop drops it at the top of each pass and before each rest.
  Connection connection;

  // Empties everything above but the connection.
  void clear();

  // Copies database_record; 0.
  int GetDatabaseInfo(DBFileInfo& out) const;
  // FSStat of full_path (exact-case); even seconds on an MS-DOS session.
  // 0, or -1 when the path cannot be examined.
  int GetFilesystemInfo(FILE_INFO& info) const;
  // Whether current_event's path may be acted on: syntax, "/" only for a
  // folder, and no existing link between the session folder (root_entry's
  // local_path) and the last component. Reads the disk (lstat), writes
  // nothing.
  bool PathIsUsable() const;
  // The first existing component between the session folder and the last
  // one that is not a real folder (PathIsUsable's look at the disk).
  enum class Above { kFoldersOnly, kLink, kNonFolder };
  Above FirstNonFolderAbove() const;
  // Whether the session folder exists as a folder (a link to one counts).
  bool RootIsPresent() const;
};

// What becomes of the event in hand once its context is resolved.
enum class ContextVerdict {
  kRun,       // carry it out: the context is filled (a server remove
              // below a local non-folder too: below_non_folder)
  kFinish,    // drop it as done (session or connection gone, unusable path,
              // a local change in a read-only session, the root folder, a
              // path below a non-recursive session's top level)
  kGiveBack,  // give it back to the queue for later (session folder
              // missing, session paused)
};

// Resolves context.current_event: its session's entry from `registry`, the
// session's connection from `connections`, the paths, and the path's record
// from the session's event database, deciding the verdict on the way and
// logging why an event does not run (`worker_id` names the worker). The
// connection is stored once found; the entry and the paths once the
// connection is; the record only with kRun. The caller acts on the
// verdict: this neither finishes nor gives back anything.
ContextVerdict ResolveEventContext(EventContext& context, const Registry& registry, ConnectionManager& connections,
                                   int worker_id);

#endif  // WORKER_EVENT_CONTEXT_H_
