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

// Whether the folder at the full path `full` is on another device than its
// parent folder (a link is not followed; anything but a folder is not).
bool IsMounted(const ustring& full);

// Whether the session path `path` is a folder on disk in the session folder
// `session_folder` (a link is not followed).
bool FolderOnDisk(const ustring& session_folder, const ustring& path);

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
// empty; logged). The kept ones come from the event database's memory
// (FileEventDB::getMountPoints); with none kept nothing else is read. One
// stat per kept mount point, and while one is away one read of the mount
// table: a caller that judges many paths (a pass) reads this once and
// judges each path by it.
int KeptNow(FileEventDB& db, const ustring& session_folder, std::vector<Kept>& out);

// The innermost of `kept` at or above the folder `folder`, or null: the
// mount point whose state decides for the records directly in it.
const Kept* Within(const std::vector<Kept>& kept, const ustring& folder);

// The innermost of `kept` strictly above `path`, or null: Within its parent.
const Kept* Above(const std::vector<Kept>& kept, const ustring& path);

// The side present below the kept mount point `mp` now: the bare folder's
// while it is away, the volume's while it is mounted.
FileEventDB::Side Present(const Kept& mp);
// The other: the side whose records are hidden below `mp` now.
FileEventDB::Side Absent(const Kept& mp);

// ---- The gate ----
// What a record at a path describes now. Every operation that trusts a
// record below a kept mount point (the upload, both removes, the download
// and its merge, the rescan, the expansions) acts on this answer and on no
// rule of its own.
enum class Stands {
  kFree,            // below no kept mount point: the mount rule plays no part
  kPresent,         // its object is on the side there now (no record: a new object is)
  kHidden,          // its object is on the side not there now: nothing of it is decided
  kKeptForServer,   // a folder kept only for the server's objects below it
};

struct Standing {
  Stands stands = Stands::kFree;
  FileEventDB::Side side = FileEventDB::Side::kVolume;     // the record's mark
  FileEventDB::Side present = FileEventDB::Side::kVolume;  // the side there now (kVolume when kFree)
  ustring mount_point;                                     // the innermost kept one above ("" when kFree)
  bool away = false;                                       // whether that one is away
  // For a server change of the path (WaitsFor): the innermost kept mount
  // point at or above it (the path itself included) while that one is away
  // (a moved one is not: nothing of it is at its path), and the first away
  // one strictly below it, which the remove of a folder around it would
  // take with the bare folder. "" for none.
  ustring away_at;
  ustring away_below;

  bool operator==(const Standing&) const = default;
};

// The answer for the record of `path` marked `side`, against the kept
// mount points `kept` and their states (KeptNow). The mount point's own
// record is above it, not below.
Standing Judge(const std::vector<Kept>& kept, const ustring& path, FileEventDB::Side side);

// Judge for the record of `path` as the event database and the disk have
// it now; a path without a record is on the side there now (kPresent, or
// kFree). 0, or -1 when the kept mount points or the mark cannot be read
// (logged): nothing may be decided then.
int Ask(FileEventDB& db, const ustring& session_folder, const ustring& path, Standing& out);
// The same against the kept mount points `kept` read once for many paths
// (KeptNow, at the start of a pass). The record's mark is read only below
// a kept mount point: elsewhere the answer is kFree, whatever the mark
// (a folder kept for the server's objects is acted on only by the removes,
// which read its mark themselves), so that a session with nothing kept
// asks the database nothing. 0, or -1 when the mark cannot be read.
int Ask(FileEventDB& db, const std::vector<Kept>& kept, const ustring& path, Standing& out);

// What a pulled server change waits for: the side `side` of the kept mount
// point `mount_point` ("" when it waits for nothing).
struct Wait {
  ustring mount_point;
  FileEventDB::Side side = FileEventDB::Side::kVolume;
};

// What the pulled server change of a path waits for, by the gate's answer
// `gate` for that path (Ask) and whether the path has a record
// (`recorded`); `remove` for a remove:
//   - kHidden: the side of its record, at the gate's mount point;
//   - a record of the bare folder while its volume is away (kPresent): it
//     is there to act on; only a remove waits, for an away mount point
//     below its path (a folder removed around it);
//   - else the volume of the away mount point at or above the path, or for
//     a remove the first away one below it.
// Reads nothing: the answer is whole in `gate`, read once for the event.
Wait WaitsFor(const Standing& gate, bool remove, bool recorded);

// After the record of `path` was written for the object an operation read
// while the gate answered `read`: the record takes the side that object was
// on (read.present), whatever the mount state is by now. Nothing for a
// path below no kept mount point (at the read) or a folder kept for the
// server's objects. 0, or -1 (logged).
int MarkSide(FileEventDB& db, const ustring& path, const Standing& read);

}  // namespace mount_points

#endif  // SESSION_MOUNT_POINTS_H_
