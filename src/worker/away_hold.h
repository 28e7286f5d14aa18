// Server changes that wait for a volume mounted in the session folder.
// While such a volume is away (mount_points::KeptNow), a pulled change at or
// below its mount point has only the bare folder left behind to act on: a
// download would land there and its record would describe that copy, which
// the volume's own file then seems to have changed. The change is kept in
// the event database instead (FileEventDB::holdServerChange) and its event
// finishes, so that the session's pull goes on; ReleaseHeldServerChanges
// (session/held_changes.h) queues it again once the volume is back, and
// its row stays until the worker is done with the released event
// (Settled).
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
// `session_folder` must wait for, as the gate has the kept mount points
// now (mount_points::AwayFor): the innermost at or above its path when
// away; for a remove (`remove`) else one below it (a folder removed around
// the volume). "" when none is away, or when the kept mount points cannot
// be read (logged).
ustring AwayFor(FileEventDB& db, const ustring& session_folder, const Event& ev, bool remove);

// Keeps `ev` as waiting for `mount_point` (one DEBUG line). 0, or -1 when
// it cannot be kept (logged): the event must not finish then.
int Hold(FileEventDB& db, const Event& ev, const ustring& mount_point);

// The server event `ev` is done (carried out, or found no longer needed:
// an echo, older than a removal, filtered; not held again): forgets what
// was held for its path no newer than it, and for a folder's remove what
// was held below it (FileEventDB::forgetHeldServerChangesUpTo). Nothing for
// a local event or a forced download (MAX_SYNC_ID). A failure is logged:
// the row comes again at the next start, where the echo tests drop it.
void Settled(FileEventDB& db, const Event& ev);

}  // namespace away_hold

#endif  // WORKER_AWAY_HOLD_H_
