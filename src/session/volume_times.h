// How the files' times of each volume in a session folder are kept
// (platform::TimeKeeping): a file's time is judged by the file system it is
// on, not by the session folder's. The answer for a folder (the session
// folder, a kept mount point while it is mounted) is found once per mount
// by statfs and kept in memory with the id of the mount the folder is on
// (platform::MountInstanceOf): a folder on another mount than its kept
// answer's (another volume mounted there, whoever meets it first: the
// look, a rescan, an operation) is asked anew. The look also forgets a
// mount point's answer when it finds the volume away or back, and a
// removed session's answers. A session that keeps no mount point asks
// nothing beyond its own folder's answer, found when the session was made
// (Registry::Entry::times).
//
// Free functions, on any thread (the kept answers take their own lock).
#ifndef SESSION_VOLUME_TIMES_H_
#define SESSION_VOLUME_TIMES_H_

#include <vector>

#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "session/mount_points.h"

namespace volume_times {

// The time keeping of the file system at the folder `full` (a full path):
// kept from the first ask on while the folder is on the same mount (one
// statx per call to tell). A folder whose file system cannot be asked
// counts as one with another clock (the widest margin: a file may be read
// once more, an edit is never taken as recorded), and is asked again next
// time. Where the mount cannot be told (a kernel without mount ids), the
// answer is kept by the folder alone, until forgotten.
platform::TimeKeeping Of(const ustring& full);

// Drops the kept answer of the folder `full`.
void Forget(const ustring& full);

// Drops the kept answers of the folder `folder` and of every folder below
// it (a removed session's).
void ForgetBelow(const ustring& folder);

// The time keeping of the files in the folder `folder` ("/a/b", "/" the
// session folder's top) of the session folder `session_folder`, whose own
// file system keeps times as `session`: that of the innermost kept mount
// point at or above `folder` that is mounted there now (by the states in
// `kept`, KeptNow); `session` when there is none (nothing is asked then).
platform::TimeKeeping InFolder(const std::vector<mount_points::Kept>& kept, const ustring& session_folder,
                               const ustring& folder, platform::TimeKeeping session);

// The time keeping of the object an operation reads while the gate answers
// `gate` for its path: the volume's when its innermost kept mount point
// above is mounted, else `session` (a bare folder left by an away volume is
// taken as on the session folder's file system).
platform::TimeKeeping Under(const mount_points::Standing& gate, const ustring& session_folder,
                            platform::TimeKeeping session);

}  // namespace volume_times

#endif  // SESSION_VOLUME_TIMES_H_
