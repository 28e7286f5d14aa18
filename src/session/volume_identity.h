// Which volume is mounted at a kept mount point (mount_points.h), so that a
// volume missing at its mount point can be told moved from away, and a
// volume mounted at a kept mount point told from another one mounted there
// in its place. A folder above a mount point renamed within the session
// folder takes the mount along: the volume is then mounted at the new
// path, and nothing of it is at the old one. A volume unmounted (a disk
// unplugged, a share dropped) is away: mounted nowhere, or elsewhere over
// another folder.
//
// What is kept of a volume, and what each part rules out:
//   - its root's st_dev and st_ino, and the inode of the folder it covers
//     (the mount point's entry in its parent's listing). The covered folder
//     moves with a rename and keeps its inode, so a volume over another
//     folder (the same file system bound at a second place) is not the one
//     moved. Device and root alone rule out little: a stick plugged in
//     after another gets the same device number (a FAT or exFAT stick's is
//     its block device's; tmpfs, FUSE and NFS hand them out lowest free
//     first), and a FAT root inode is always 1. The covered folder does not
//     tell another volume mounted at the renamed place either.
//   - the mount's file-system type and source (/proc/self/mountinfo): the
//     type rules out a volume of another kind; the source one from another
//     device or share, but only where the volume carries no id of its own
//     (below): a share's name may be spelled another way at the next mount
//     (//SERVER/share, //server/share), and a stick plugged into another
//     port is mounted from another device node.
//   - a file-system id read from the volume (statfs f_fsid), kept only when
//     it is more than the device number again: file systems that take it
//     from the volume's own UUID or serial, or from a random one made at
//     mount time (ext4, btrfs, CIFS, tmpfs), tell two volumes apart with
//     it; FAT, exFAT and XFS give only the device number, which changes
//     with the device node and is the same for another stick at that node,
//     and NFS and FUSE give none.
//   - a block device's UUID (its link in /dev/disk/by-uuid, where udev keeps
//     one): FAT's and exFAT's volume serial, which tells two sticks apart
//     unless one is a copy of the other's image.
//   - a sample of the volume's file records (by relative path, size and
//     time: the first and the last few by path) found on the volume there.
// None of it rules out a volume that copies another one whole (a disk
// image, or the same files copied with their times onto a stick of the
// same kind with the same serial): that one is taken for the kept volume.
//
// Moved: a kept mount point that is away counts as moved only when a mount
// elsewhere in the session folder matches all of the above and every
// sampled record (FindMoved). Another volume at the kept place: it counts
// as another one when its type or root inode differ; else the ids of the
// volume's own that both sides carry decide first: a UUID or a file-system
// id that differs says another, an equal one says the kept one whatever
// the source. Only where the two share no such id does a source that
// differs say another, or fewer than half the sampled records found on it
// (a volume edited on another machine is still the kept one; one emptied
// there, or while the daemon was stopped, is taken for another, which
// keeps the server's objects). That sample is taken once per mount, not at
// every look, so that the user's own removes on the volume are not taken
// for another volume before they are carried out. Its device number may
// differ (the same stick plugged into another port). When in doubt (a
// mount point kept by an older build, which kept only the first three, or
// a volume that cannot be read) a kept volume is neither moved nor
// replaced: it stays away, and at its own place it is the kept one, as
// before.
//
// Free functions, on any thread: they stat the disk, read
// /proc/self/mountinfo, and call the event database, which takes its own
// lock.
#ifndef SESSION_VOLUME_IDENTITY_H_
#define SESSION_VOLUME_IDENTITY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/ustring.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"

