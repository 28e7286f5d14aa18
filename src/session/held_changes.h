// Server changes held while their side of a kept mount point is not there.
// The worker keeps such a change in the session's event database
// (FileEventDB::holdServerChange) and finishes its event, so that the pull
// goes on: a change for the volume while it is away, and a change of a
// record of the bare folder while the volume covers it. Once that side is
// there again (the volume back, or gone again), ReleaseHeldServerChanges
// puts the changes held for it into the queue again, where the worker
// carries them out against that side's own files. A held change stays in
// the database until the worker has carried it out or found it no longer
// needed (FileEventDB::forgetHeldServerChangesUpTo, at the end of the
// event): a stop or a kill at any moment after the release loses none.
#ifndef SESSION_HELD_CHANGES_H_
#define SESSION_HELD_CHANGES_H_

#include <cstdint>
#include <set>

#include "foundation/ustring.h"
#include "session/file_event_db.h"

class EventManager;

// Queues (PushServerEvent, session `sess_id`) the server changes `db` holds
// for the kept mount point `mount_point` that wait for the side `present`
// (the one there now: mount_points::Present), in the order the server made
// them, each as it was pulled, except those whose row id is in `released`:
// the caller's memory of the rows of this mount point it queued before in
// this run, whose events are in the queue or already carried out. The rows
// stay; `released` then holds the ids of the rows queued now or before that
// are still held (the ids of rows forgotten meanwhile leave it, so it never
// outgrows the table).
//
// A change held again (the volume gone again before its event ran) or a
// newer change held for the same path gets a new row id, so it is queued
// at the next release. After a restart (`released` empty) every held change
// is queued again: one that was carried out before the kill but not yet
// forgotten is met by the worker's echo tests (no newer than its record,
// older than a removal) and does nothing, and its row goes then. The
// caller checks which side is present; a worker that finds the other one
// there by then holds the change again.
//
// Any thread; takes the database's lock, then (released) the queue's.
// The number of changes queued now (0 when none is held or all were
// queued before), or -1 when they cannot be read (nothing queued,
// `released` untouched).
int ReleaseHeldServerChanges(EventManager& events, FileEventDB& db, uint64_t sess_id, const ustring& mount_point,
                             FileEventDB::Side present, std::set<uint64_t>& released);

#endif  // SESSION_HELD_CHANGES_H_
