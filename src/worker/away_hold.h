// Server changes that wait for a volume mounted in the session folder.
// While such a volume is away (kept_mounts::Away), a pulled change at or
// below its mount point has only the bare folder left behind to act on: a
// download would land there and its record would describe that copy, which
// the volume's own file then seems to have changed. The change is kept in
// the event database instead (FileEventDB::holdServerChange) and its event
// finishes, so that the session's pull goes on; ReleaseHeldServerChanges
// (session/held_changes.h) queues it again once the volume is back.
//
// Free functions, on the worker's thread: they stat the kept mount points
// and call the event database, which takes its own lock.
#ifndef WORKER_AWAY_HOLD_H_
#define WORKER_AWAY_HOLD_H_

#include "foundation/ustring.h"

class Event;
class FileEventDB;

namespace away_hold {

// The away mount point the server change `ev` of the session folder
// `session_folder` must wait for: one at or above its path; for a remove
// (`remove`) also one below it (a folder removed around the volume). ""
// when none is away.
ustring AwayFor(FileEventDB& db, const ustring& session_folder, const Event& ev, bool remove);

// Keeps `ev` as waiting for `mount_point` (one DEBUG line). 0, or -1 when
// it cannot be kept (logged): the event must not finish then.
int Hold(FileEventDB& db, const Event& ev, const ustring& mount_point);

}  // namespace away_hold

#endif  // WORKER_AWAY_HOLD_H_
