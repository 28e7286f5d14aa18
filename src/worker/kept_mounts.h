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

#include <atomic>
#include <functional>
#include <vector>

#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "session/mount_points.h"
#include "worker/local_check.h"

class FileEventDB;

namespace kept_mounts {

// After the record of `path` ("/a/b", `is_dir` for a folder) was written in
// the session folder `session_folder`: keeps each folder between the
// session folder and the object (the object itself when a folder) that is
// a mount point now, with the volume mounted there (volume_identity::Keep).
// Two stats when the object's folder is on the session folder's device; a
// failure is only logged.
//
// A folder found a mount point that was not kept, and whose records were
// written before, holds them for the folder the volume now covers: the
// records below it that the volume does not hold as recorded become the
// bare folder's (KeepOver), so that the volume's object at such a name
// goes up under a conflict name, no upload replaces the server's version,
// and that version comes down onto the volume in its place
// (Upload::SetAsideBesideHidden). Note judges them by the volume's time
// keeping (volume_holds::Holds), reading their content where size and time
// do not tell, with the abort word `abort_flag` (a read broken off keeps
// nothing: the next write or rescan judges again); without one, by kind,
// size and time only. The object just written is the volume's.
void Note(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir,
          const std::atomic<int>* abort_flag = nullptr);

// Whether the volume's object at the session path `path` (recorded as a
// folder with `is_dir`) is the one its record describes: kAsRecorded,
// kModified (the bare folder's), or kUnknown (a read broken off).
using CoveredJudge = std::function<LocalCheck(const ustring& path, bool is_dir)>;

// Keeps the folder `mount_point` of the session folder `session_folder`, a
// mount point now and not among `kept` (the kept mount points), with the
// records below it that `judge` does not find as recorded marked the bare
// folder's (a folder's whole subtree with it), in one transaction
// (FileEventDB::keepMountPointOver), and then its volume
// (volume_identity::Keep). Records below a kept mount point inside it are
// that one's and left alone, and so are records marked already. 1 when kept
// here (logged, with the count of bare records), 0 when kept meanwhile or
// without a folder record, -1 when the database failed (logged), -2 when
// `judge` was broken off (nothing kept either way).
int KeepOver(FileEventDB& db, const ustring& session_folder, const ustring& mount_point,
             const std::vector<ustring>& kept, const CoveredJudge& judge);

// The judge of Note without an abort word: the object at `path` in
// `session_folder` has the kind of its record and, for a file, its size
// and time, on a volume that keeps times as `times` (volume_holds::Holds
// without a read).
LocalCheck SameKindSizeAndTime(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir,
                               platform::TimeKeeping times = platform::TimeKeeping::kExact);

}  // namespace kept_mounts

#endif  // WORKER_KEPT_MOUNTS_H_
