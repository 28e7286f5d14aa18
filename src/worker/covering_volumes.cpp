// The volumes a rescan finds mounted over recorded folders: each is kept
// as a mount point, and the records below it that the volume does not hold
// as recorded become the covered folder's (kept_mounts.h).
#include <set>
#include <utility>
#include <vector>

#include "foundation/file_op.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/volume_identity.h"
#include "session/volume_times.h"
#include "worker/folder_scan.h"
#include "worker/kept_mounts.h"
#include "worker/local_state.h"
#include "worker/volume_holds.h"
#include "worker/worker_log.h"

ErrorCode FolderScan::KeepCoveringVolumes(FileEventDB& db, const ustring& path) {
  const ustring& session_folder = context_.root_entry.local_path;
  std::vector<ustring> covering;
  for (ustring& m : volume_identity::MountedWithin(session_folder)) {
    if (mount_points::AtOrBelow(m, path)) covering.push_back(std::move(m));
  }
  if (covering.empty()) return ERR_OK;
  std::vector<ustring> kept;
  if (db.getMountPoints(kept) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot read the mount points of '%s'\n", session_folder.c_str_utf8());
    return ERR_INT;
  }
  const std::set<ustring> known(kept.begin(), kept.end());
  const std::set<ustring> mounts(covering.begin(), covering.end());  // in byte order, each once
  for (const ustring& m : mounts) {
    ustring full = session_folder;
    full += m;
    if (known.count(m) != 0 || !mount_points::IsMounted(full)) continue;
    // The volume's files are judged by its own time keeping.
    const platform::TimeKeeping times = volume_times::Of(full);
    const kept_mounts::CoveredJudge judge = [&](const ustring& p, bool dir) {
      return CoveredAsRecorded(db, p, dir, times);
    };
    // A broken-off read or a failure keeps nothing: the pass compares
    // nothing then, and the next one judges again.
    if (kept_mounts::KeepOver(db, session_folder, m, kept, judge) < 0) return ERR_INT;
  }
  return ERR_OK;
}

LocalCheck FolderScan::CoveredAsRecorded(FileEventDB& db, const ustring& path, bool is_dir,
                                         platform::TimeKeeping times) {
  // A confirming read marks nothing: the record was taken from another
  // file system.
  const LocalState reader = Local([](FileEventDB::Confirmed) {});
  return volume_holds::Holds(db, context_.root_entry.local_path, path, is_dir, times, &reader);
}
