// Mount points inside a session folder. A sub-folder that is a file system
// of its own (a USB disk, a network share) can go away with everything
// below it while the records stay: nothing below it was deleted by the
// user, and nothing of it may be removed on the server or fetched again
// into the bare folder left behind. The event database keeps every
// sub-folder that was a mount point when a record at or below it was
// written (Note); a kept one that is missing now, or no longer a mount
// point, is away (mount_points::KeptNow), until it is mounted again.
//
// "A mount point" is a folder on another device than its parent folder: a
// bind mount of the same file system is not told apart from a folder.
//
// The worker's part (kept_mounts): keeping the mount points a written
// record lies on. The kept mount points' states, the records' sides, the
// gate that judges by them and the path helpers (AtOrBelow, SessionParent)
// are the session layer's (session/mount_points.h, namespace
// mount_points), shared with the look at the kept mount points.
//
// Free functions, on any thread: each stats the disk and calls the event
// database, which takes its own lock.
#ifndef WORKER_KEPT_MOUNTS_H_
#define WORKER_KEPT_MOUNTS_H_

#include "foundation/ustring.h"
#include "session/mount_points.h"

class FileEventDB;

namespace kept_mounts {

// After the record of `path` ("/a/b", `is_dir` for a folder) was written in
// the session folder `session_folder`: keeps each folder between the
// session folder and the object (the object itself when a folder) that is
// a mount point now, with the volume mounted there (volume_identity::Keep).
// Two stats when the object's folder is on the session folder's device; a
// failure is only logged.
void Note(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir);

}  // namespace kept_mounts

#endif  // WORKER_KEPT_MOUNTS_H_
