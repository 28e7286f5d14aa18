#include "worker/kept_mounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "session/db_file_info.h"
#include "session/file_event_db.h"
#include "session/volume_identity.h"
#include "session/volume_times.h"
#include "worker/local_state.h"
#include "worker/volume_holds.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace kept_mounts {

void Note(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir,
          const std::atomic<int>* abort_flag) {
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
  std::vector<ustring> kept;
  if (db.getMountPoints(kept) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot read the mount points of '%s'\n", session_folder.c_str_utf8());
    return;
  }
  // How the volume being kept over keeps its files' times.
  platform::TimeKeeping times = platform::TimeKeeping::kExact;
  const CoveredJudge judge = [&](const ustring& p, bool dir) {
    // The object just written is the volume's: this write read or made it.
    if (p == path) return LocalCheck::kAsRecorded;
    if (abort_flag == nullptr) return SameKindSizeAndTime(db, session_folder, p, dir, times);
    // A confirming read marks nothing: the record was taken from another
    // file system.
    const ustring full = session_folder + p;
    const LocalState reader({p, full, &db, false, times, times, session_folder, {}, {}}, *abort_flag, 0);
    return volume_holds::Holds(db, session_folder, p, dir, times, &reader);
  };
  dev_t above = root.st_dev;
  for (size_t at = 1; at <= folder.length(); ++at) {
    if (at != folder.length() && folder[at] != '/') continue;
    const ustring step = folder.substr(0, at);
    ustring step_full = session_folder;
    step_full += step;
    struct stat st;
    if (lstat(step_full.c_str_utf8(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev != above) {
      if (std::find(kept.begin(), kept.end(), step) == kept.end()) {
        times = volume_times::Of(step_full);
        (void)KeepOver(db, session_folder, step, kept, judge);  // logged there
      } else {
        volume_identity::Keep(db, session_folder, step);  // so that a move of it is told from its going away
      }
    }
    above = st.st_dev;
  }
}

int KeepOver(FileEventDB& db, const ustring& session_folder, const ustring& mount_point,
             const std::vector<ustring>& kept, const CoveredJudge& judge) {
  std::vector<FileEventDB::SideRow> rows;
  if (db.listSidesBelow(mount_point, rows) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot list the records below '%s'\n", mount_point.c_str_utf8());
    return -1;
  }
  std::vector<ustring> bare;
  ustring bare_folder;  // the last folder found the bare folder's: all below it is too
  for (const FileEventDB::SideRow& row : rows) {
    bool inner = false;  // below a kept mount point inside this one: that one's
    for (const ustring& k : kept) inner = inner || (k != row.path && mount_points::AtOrBelow(row.path, k));
    if (inner || row.side != FileEventDB::Side::kVolume) continue;
    if (!bare_folder.empty() && mount_points::AtOrBelow(row.path, bare_folder)) {
      bare.push_back(row.path);
      continue;
    }
    const LocalCheck held = judge(row.path, row.is_dir);
    if (held == LocalCheck::kUnknown) return -2;
    if (held == LocalCheck::kAsRecorded) continue;
    bare.push_back(row.path);
    if (row.is_dir) bare_folder = row.path;
  }
  ustring full = session_folder;
  full += mount_point;
  const int r = db.keepMountPointOver(mount_point, bare);
  if (r < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot keep '%s' as a mount point\n", full.c_str_utf8());
    return -1;
  }
  if (r == 0) return 0;
  volume_identity::Keep(db, session_folder, mount_point);  // so that a move of it is told from its going away
  if (!bare.empty()) {
    WORKER_LOG(L_NOTICE,
               "[NOTICE] worker(%d): a volume is mounted over the folder '%s': %zu of the %zu records below it "
               "describe the folder it covers; the volume's objects at their names go up under conflict names, and the "
               "server's versions come down in their place\n",
               full.c_str_utf8(), bare.size(), rows.size());
  }
  return 1;
}

LocalCheck SameKindSizeAndTime(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir,
                               platform::TimeKeeping times) {
  return volume_holds::Holds(db, session_folder, path, is_dir, times, nullptr);
}

}  // namespace kept_mounts
