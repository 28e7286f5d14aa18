// Setting the user's object aside under its conflict name after a server
// reply or a transfer, as the daemon's own act, and only while the path
// still holds the object the operation looked at.
#ifndef WORKER_CONFLICT_ASIDE_H_
#define WORKER_CONFLICT_ASIDE_H_

#include <cstdint>

#include "foundation/file_identity.h"
#include "foundation/ustring.h"

enum class Aside {
  kMoved,        // under its conflict name
  kOtherObject,  // the path holds another object, or none: nothing moved
  kFailed,       // it could not be moved (logged by ConflictRename)
};

// Moves the object at `full`, a path of session `sess_id`, to its conflict
// name with `client_name` and `reason` (ConflictRename), when it is still
// the object `looked_at` (FileIdentity::SameObject), taken before the
// operation's exchange or transfer began. Whatever stands there now was put
// there since: another worker's download of the server's version, or a
// change of the user's, each of which has its own event; the rename would
// set aside an object the operation never looked at.
//
// The check runs right before each rename under the file layer's rename
// mutex, and each attempt is an own-changes act (OwnChanges::Act::Moved for
// the one that moves), so no rename or move into place of another worker
// comes between; a change the user makes in that instant cannot be
// excluded. The act's lock is held for one candidate's rename at a time,
// never across the candidates that were taken. The watcher then
// does not report the old name as the user's remove; the object under its
// conflict name goes to the server as a new one.
//
// Lock order: the own-changes table's lock, then the rename mutex; neither
// is held when the call returns.
Aside MoveAside(uint64_t sess_id, const ustring& full, const FileIdentity& looked_at, const ustring& client_name,
                const char* reason);

#endif  // WORKER_CONFLICT_ASIDE_H_
