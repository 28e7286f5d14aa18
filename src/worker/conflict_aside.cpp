#include "worker/conflict_aside.h"

#include <optional>

#include "foundation/conflict_rename.h"
#include "session/own_changes.h"

Aside MoveAside(uint64_t sess_id, const ustring& full, const FileIdentity& looked_at, const ustring& client_name,
                const char* reason) {
  // The act spans one attempt: the watcher waits behind one rename, never
  // behind the candidates that were taken.
  std::optional<OwnChanges::Act> act;
  ConflictRenameSteps steps;
  steps.attempt = [&] { act.emplace(OwnChanges::Instance(), sess_id); };
  steps.may_move = [&] { return looked_at.SameObject(FileIdentity::Of(full)); };
  steps.moved = [&](const ustring& to) {
    act->Moved(full.c_str_utf8(), to.c_str_utf8());
    act.reset();
  };
  steps.not_moved = [&] { act.reset(); };
  const int rc = ConflictRename(full, client_name, reason, steps);
  if (rc == 0) return Aside::kMoved;
  return rc == kConflictRenameDeclined ? Aside::kOtherObject : Aside::kFailed;
}
