#include "worker/conflict_aside.h"

#include "foundation/conflict_rename.h"
#include "session/own_changes.h"

Aside MoveAside(uint64_t sess_id, const ustring& full, const FileIdentity& looked_at, const ustring& client_name,
                const char* reason) {
  OwnChanges::Act act(OwnChanges::Instance(), sess_id);
  ConflictRenameSteps steps;
  steps.may_move = [&] { return looked_at.SameObject(FileIdentity::Of(full)); };
  steps.moved = [&](const ustring& to) { act.Moved(full.c_str_utf8(), to.c_str_utf8()); };
  const int rc = ConflictRename(full, client_name, reason, steps);
  if (rc == 0) return Aside::kMoved;
  return rc == kConflictRenameDeclined ? Aside::kOtherObject : Aside::kFailed;
}
