// The local delete beside mounted volumes: what of a removed path is sent to
// the server when kept mount points lie at, above or below it.
#include <set>
#include <vector>

#include "session/event_generator.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/volume_identity.h"
#include "worker/removal.h"
#include "worker/worker_log.h"

namespace {

using Side = FileEventDB::Side;

}  // namespace

ErrorCode Removal::RemoveBesideVolumes(FileEventDB& db, bool& done) {
  done = false;
  const ustring& folder = context_.root_entry.local_path;
  const ustring path = context_.current_event.m_path;
  std::vector<mount_points::Kept> kept;
  Side own = Side::kVolume;
  if (mount_points::KeptNow(db, folder, kept) != 0 || db.getSide(path, own) != 0) {
    done = true;
    return ERR_SYS;  // judged again: nothing is sent while it cannot be told whose the object is
  }
  // A volume moved along with a folder above its mount point (renamed
  // within the session) left nothing at the old path, and waits for
  // nothing there: the remove of a path at or above the old mount point
  // forgets it and is an ordinary one, and its records at the old path go
  // with it (the volume's objects go up again at the new path).
  if (volume_identity::ForgetMoved(db, path, kept) != 0) {
    done = true;
    return ERR_SYS;
  }
  // The object itself waits for its side to come back: the volume's while
  // the volume is away (it went with it; the user deleted none of it), the
  // bare folder's while the volume covers it.
  if (const mount_points::Standing gate = mount_points::Judge(kept, path, own);
      gate.stands == mount_points::Stands::kHidden) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): RemoveRemote: '%s' is not removed: it waits for the %s of '%s'\n",
               path.c_str_utf8(), gate.away ? "volume" : "bare folder", gate.mount_point.c_str_utf8());
    done = true;
    return ERR_OK;
  }
  std::vector<FileEventDB::SideRow> rows;
  const bool is_dir = context_.database_record.fileType != 0;
  if (is_dir && db.listSidesBelow(path, rows) != 0) {
    done = true;
    return ERR_SYS;
  }
  // Protected: a record whose object is on the side that is not there now,
  // or a folder kept for the server's objects below it, or an away mount
  // point itself (the volume's root).
  std::vector<ustring> away_below;  // kept mount points at or below the path that are away
  for (const mount_points::Kept& k : kept) {
    if (k.away && mount_points::AtOrBelow(k.path, path)) away_below.push_back(k.path);
  }
  std::vector<bool> prot(rows.size(), false);
  std::vector<bool> waiting(rows.size(), false);  // protected under a mount point above the path: stays
  bool any = own == Side::kKeptForServer || !away_below.empty();
  for (size_t i = 0; i < rows.size(); ++i) {
    const mount_points::Standing gate = mount_points::Judge(kept, rows[i].path, rows[i].side);
    const bool hidden = gate.stands == mount_points::Stands::kHidden;
    bool away_root = false;
    for (const ustring& m : away_below) away_root = away_root || m == rows[i].path;
    prot[i] = hidden || away_root || gate.stands == mount_points::Stands::kKeptForServer;
    waiting[i] = hidden && !mount_points::AtOrBelow(gate.mount_point, path);
    any = any || prot[i];
  }
  if (!any) return ERR_OK;  // an ordinary remove
  done = true;

  // rm -r of a folder above the bare folder may reach the workers as
  // separate removes in any order: the highest folder gone does the work,
  // so that no remove handled after it can take the volume's objects off
  // the server.
  ustring highest = path;
  for (ustring up = mount_points::SessionParent(path); up != "/" && !mount_points::FolderOnDisk(folder, up);
       up = mount_points::SessionParent(up)) {
    DBFileInfo rec;
    if (db.getEventInfo(up, rec) != 1) break;
    highest = up;
  }
  if (highest != path) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: '%s' holds a volume's objects; the remove of '%s' decides\n",
               path.c_str_utf8(), highest.c_str_utf8());
    (void)env_.generator.PushLocalRemoveEvent(context_.root_entry, highest, true);  // 0 only for an unsafe path
    return ERR_OK;
  }

  // A folder on the way to a protected record stays on the server; every
  // other record below goes up as a remove of its own, the highest ones
  // only (a folder's remove takes what lies below it).
  std::set<ustring> way;          // protected, or a folder above a protected record
  std::set<ustring> way_waiting;  // the same for the records that stay
  // Each protected record and the folders above it up to the path; a walk
  // stops at a folder taken already (the rest above it is too).
  const auto take_way = [&path](std::set<ustring>& into, ustring at) {
    while (at != path && into.insert(at).second) at = mount_points::SessionParent(at);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    if (prot[i]) take_way(way, rows[i].path);
    if (waiting[i]) take_way(way_waiting, rows[i].path);
  }
  std::set<ustring> recorded;
  for (const FileEventDB::SideRow& row : rows) recorded.insert(row.path);
  std::vector<ustring> drop;
  for (const FileEventDB::SideRow& row : rows) {
    if (way.count(row.path) != 0) {
      if (way_waiting.count(row.path) == 0) drop.push_back(row.path);
      continue;
    }
    // The nearest recorded folder above it (the folders on the way may be
    // dropped already, by an earlier remove of this path): when that one
    // is removed, it takes this one along.
    ustring above = mount_points::SessionParent(row.path);
    while (above != path && recorded.count(above) == 0) above = mount_points::SessionParent(above);
    if (above != path && way.count(above) == 0) continue;
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): RemoveRemote: '%s' is removed on its own, beside a volume's objects\n",
               row.path.c_str_utf8());
    (void)env_.generator.PushLocalRemoveEvent(context_.root_entry, row.path, row.is_dir);  // as above
  }
  const bool holds_waiting = !way_waiting.empty();
  // The folder itself stays recorded, kept for the server's objects below
  // it (a remove of a folder above it must not take them), until its own
  // remove comes again; one that already was is dropped now.
  const bool keep_own = holds_waiting || own != Side::kKeptForServer;
  if (!keep_own) drop.push_back(path);
  const bool mark_own = keep_own && !holds_waiting && own != Side::kKeptForServer;
  if (db.forgetVolumes(away_below, drop, mark_own ? path : ustring()) != 0) return ERR_SYS;
  for (const ustring& m : away_below) {
    WORKER_LOG(L_NOTICE,
               "[NOTICE] worker(%d): the folder '%s', left behind by a volume that is away, is removed: the "
               "volume's objects stay on the server and are no longer synchronised here\n",
               m.c_str_utf8());
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): RemoveRemote: '%s' is not removed on the server: it holds a volume's objects\n",
             path.c_str_utf8());
  return ERR_OK;
}
