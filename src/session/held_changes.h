// Server changes held while a volume mounted in the session folder is away.
// The worker keeps such a change in the session's event database
// (FileEventDB::holdServerChange) and finishes its event, so that the pull
// goes on; once the volume is back, ReleaseHeldServerChanges puts the
// changes held for its mount point into the queue again, where the worker
// carries them out against the volume's own files.
#ifndef SESSION_HELD_CHANGES_H_
#define SESSION_HELD_CHANGES_H_

#include <cstdint>

#include "foundation/ustring.h"

class EventManager;
class FileEventDB;

// Queues (PushServerEvent, session `sess_id`) the server changes `db` holds
// for the kept mount point `mount_point`, in the order the server made
// them, each as it was pulled, and then forgets exactly those rows. A kill
// between the two queues them again at the next release: the worker's echo
// tests drop a change already recorded. A change held again meanwhile (the
// volume gone again before its event ran) keeps its new row. The caller
// checks that the volume is present; a worker that finds it away holds the
// change again.
//
// Any thread; takes the database's lock, then (released) the queue's.
// The number of changes queued (0 when none is held), or -1 when they
// cannot be read (nothing queued) or forgotten (they stay held and come
// again at the next release).
int ReleaseHeldServerChanges(EventManager& events, FileEventDB& db, uint64_t sess_id, const ustring& mount_point);

#endif  // SESSION_HELD_CHANGES_H_
