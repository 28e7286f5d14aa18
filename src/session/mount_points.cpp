/*
 * Places session paths against the kept mount points, whose volume is either mounted or away and
 * whose records belong to the volume or to the bare folder. KeptNow reads the kept points from the
 * event database and tests each on disk. Within and Above pick the innermost one holding a path,
 * and Judge turns it into a Standing. Ask adds the record's stored side, WaitsFor names what an
 * event waits for, and MarkSide stores the side there now.
 */
#include "session/mount_points.h"

#include <sys/stat.h>

#include <string_view>

#include "foundation/logger.h"
#include "session/volume_identity.h"

namespace {

constexpr char kComp[] = "worker_debug";

#define MP_LOG(level, ...) LOG_WITH_LINE(level, kComp, __VA_ARGS__)

}  // namespace

namespace mount_points {

// Compares whole components: folder "/a" holds "/a" and "/a/b" but not "/ab", and "/" holds every
// path.
bool AtOrBelow(const ustring& path, const ustring& folder) {
  const std::string_view p(path.c_str_utf8(), path.length());
  const std::string_view f(folder.c_str_utf8(), folder.length());
  if (f == "/") return true;
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '/');
}

// Parent within the session: "/a/b" gives "/a", while "/a" and a name without a slash give "/".
ustring SessionParent(const ustring& path) {
  const size_t slash = path.rfind('/');
  return slash == ustring::npos || slash == 0 ? ustring("/") : path.substr(0, slash);
}

