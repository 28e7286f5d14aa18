// Mount points inside a session folder, as the session layer sees them: the
// kept ones (FileEventDB's mount_point_table) and whether each is mounted
// now, plus the path helpers the worker and the look share. A kept mount
// point is away while it is missing or no longer on another device than its
// parent folder; the bare folder it leaves behind is a folder like any
// other, and the records below it are either the volume's (unmarked) or the
// bare folder's (FileEventDB::Side::kBare). A record whose side is not the
// mount point's present state is hidden: nothing of it is decided (no
// remove goes up for it, the rescan leaves it out) until that state comes
// back.
//
// Free functions, on any thread: each stats the disk and calls the event
// database, which takes its own lock.
#ifndef SESSION_MOUNT_POINTS_H_
#define SESSION_MOUNT_POINTS_H_

#include <vector>

#include "foundation/ustring.h"
#include "session/file_event_db.h"

namespace mount_points {

// Whether the session path `path` is `folder` or lies below it.
bool AtOrBelow(const ustring& path, const ustring& folder);

// The parent of the session path `path` ("/" for a top-level one).
ustring SessionParent(const ustring& path);

// The first of `away` at, above or below `path` ("" when none).
ustring Touching(const std::vector<ustring>& away, const ustring& path);

// Whether the folder at the full path `full` is on another device than its
// parent folder (a link is not followed; anything but a folder is not).
bool IsMounted(const ustring& full);

struct Kept {
  ustring path;  // "/a/b"
  bool away = false;
  // Not mounted at `path`, but its volume is mounted at this other folder
  // of the session folder: moved along with a folder above it (renamed
  // within the session). Not away: nothing of it is at `path` any more.
  ustring moved_to;
};

// The kept mount points of the session folder `session_folder` with their
// state now, in byte order, into `out` (those found moved:
// volume_identity.h). 0, or -1 when the kept ones cannot be read (`out`
// empty; logged).
int KeptNow(FileEventDB& db, const ustring& session_folder, std::vector<Kept>& out);

// The innermost of `kept` strictly above `path`, or null.
const Kept* Above(const std::vector<Kept>& kept, const ustring& path);

// Whether a record on `side` below a mount point in state `mp` is hidden.
// A folder kept for the server's objects below it (kLeft) never is.
bool Hidden(const Kept& mp, FileEventDB::Side side);

// After the record of `path` was written: its side below the innermost
// kept mount point above it (kBare while that is away; the mark dropped
// while it is mounted), when its object is on disk now. Nothing for a path
// below no kept mount point, marked kLeft, or whose object is gone (read
// before the volume went or came: it keeps its side). 0, or -1 (logged).
int MarkSide(FileEventDB& db, const ustring& session_folder, const ustring& path);

}  // namespace mount_points

#endif  // SESSION_MOUNT_POINTS_H_
