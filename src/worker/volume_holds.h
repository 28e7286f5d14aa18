// The one judge of whether a volume holds a record: whether the object at
// a record's name on a volume (one found mounted over a recorded folder)
// is the one the record describes, by the volume's own time keeping. The
// record may have been taken from another file system (the folder the
// volume covers), whose times are kept otherwise: where only the time
// differs, the content decides.
//
// Free function, on any thread: it stats and reads the disk and reads the
// event database, which takes its own lock.
#ifndef WORKER_VOLUME_HOLDS_H_
#define WORKER_VOLUME_HOLDS_H_

#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "session/file_event_db.h"
#include "worker/local_check.h"
#include "worker/local_state.h"

namespace volume_holds {

// Whether the object at the session path `path` of the session folder
// `session_folder` is the one its record (a folder with `is_dir`)
// describes, on a volume that keeps times as `times`:
//   - kModified: missing, of another kind, not a regular file where a file
//     is recorded, without a record, of another size, or its content read
//     differs from the record's MD4 (or cannot be read);
//   - a folder for a folder record: kAsRecorded;
//   - a file with the record's size and time (on a volume that keeps even
//     seconds, the same even second): `reader`'s judgement
//     (LocalState::AsRecorded: the record's mark vouches, else a read);
//   - a file with the record's size and another time: its MD4 read against
//     the record's.
// Without a `reader` nothing is read: size and time decide, and a time that
// differs is kModified. kUnknown when the reader's abort word broke a read
// off.
LocalCheck Holds(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir,
                 platform::TimeKeeping times, const LocalState* reader);

}  // namespace volume_holds

#endif  // WORKER_VOLUME_HOLDS_H_
