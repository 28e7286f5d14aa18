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

bool AtOrBelow(const ustring& path, const ustring& folder) {
  const std::string_view p(path.c_str_utf8(), path.length());
  const std::string_view f(folder.c_str_utf8(), folder.length());
  if (f == "/") return true;
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '/');
}

ustring SessionParent(const ustring& path) {
  const size_t slash = path.rfind('/');
  return slash == ustring::npos || slash == 0 ? ustring("/") : path.substr(0, slash);
}

ustring Touching(const std::vector<ustring>& away, const ustring& path) {
  for (const ustring& m : away) {
    if (AtOrBelow(path, m) || AtOrBelow(m, path)) return m;
  }
  return ustring();
}

bool IsMounted(const ustring& full) {
  struct stat own;
  struct stat parent;
  if (lstat(full.c_str_utf8(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
  const size_t slash = full.rfind('/');
  if (slash == ustring::npos) return false;
  const ustring up = slash == 0 ? ustring("/") : full.substr(0, slash);
  if (stat(up.c_str_utf8(), &parent) != 0) return false;
  return own.st_dev != parent.st_dev;
}

int KeptNow(FileEventDB& db, const ustring& session_folder, std::vector<Kept>& out) {
  out.clear();
  std::vector<ustring> kept;
  if (db.getMountPoints(kept) != 0) {
    MP_LOG(L_ERR, "[ERROR] worker(%d): cannot read the mount points of '%s'\n", session_folder.c_str_utf8());
    return -1;
  }
  for (ustring& m : kept) {
    ustring full = session_folder;
    full += m;
    Kept k;
    k.away = !IsMounted(full);
    k.path = std::move(m);
    out.push_back(std::move(k));
  }
  volume_identity::FindMoved(db, session_folder, out);
  return 0;
}

const Kept* Above(const std::vector<Kept>& kept, const ustring& path) {
  const Kept* found = nullptr;
  for (const Kept& k : kept) {
    if (k.path != path && AtOrBelow(path, k.path) && (found == nullptr || k.path.length() > found->path.length())) {
      found = &k;
    }
  }
  return found;
}

bool Hidden(const Kept& mp, FileEventDB::Side side) {
  if (side == FileEventDB::Side::kLeft) return false;
  return (side == FileEventDB::Side::kBare) != mp.away;
}

int MarkSide(FileEventDB& db, const ustring& session_folder, const ustring& path) {
  std::vector<Kept> kept;
  if (KeptNow(db, session_folder, kept) != 0) return -1;
  const Kept* mp = Above(kept, path);
  if (mp == nullptr) return 0;
  FileEventDB::Side side = FileEventDB::Side::kVolume;
  if (db.getSide(path, side) != 0) return -1;
  if (side == FileEventDB::Side::kLeft) return 0;
  const FileEventDB::Side now = mp->away ? FileEventDB::Side::kBare : FileEventDB::Side::kVolume;
  if (now == side) return 0;
  // Only an object there now is the present side's: a record written for
  // an object read before the volume went (or came back), which is not
  // there any more, keeps its side, so that its going is not taken for a
  // delete.
  ustring full = session_folder;
  full += path;
  struct stat st;
  if (lstat(full.c_str_utf8(), &st) != 0) return 0;
  if (db.setSide(path, now) != 0) {
    MP_LOG(L_ERR, "[ERROR] worker(%d): cannot mark the side of '%s'\n", path.c_str_utf8());
    return -1;
  }
  return 0;
}

}  // namespace mount_points