bool IsMounted(const ustring& full) {
  struct stat own;
  struct stat parent;
  // lstat, so a symlink to a folder on another device is not taken for a mount; the parent is
  // followed with stat. For "/" the parent is "/" itself, so the devices match and it is never
  // mounted.
  if (lstat(full.c_str_utf8(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
  const size_t slash = full.rfind('/');
  if (slash == ustring::npos) return false;
  const ustring up = slash == 0 ? ustring("/") : full.substr(0, slash);
  if (stat(up.c_str_utf8(), &parent) != 0) return false;
  return own.st_dev != parent.st_dev;
}

bool FolderOnDisk(const ustring& session_folder, const ustring& path) {
  ustring full = session_folder;
  if (path != "/") full += path;
  struct stat st;
  return lstat(full.c_str_utf8(), &st) == 0 && S_ISDIR(st.st_mode);
}

int KeptNow(FileEventDB& db, const ustring& session_folder, std::vector<Kept>& out) {
  out.clear();
  std::vector<ustring> kept;
  if (db.getMountPoints(kept) != 0) {
    MP_LOG(L_ERR, "[ERROR] worker(%d): cannot read the mount points of '%s'\n", session_folder.c_str_utf8());
    return -1;
  }
  if (kept.empty()) return 0;
  for (ustring& m : kept) {
    ustring full = session_folder;
    full += m;
    Kept k;
    // Away means not mounted right now: missing, not a folder, or on its parent's device.
    k.away = !IsMounted(full);
    k.path = std::move(m);
    out.push_back(std::move(k));
  }
  volume_identity::FindMoved(db, session_folder, out);
  return 0;
}

const Kept* Within(const std::vector<Kept>& kept, const ustring& folder) {
  const Kept* found = nullptr;
  for (const Kept& k : kept) {
    // The longest path wins: with "/a" and "/a/b" kept, "/a/b/c" gets "/a/b".
    if (AtOrBelow(folder, k.path) && (found == nullptr || k.path.length() > found->path.length())) found = &k;
  }
  return found;
}

const Kept* Above(const std::vector<Kept>& kept, const ustring& path) {
  if (path.empty() || path == "/") return nullptr;
  // Starts at the parent, so a kept mount point is judged by the one above it, not by itself.
  return Within(kept, SessionParent(path));
}

FileEventDB::Side Present(const Kept& mp) { return mp.away ? FileEventDB::Side::kBare : FileEventDB::Side::kVolume; }

FileEventDB::Side Absent(const Kept& mp) { return mp.away ? FileEventDB::Side::kVolume : FileEventDB::Side::kBare; }

Standing Judge(const std::vector<Kept>& kept, const ustring& path, FileEventDB::Side side) {
  Standing out;
  out.side = side;
  const Kept* mp = Above(kept, path);
  if (mp != nullptr) {
    out.mount_point = mp->path;
    out.away = mp->away;
    out.present = Present(*mp);
  }
  // Kept for the server's objects also once its volume was forgotten.
  if (side == FileEventDB::Side::kKeptForServer) {
    out.stands = Stands::kKeptForServer;
  } else if (mp != nullptr) {
    // The record stands when its side is the one there now; otherwise the other side hides it.
    out.stands = side == out.present ? Stands::kPresent : Stands::kHidden;
  }
  // The innermost kept point at or above the path, the path itself included, counts here only when
  // it is away.
  if (const Kept* at = Within(kept, path); at != nullptr && at->away) out.away_at = at->path;
  // The first away kept point strictly below the path, in the order `kept` lists them.
  for (const Kept& k : kept) {
    if (k.away && k.path != path && AtOrBelow(k.path, path)) {
      out.away_below = k.path;
      break;
    }
  }
  return out;
}

int Ask(FileEventDB& db, const ustring& session_folder, const ustring& path, Standing& out) {
  out = Standing();
  std::vector<Kept> kept;
  if (KeptNow(db, session_folder, kept) != 0) return -1;
  return Ask(db, kept, path, out);
}

int Ask(FileEventDB& db, const std::vector<Kept>& kept, const ustring& path, Standing& out) {
  if (Above(kept, path) == nullptr) {
    out = Judge(kept, path, FileEventDB::Side::kVolume);
    return 0;
  }
  out = Standing();
  FileEventDB::Side side = FileEventDB::Side::kVolume;
  // Negative means the read failed; zero means there is no record, and `side` stays kVolume.
  const int recorded = db.getRecordSide(path, side);
  if (recorded < 0) {
    MP_LOG(L_ERR, "[ERROR] worker(%d): cannot read the side of '%s'\n", path.c_str_utf8());
    return -1;
  }
  out = Judge(kept, path, side);
  // No record: whatever is at the path is new, on the side there now.
  if (recorded == 0 && out.stands == Stands::kHidden) {
    out.stands = Stands::kPresent;
    out.side = out.present;
  }
  return 0;
}

Wait WaitsFor(const Standing& gate, bool remove, bool recorded) {
  // A hidden record waits for its mount point's side. Otherwise an away point at or above the path
  // blocks the event, unless the record is the bare folder's own at that very point. A remove also
  // waits for an away point below the path.
  if (gate.stands == Stands::kHidden) return Wait{gate.mount_point, gate.side};
  // The bare folder's own object, there now (its volume away): nothing of
  // the volume is at the path.
  const bool bare_there = recorded && gate.stands == Stands::kPresent && gate.side == FileEventDB::Side::kBare &&
                          !gate.away_at.empty() && gate.away_at == gate.mount_point;
  if (!bare_there && !gate.away_at.empty()) return Wait{gate.away_at};
  return remove ? Wait{gate.away_below} : Wait{};
}

int MarkSide(FileEventDB& db, const ustring& path, const Standing& read) {
  if (read.stands == Stands::kFree || read.stands == Stands::kKeptForServer) return 0;
  FileEventDB::Side side = FileEventDB::Side::kVolume;
  // The side is written only when the stored one differs, so an unchanged record costs one read.
  if (db.getSide(path, side) != 0) return -1;
  // Marked since the read (a remove beside the volume kept the folder for
  // the server's objects): that mark stays.
  if (side == read.present || side == FileEventDB::Side::kKeptForServer) return 0;
  if (db.setSide(path, read.present) != 0) {
    MP_LOG(L_ERR, "[ERROR] worker(%d): cannot mark the side of '%s'\n", path.c_str_utf8());
    return -1;
  }
  return 0;
}

}  // namespace mount_points
