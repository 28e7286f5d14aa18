// Server changes that wait for a side of a kept mount point. While the
// volume mounted there is away (mount_points::KeptNow), a pulled change at
// or below its mount point has only the bare folder left behind to act on:
// a download would land there and its record would describe that copy,
// which the volume's own file then seems to have changed. And while the
// volume is mounted, a change of a record of the bare folder (the gate's
// kHidden) would land on the volume, over its object at that name. Either
// change is kept in the event database instead
// (FileEventDB::holdServerChange, with the side it waits for) and its event
// finishes, so that the session's pull goes on; ReleaseHeldServerChanges
// (session/held_changes.h) queues it again once that side is there, and
// its row stays until the worker is done with the released event
// (Settled).
//
// Free functions, on the worker's thread: they call the event database,
// which takes its own lock.
#ifndef WORKER_AWAY_HOLD_H_
#define WORKER_AWAY_HOLD_H_

#include "foundation/ustring.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"

class Event;

namespace away_hold {

// The reason the user interface is given for a file whose server change
// waits for the bare folder (Operation::ReportFileError).
inline constexpr char kWaitsForTheBareFolder[] =
    "the server's change waits until the volume mounted above is away: the file is the folder's beneath it";

// What a server change waits for (mount_points::WaitsFor, asked on the
// gate's answer for the event: Operation::AskGate).
using Wait = mount_points::Wait;

// Keeps `ev` as waiting for `wait` (one line: DEBUG for the volume, whose
// absence the look reports once; INFO for the bare folder, whose file the
// caller also reports to the user interface). 0, or -1 when it cannot be
// kept (logged): the event must not finish then.
int Hold(FileEventDB& db, const Event& ev, const Wait& wait);

// The server event `ev` is done (carried out, or found no longer needed:
// an echo, older than a removal, filtered; not held again): forgets what
// was held for its path no newer than it, and for a folder's remove what
// was held below it (FileEventDB::forgetHeldServerChangesUpTo). Nothing for
// a local event or a forced download (MAX_SYNC_ID). A failure is logged:
// the row comes again at the next start, where the echo tests drop it.
void Settled(FileEventDB& db, const Event& ev);

}  // namespace away_hold

#endif  // WORKER_AWAY_HOLD_H_
