#include "session/volume_identity.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/logger.h"

namespace {

constexpr char kComp[] = "worker_debug";

#define VOLUME_LOG(level, ...) LOG_WITH_LINE(level, kComp, __VA_ARGS__)

volume_identity::MountTableReader reader = nullptr;  // SetMountTableReaderForTest's

// The inode of the folder the entry `full` names in its parent's listing
// (for a mount point, the folder the volume covers); 0 when it cannot be
// read.
uint64_t ListedInode(const ustring& full) {
  const size_t slash = full.rfind('/');
  if (slash == ustring::npos || slash + 1 >= full.length()) return 0;
  const ustring parent = slash == 0 ? ustring("/") : full.substr(0, slash);
  const std::string_view name(full.c_str_utf8() + slash + 1, full.length() - slash - 1);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(parent.c_str_utf8()), &closedir);
  if (listing == nullptr) return 0;
  while (const dirent* entry = readdir(listing.get())) {
    if (name == entry->d_name) return entry->d_ino;
  }
  return 0;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as three octal digits after a backslash.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The session paths of the folders strictly below the session folder that
// something is mounted at now (the session folder by its real path, as
// mountinfo names mount points).
std::vector<ustring> MountedWithin(const ustring& session_folder) {
  std::vector<ustring> out;
  char real[PATH_MAX];
  if (realpath(session_folder.c_str_utf8(), real) == nullptr) return out;
  const std::string root(real);
  std::string table;
  if (!(reader != nullptr ? reader : &volume_identity::ReadMountTable)(table)) {
    VOLUME_LOG(L_WARNING, "[WARNING] worker(%d): the mount table cannot be read; a volume away stays away\n");
    return out;
  }
  std::istringstream info(table);
  std::string line;
  while (std::getline(info, line)) {
    // id parent major:minor root mount-point ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string point = Unescape(line.substr(at, line.find(' ', at) - at));
    if (point.size() <= root.size() || point.compare(0, root.size(), root) != 0) continue;
    if (root != "/" && point[root.size()] != '/') continue;
    out.emplace_back(root == "/" ? point : point.substr(root.size()));
  }
  return out;
}

bool Same(const FileEventDB::MountVolume& a, const FileEventDB::MountVolume& b) {
  return a.dev == b.dev && a.root == b.root && a.covered == b.covered;
}

}  // namespace

namespace volume_identity {

bool ReadMountTable(std::string& out) {
  std::ifstream info("/proc/self/mountinfo", std::ios::binary);
  if (!info) return false;
  out.assign(std::istreambuf_iterator<char>(info), std::istreambuf_iterator<char>());
  return !info.bad();
}

void SetMountTableReaderForTest(MountTableReader r) { reader = r; }

bool Read(const ustring& full, FileEventDB::MountVolume& out) {
  struct stat st;
  if (lstat(full.c_str_utf8(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out.dev = st.st_dev;
  out.root = st.st_ino;
  out.covered = ListedInode(full);
  return out.covered != 0;
}

void Keep(FileEventDB& db, const ustring& session_folder, const ustring& path) {
  std::map<ustring, FileEventDB::MountVolume> kept;
  if (db.getMountVolumes(kept) != 0) return;  // logged there
  ustring full = session_folder;
  full += path;
  struct stat st;
  if (lstat(full.c_str_utf8(), &st) != 0) return;
  const auto known = kept.find(path);
  if (known != kept.end() && known->second.dev == st.st_dev && known->second.root == st.st_ino) return;
  FileEventDB::MountVolume now;
  if (!Read(full, now)) {
    VOLUME_LOG(L_WARNING, "[WARNING] worker(%d): the volume mounted at '%s' cannot be told from another\n",
               full.c_str_utf8());
    return;
  }
  if (db.setMountVolume(path, now) != 0) {
    VOLUME_LOG(L_ERR, "[ERROR] worker(%d): cannot keep the volume mounted at '%s'\n", full.c_str_utf8());
  }
}

void FindMoved(FileEventDB& db, const ustring& session_folder, std::vector<mount_points::Kept>& kept) {
  bool any_away = false;
  for (const mount_points::Kept& k : kept) any_away = any_away || k.away;
  if (!any_away) return;
  std::map<ustring, FileEventDB::MountVolume> volumes;
  if (db.getMountVolumes(volumes) != 0) return;  // logged there
  std::vector<ustring> mounted;
  bool listed = false;
  for (auto k = kept.begin(); k != kept.end();) {
    const auto last = volumes.find(k->path);
    if (last == volumes.end()) {
      // Forgotten since `kept` was read (the remove of its old path, on a
      // worker's thread): no longer kept, neither away nor moved.
      k = kept.erase(k);
      continue;
    }
    if (k->away && last->second.covered != 0) {
      if (!listed) {
        mounted = MountedWithin(session_folder);
        listed = true;
      }
      for (const ustring& m : mounted) {
        ustring full = session_folder;
        full += m;
        FileEventDB::MountVolume there;
        if (m == k->path || !Read(full, there) || !Same(there, last->second)) continue;
        k->moved_to = m;
        k->away = false;
        break;
      }
    }
    ++k;
  }
}

}  // namespace volume_identity
