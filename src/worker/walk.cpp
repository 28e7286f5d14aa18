// The walk's pieces kept out of walk.h: the working-folder test, the
// session-path join and the expansion's handler.
#include "worker/walk.h"

#include "foundation/copy_across.h"
#include "session/event_generator.h"
#include "session/session_path.h"
#include "worker/worker_log.h"

bool IsWorkingDirName(const ustring& name) { return ustring::compare(name, kWorkingDirName, true) == 0; }

ustring SessionJoin(const ustring& folder, const ustring& rel) {
  if (folder == "/") return rel;
  ustring out = folder;
  out += rel;
  return out;
}

bool ExpandHandler::Skip(const DIR_ENTRY& entry, const ustring& full) const {
  // A copy's temporary (CopyAcross) is never the user's, at any depth.
  if (entry.type == FT_FILE && IsCopyTemporaryName(entry.name.c_str_utf8())) return true;
  return full.length() == root_len + 1 + entry.name.length() && IsWorkingDirName(entry.name);
}

bool ExpandHandler::operator()(const DIR_ENTRY& entry, const ustring& full) {
  if (entry.type != FT_DIR && entry.type != FT_FILE) return false;
  const ustring path = full.substr(root_len);
  if (pass != nullptr && !pass->after.empty() && CompareWalkOrder(path, pass->after) <= 0) {
    // An earlier pass looked at it; only a folder above where that pass
    // stopped, or the folder it stopped on (a pass ends right after its last
    // push, before the folder's contents), has entries still to come.
    return entry.type == FT_DIR && (path == pass->after || RescanBatch::Below(pass->after, path));
  }
  if (entry.type == FT_FILE && as_recorded && as_recorded(full, path)) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): ExpandHandler: '%s' is as recorded, not pushed\n", full.c_str_utf8());
    return true;
  }
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): ExpandHandler push local event: %s\n", full.c_str_utf8());
  (void)generator->PushUploadEvent(reg, path, entry.type == FT_DIR);  // 0 only for a path it drops, logged
  if (pass != nullptr) {
    ++pass->pushed;
    pass->last = path;
  }
  return true;
}

