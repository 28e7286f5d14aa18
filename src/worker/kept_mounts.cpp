#include "worker/kept_mounts.h"

#include <sys/stat.h>

#include <string_view>

#include "session/file_event_db.h"
#include "session/volume_identity.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace kept_mounts {

void Note(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir) {
  const ustring folder = is_dir ? path : mount_points::SessionParent(path);
  if (folder == "/" || folder.empty()) return;
  struct stat root;
  struct stat here;
  if (stat(session_folder.c_str_utf8(), &root) != 0) return;
  ustring full = session_folder;
  full += folder;
  if (lstat(full.c_str_utf8(), &here) != 0 || here.st_dev == root.st_dev) return;
  // Another device below: each folder on the way whose device differs from
  // its parent's is a mount point.
  dev_t above = root.st_dev;
  for (size_t at = 1; at <= folder.length(); ++at) {
    if (at != folder.length() && folder[at] != '/') continue;
    const ustring step = folder.substr(0, at);
    ustring step_full = session_folder;
    step_full += step;
    struct stat st;
    if (lstat(step_full.c_str_utf8(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev != above && db.addMountPoint(step) != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot keep '%s' as a mount point\n", step.c_str_utf8());
    } else if (st.st_dev != above) {
      volume_identity::Keep(db, session_folder, step);  // so that a move of it is told from its going away
    }
    above = st.st_dev;
  }
}

}  // namespace kept_mounts
