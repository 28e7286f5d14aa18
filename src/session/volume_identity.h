// Which volume is mounted at a kept mount point (mount_points.h), so that a
// volume missing at its mount point can be told moved from away. A folder
// above a mount point renamed within the session folder takes the mount
// along: the volume is then mounted at the new path, and nothing of it is
// at the old one. A volume unmounted (a disk unplugged, a share dropped) is
// away: mounted nowhere, or elsewhere over another folder.
//
// A volume is known by its root's st_dev and st_ino and by the inode of the
// folder it covers (the mount point's entry in its parent's listing, which
// shows the covered folder, not the volume's root). The covered folder
// moves with the rename and keeps its inode; the other two alone would take
// a disk plugged in after the one that went for it (the same device number
// and root inode of a file system of the same kind), or the same file
// system bound at a second folder. Only all three meeting counts as moved;
// a volume kept by an older build (none kept) or one that cannot be read is
// away as before, which keeps the server's objects.
//
// Free functions, on any thread: they stat the disk, read
// /proc/self/mountinfo, and call the event database, which takes its own
// lock.
#ifndef SESSION_VOLUME_IDENTITY_H_
#define SESSION_VOLUME_IDENTITY_H_

#include <string>
#include <vector>

#include "foundation/ustring.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"

namespace volume_identity {

// The volume mounted at the full path `full` (a folder) into `out`; false
// when its root or the folder it covers cannot be read.
bool Read(const ustring& full, FileEventDB::MountVolume& out);

// After the kept mount point `path` of the session folder `session_folder`
// was noted while mounted: keeps the volume there, when none is kept for it
// or another one was (by device and root). One read of the kept volumes
// and one stat; the parent's listing only when the volume is new. A failure
// is only logged.
void Keep(FileEventDB& db, const ustring& session_folder, const ustring& path);

// For each of `kept` (KeptNow's) that is away: when the volume last seen
// there is mounted now at another folder of the session folder, that
// folder's session path goes into `moved_to` and `away` becomes false. One
// forgotten since `kept` was read (its volume's remove, on another thread)
// leaves `kept`. Nothing is read unless one is away; a failure leaves them
// away (logged).
void FindMoved(FileEventDB& db, const ustring& session_folder, std::vector<mount_points::Kept>& kept);

// Reads the mount table's text (/proc/self/mountinfo) into `out`; false
// when it cannot be read.
using MountTableReader = bool (*)(std::string& out);
// Puts `reader` in place of the real reading (null: the real one again),
// for a test that counts or refuses the reads. Process-wide; set while no
// other thread reads.
void SetMountTableReaderForTest(MountTableReader reader);
// The real reading, for such a reader to call.
bool ReadMountTable(std::string& out);

}  // namespace volume_identity

#endif  // SESSION_VOLUME_IDENTITY_H_