namespace volume_identity {

// The volume mounted at the full path `full` (a folder) into `out`; false
// when its root, the folder it covers or its mount cannot be read.
bool Read(const ustring& full, FileEventDB::MountVolume& out);

// The name of the link in the folder `dir` (as /dev/disk/by-uuid) that
// leads to the device `device`; "" when none does.
ustring UuidIn(const ustring& dir, const ustring& device);

// How many of the sampled file records of a kept volume were looked for,
// and how many were found with their size and time.
struct Sampled {
  size_t checked = 0;
  size_t matched = 0;
};

// Looks for the sampled file records of the volume kept at the mount point
// `mount_point` below the full path `full` (where a volume is mounted
// now). 0, or -1 when the records cannot be read (logged).
int SampleAt(FileEventDB& db, const ustring& mount_point, const ustring& full, Sampled& out);

// Whether `there`, mounted over another folder of the session folder, is
// the volume `kept` moved along with a folder above its mount point, by
// what the two carry and by `sample` (SampleAt there). False for a volume
// kept by an older build.
bool IsMoved(const FileEventDB::MountVolume& kept, const FileEventDB::MountVolume& there, const Sampled& sample);

// Whether `there`, mounted at the kept mount point, is another volume than
// `kept`, by what the two carry (an id of the volume's own before the
// source) and by `sample` (SampleAt there; an empty one when not taken,
// and it tells only where no such id does). False for a volume kept by an
// older build.
bool IsAnother(const FileEventDB::MountVolume& kept, const FileEventDB::MountVolume& there, const Sampled& sample);

// After the kept mount point `path` of the session folder `session_folder`
// was noted while mounted: keeps the volume there when none is kept for it,
// or only what an older build kept (then as that build did: when its device
// or root differs, or to add what the volume carries). A volume kept with
// what it carries is not replaced here: MeetAnother tells whether the one
// there is another. One read of the kept volumes and one stat; the parent's
// listing and the mount table only when the volume is kept anew. A failure
// is only logged.
void Keep(FileEventDB& db, const ustring& session_folder, const ustring& path);

// The session paths of the folders strictly below the session folder
// `session_folder` that something is mounted at now, as
// /proc/self/mountinfo lists them (the session folder by its real path, as
// mountinfo names mount points); none when it cannot be read.
std::vector<ustring> MountedWithin(const ustring& session_folder);

// For each of `kept` (KeptNow's) that is away: when the volume last seen
// there is mounted now at another folder of the session folder (IsMoved),
// that folder's session path goes into `moved_to` and `away` becomes
// false. One forgotten since `kept` was read, or while it is judged (its
// volume's remove, on another thread), leaves `kept`. Nothing is read
// unless one is away; a failure leaves them away (logged).
void FindMoved(FileEventDB& db, const ustring& session_folder, std::vector<mount_points::Kept>& kept);

// For each of `kept` (KeptNow's) at, above or below the session path `path`
// that is mounted at its path: when the volume there is another than the one
// kept (IsAnother), the kept one is given up as a volume gone for good is:
// its records go (its objects stay on the server and are no longer
// synchronised here), the mount point's record is kept for those objects,
// what was held for it goes, and the mount point is kept for the volume
// there now, whose files are then new to the daemon (one with the content
// of the server's object at its name is taken as that object; one that
// differs goes up under a conflict name). The same volume found with
// another device number is kept anew. The mount points whose volume was
// given up, in `kept`'s order. Failures are logged: that one is judged
// again at the next pass or look. Nothing is read unless one is mounted
// there; then the kept volumes, the mount table and the volume's root, and
// the sample only when nothing the volume carries tells it.
std::vector<ustring> MeetAnother(FileEventDB& db, const ustring& session_folder,
                                 const std::vector<mount_points::Kept>& kept, const ustring& path);

// The moved rule of an operation at the session path `path` (a rescan's
// folder, a remove): each of `kept` (KeptNow's) found moved (moved_to) at
// or below `path` is forgotten with the bare folder's marks below it
// (FileEventDB::forgetMountPoint), so that the old path is met as any
// folder renamed; every moved one leaves `kept`, as nothing of it is at its
// old path. One that cannot be forgotten stays in `kept` (not away: nothing
// of its old path is kept out); -1 then (logged), else 0.
int ForgetMoved(FileEventDB& db, const ustring& path, std::vector<mount_points::Kept>& kept);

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
