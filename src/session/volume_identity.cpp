#include "session/volume_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/logger.h"
#include "platform/mount_instance.h"
#include "session/file_event_db.h"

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

// A line of /proc/self/mountinfo: where it is mounted (the full real
// path), its file-system type and its source.
struct MountLine {
  std::string point;
  std::string fstype;
  std::string source;
};

// The fields of a mountinfo line, split at spaces.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(' ', at);
    out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Every mount of this process's namespace, in the table's order (a mount
// over another comes after it).
// None, logged, when it cannot be read: a volume away then stays away.
std::vector<MountLine> MountTable() {
  std::vector<MountLine> out;
  std::string text;
  if (!(reader != nullptr ? reader : &volume_identity::ReadMountTable)(text)) {
    VOLUME_LOG(L_WARNING, "[WARNING] worker(%d): the mount table cannot be read; a volume away stays away\n");
    return out;
  }
  std::istringstream info(text);
  std::string line;
  while (std::getline(info, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string> f = Fields(line);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 2 >= f.size()) continue;
    out.push_back(MountLine{Unescape(f[4]), Unescape(f[dash + 1]), Unescape(f[dash + 2])});
  }
  return out;
}

// The session paths of the folders strictly below the session folder that
// something is mounted at now (the session folder by its real path, as
// mountinfo names mount points).
std::vector<ustring> MountedWithin(const ustring& session_folder, const std::vector<MountLine>& table) {
  std::vector<ustring> out;
  char real[PATH_MAX];
  if (realpath(session_folder.c_str_utf8(), real) == nullptr) return out;
  const std::string root(real);
  std::set<std::string> seen;
  for (const MountLine& m : table) {
    const std::string& point = m.point;
    if (point.size() <= root.size() || point.compare(0, root.size(), root) != 0) continue;
    if (root != "/" && point[root.size()] != '/') continue;
    if (!seen.insert(point).second) continue;
    out.emplace_back(root == "/" ? point : point.substr(root.size()));
  }
  return out;
}

// Whether the file-system id `id` is only the device number `dev` again:
// as stat gives it, its low half, or the kernel's own form of major and
// minor. Such an id changes with the device node (a stick in another
// port) and is the same for another stick at the same node.
bool FromDevice(uint64_t id, uint64_t dev) {
  const uint64_t kernel_form = (static_cast<uint64_t>(major(dev)) << 20) | minor(dev);
  return id == dev || id == static_cast<uint32_t>(dev) || id == kernel_form;
}

// The file-system id of the volume at `full`, when it is more than its
// device number `dev` again (0 then, and when it cannot be read).
uint64_t VolumeFsid(const ustring& full, uint64_t dev) {
  struct statfs sf;
  if (statfs(full.c_str_utf8(), &sf) != 0) return 0;
  uint32_t half[2];
  static_assert(sizeof(half) == sizeof(sf.f_fsid));
  std::memcpy(half, &sf.f_fsid, sizeof(half));
  const uint64_t id = static_cast<uint64_t>(half[0]) | (static_cast<uint64_t>(half[1]) << 32);
  return FromDevice(id, dev) ? 0 : id;
}

// The file-system id `v` carries of the volume's own; 0 when none (none
// read, or, in a row kept before the kernel's form was told, only its
// device number again).
uint64_t OwnFsid(const FileEventDB::MountVolume& v) { return FromDevice(v.fsid, v.dev) ? 0 : v.fsid; }

// What the ids of a volume's own that both sides carry (a UUID, a
// file-system id) say: one that differs, another volume; else one that is
// equal, the same volume, whatever its source; none carried by both, nothing.
enum class OwnIds { kNone, kSame, kDiffer };
OwnIds CompareOwnIds(const FileEventDB::MountVolume& kept, const FileEventDB::MountVolume& there) {
  bool same = false;
  if (!kept.uuid.empty() && !there.uuid.empty()) {
    if (kept.uuid != there.uuid) return OwnIds::kDiffer;
    same = true;
  }
  const uint64_t kept_fsid = OwnFsid(kept);
  const uint64_t there_fsid = OwnFsid(there);
  if (kept_fsid != 0 && there_fsid != 0) {
    if (kept_fsid != there_fsid) return OwnIds::kDiffer;
    same = true;
  }
  return same ? OwnIds::kSame : OwnIds::kNone;
}

// The device and root of the volume at `full` and the folder it covers
// into `out` (the rest emptied); false when they cannot be read.
bool ReadPlace(const ustring& full, FileEventDB::MountVolume& out) {
  struct stat st;
  if (lstat(full.c_str_utf8(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out = FileEventDB::MountVolume();
  out.dev = st.st_dev;
  out.root = st.st_ino;
  out.covered = ListedInode(full);
  return out.covered != 0;
}

// What the volume at `full` carries, by the mount table `table`, into
// `out` (ReadPlace's); false when its mount is not found there.
bool ReadCarried(const ustring& full, const std::vector<MountLine>& table, FileEventDB::MountVolume& out) {
  char real[PATH_MAX];
  if (realpath(full.c_str_utf8(), real) == nullptr) return false;
  // The mount on top at that folder: the last one listed there.
  const MountLine* top = nullptr;
  for (const MountLine& m : table) {
    if (m.point == real) top = &m;
  }
  if (top == nullptr || top->fstype.empty()) return false;
  out.source = ustring(top->source.c_str());
  out.fstype = ustring(top->fstype.c_str());
  out.fsid = VolumeFsid(full, out.dev);
  if (top->source.rfind("/dev/", 0) == 0) out.uuid = volume_identity::UuidIn("/dev/disk/by-uuid", out.source);
  return true;
}

bool ReadWith(const ustring& full, const std::vector<MountLine>& table, FileEventDB::MountVolume& out) {
  return ReadPlace(full, out) && ReadCarried(full, table, out);
}

// The mount the folder `full` is on, by an id the kernel does not give to
// another mount while this system runs (where it has one; else one it may
// give again once that mount is gone); 0 when it cannot be read.
uint64_t MountInstance(const ustring& full) { return platform::MountInstanceOf(full.c_str_utf8()); }

// The mounts whose volume a sample found to be the one kept, by the full
// path of their mount point: this process's memory, shared by every thread
// that meets them.
std::mutex sampled_mutex;
std::map<std::string, uint64_t>& SampledMounts() {
  static std::map<std::string, uint64_t> sampled;
  return sampled;
}
uint64_t SampledMount(const ustring& full) {
  std::lock_guard<std::mutex> lock(sampled_mutex);
  const auto it = SampledMounts().find(full.c_str_utf8());
  return it == SampledMounts().end() ? 0 : it->second;
}
void KeepSampledMount(const ustring& full, uint64_t instance) {
  if (instance == 0) return;
  std::lock_guard<std::mutex> lock(sampled_mutex);
  SampledMounts()[full.c_str_utf8()] = instance;
}

// Whether the two carry the same: type, source, an id from the volume and
// a UUID.
bool SameCarried(const FileEventDB::MountVolume& a, const FileEventDB::MountVolume& b) {
  return a.fstype == b.fstype && a.source == b.source && a.fsid == b.fsid && a.uuid == b.uuid;
}

// How many of a kept volume's file records a sample takes from each end.
constexpr size_t kSampleEach = 8;

// The volume's records below the mount point `mount_point`, to go when
// another volume is mounted there: the unmarked ones, but for the folders
// on the way to a record of the bare folder (a record of the bare folder
// and a folder kept for the server's objects stay).
int VolumeRecords(FileEventDB& db, const ustring& mount_point, std::vector<ustring>& drop) {
  drop.clear();
  std::vector<FileEventDB::SideRow> rows;
  if (db.listSidesBelow(mount_point, rows) != 0) return -1;
  std::set<ustring> bare_way;
  for (const FileEventDB::SideRow& row : rows) {
    if (row.side != FileEventDB::Side::kBare && row.side != FileEventDB::Side::kKeptForServer) continue;
    for (ustring up = mount_points::SessionParent(row.path); up != mount_point && bare_way.insert(up).second;
         up = mount_points::SessionParent(up)) {
    }
  }
  for (const FileEventDB::SideRow& row : rows) {
    if (row.side == FileEventDB::Side::kVolume && bare_way.count(row.path) == 0) drop.push_back(row.path);
  }
  return 0;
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

std::vector<ustring> MountedWithin(const ustring& session_folder) {
  return ::MountedWithin(session_folder, MountTable());
}

bool Read(const ustring& full, FileEventDB::MountVolume& out) { return ReadWith(full, MountTable(), out); }

ustring UuidIn(const ustring& dir, const ustring& device) {
  char want[PATH_MAX];
  if (realpath(device.c_str_utf8(), want) == nullptr) return ustring();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str_utf8()), &closedir);
  if (listing == nullptr) return ustring();
  while (const dirent* entry = readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;
    std::string link(dir.c_str_utf8());
    link += '/';
    link += entry->d_name;
    char to[PATH_MAX];
    if (realpath(link.c_str(), to) != nullptr && std::strcmp(to, want) == 0) return ustring(entry->d_name);
  }
  return ustring();
}

int SampleAt(FileEventDB& db, const ustring& mount_point, const ustring& full, Sampled& out) {
  out = Sampled();
  std::vector<FileEventDB::VolumeFile> files;
  if (db.sampleVolumeFiles(mount_point, kSampleEach, files) != 0) return -1;  // logged there
  for (const FileEventDB::VolumeFile& f : files) {
    ustring at = full;
    at += f.path.substr(mount_point.length());
    struct stat st;
    ++out.checked;
    if (lstat(at.c_str_utf8(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == f.size &&
        static_cast<uint64_t>(st.st_mtime) == f.mtime) {
      ++out.matched;
    }
  }
  return 0;
}

bool IsMoved(const FileEventDB::MountVolume& kept, const FileEventDB::MountVolume& there, const Sampled& sample) {
  return kept.Carried() && kept.covered != 0 && kept.dev == there.dev && kept.root == there.root &&
         kept.covered == there.covered && SameCarried(kept, there) && sample.matched == sample.checked;
}

bool IsAnother(const FileEventDB::MountVolume& kept, const FileEventDB::MountVolume& there, const Sampled& sample) {
  if (!kept.Carried()) return false;
  if (kept.fstype != there.fstype || kept.root != there.root) return true;
  switch (CompareOwnIds(kept, there)) {
    case OwnIds::kDiffer:
      return true;
    case OwnIds::kSame:
      return false;
    case OwnIds::kNone:
      break;
  }
  // Nothing of the volume's own to tell by: its source, then its records.
  if (kept.source != there.source) return true;
  return sample.matched * 2 < sample.checked;
}

void Keep(FileEventDB& db, const ustring& session_folder, const ustring& path) {
  std::map<ustring, FileEventDB::MountVolume> kept;
  if (db.getMountVolumes(kept) != 0) return;  // logged there
  // Kept with what it carries: whether the one there is another, MeetAnother
  // tells.
  if (const auto known = kept.find(path); known != kept.end() && known->second.Carried()) return;
  ustring full = session_folder;
  full += path;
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
  std::vector<MountLine> table;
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
    if (k->away && last->second.Carried()) {
      if (!listed) {
        table = MountTable();
        mounted = MountedWithin(session_folder, table);
        listed = true;
      }
      for (const ustring& m : mounted) {
        ustring full = session_folder;
        full += m;
        const FileEventDB::MountVolume& was = last->second;
        FileEventDB::MountVolume there;
        // Device, root and covered folder first (two stats and a listing),
        // then what the volume carries, then the sample (records and stats).
        if (m == k->path || !ReadPlace(full, there)) continue;
        if (there.dev != was.dev || there.root != was.root || there.covered != was.covered) continue;
        if (!ReadCarried(full, table, there) || !IsMoved(was, there, Sampled())) continue;
        Sampled sample;
        if (SampleAt(db, k->path, full, sample) != 0 || !IsMoved(was, there, sample)) {
          VOLUME_LOG(L_NOTICE,
                     "[NOTICE] worker(%d): the volume at '%s' looks like the one kept at '%s', but %zu of %zu of its "
                     "files sampled are not there: not taken as moved\n",
                     full.c_str_utf8(), k->path.c_str_utf8(), sample.checked - sample.matched, sample.checked);
          continue;
        }
        k->moved_to = m;
        k->away = false;
        break;
      }
    }
    ++k;
  }
  // Forgotten while it was judged (the remove of its old path, on a
  // worker's thread, after the kept volumes were read): that remove also
  // drops the bare folder's marks below it, whose files a sample taken
  // after it counts as the volume's and misses at the new place. One still
  // kept now was kept through its sample; one no longer kept leaves `kept`.
  bool still_away = false;
  for (const mount_points::Kept& k : kept) still_away = still_away || k.away;
  if (!still_away) return;
  std::vector<ustring> still_kept;
  if (db.getMountPoints(still_kept) != 0) return;  // logged there; they stay away
  std::erase_if(kept, [&](const mount_points::Kept& k) {
    return k.away && std::find(still_kept.begin(), still_kept.end(), k.path) == still_kept.end();
  });
}

std::vector<ustring> MeetAnother(FileEventDB& db, const ustring& session_folder,
                                 const std::vector<mount_points::Kept>& kept, const ustring& path) {
  std::vector<ustring> replaced_points;
  std::map<ustring, FileEventDB::MountVolume> volumes;
  std::vector<MountLine> table;
  bool read = false;
  for (const mount_points::Kept& k : kept) {
    if (k.away || !k.moved_to.empty()) continue;
    if (!mount_points::AtOrBelow(k.path, path) && !mount_points::AtOrBelow(path, k.path)) continue;
    if (!read) {
      if (db.getMountVolumes(volumes) != 0) return replaced_points;  // logged there
      table = MountTable();
      read = true;
    }
    const auto last = volumes.find(k.path);
    if (last == volumes.end() || !last->second.Carried()) continue;  // as an older build kept it: the kept one
    const FileEventDB::MountVolume& was = last->second;
    ustring full = session_folder;
    full += k.path;
    FileEventDB::MountVolume there;
    if (!ReadWith(full, table, there)) continue;  // in doubt: the kept one
    const uint64_t instance = MountInstance(full);
    Sampled sample;
    bool another = IsAnother(was, there, sample);
    // An id of the volume's own, the same, tells it is the one kept; else
    // the sample decides, once per mount (a sample taken at every look
    // would meet the user's own removes before they are carried out).
    const bool own_id = CompareOwnIds(was, there) == OwnIds::kSame;
    if (!another && !own_id && (instance == 0 || SampledMount(full) != instance)) {
      if (SampleAt(db, k.path, full, sample) != 0) continue;  // logged there; judged again
      another = IsAnother(was, there, sample);
      if (!another) KeepSampledMount(full, instance);
    }
    if (!another) {
      if (there != was) {
        // The same volume, mounted anew (another device number, another
        // source of the same UUID): kept as it is now.
        if (db.setMountVolume(k.path, there) != 0) {
          VOLUME_LOG(L_ERR, "[ERROR] worker(%d): cannot keep the volume mounted at '%s'\n", full.c_str_utf8());
        }
      }
      continue;
    }
    // Unmounted while it was read (the sample would then have read the
    // bare folder): judged again at the next pass or look.
    FileEventDB::MountVolume still;
    if (!ReadPlace(full, still) || still.dev != there.dev || still.root != there.root ||
        !mount_points::IsMounted(full) || MountInstance(full) != instance) {
      continue;
    }
    std::vector<ustring> drop;
    if (VolumeRecords(db, k.path, drop) != 0) {
      VOLUME_LOG(L_ERR, "[ERROR] worker(%d): cannot read the records of the volume kept at '%s'\n",
                 full.c_str_utf8());
      continue;
    }
    const int replaced = db.replaceVolume(k.path, was, drop, there);
    if (replaced < 0) {
      VOLUME_LOG(L_ERR, "[ERROR] worker(%d): another volume is mounted at '%s', but the one kept there cannot be "
                        "given up\n", full.c_str_utf8());
      continue;
    }
    if (replaced == 0) continue;  // met meanwhile (the look and a rescan at once)
    KeepSampledMount(full, instance);
    VOLUME_LOG(L_NOTICE,
               "[NOTICE] worker(%d): another volume (%s %s) is mounted at '%s' than the one kept there (%s %s): the "
               "kept one's objects stay on the server and are no longer synchronised here; the files of this one "
               "are new\n",
               there.fstype.c_str_utf8(), there.source.c_str_utf8(), full.c_str_utf8(), was.fstype.c_str_utf8(),
               was.source.c_str_utf8());
    replaced_points.push_back(k.path);
  }
  return replaced_points;
}

int ForgetMoved(FileEventDB& db, const ustring& path, std::vector<mount_points::Kept>& kept) {
  int result = 0;
  for (auto k = kept.begin(); k != kept.end();) {
    if (k->moved_to.empty()) {
      ++k;
      continue;
    }
    if (mount_points::AtOrBelow(k->path, path)) {
      if (db.forgetMountPoint(k->path) != 0) {
        VOLUME_LOG(L_ERR, "[ERROR] worker(%d): the volume mounted at '%s' moved to '%s', but the old mount point "
                          "cannot be forgotten\n", k->path.c_str_utf8(), k->moved_to.c_str_utf8());
        result = -1;
        ++k;
        continue;
      }
      VOLUME_LOG(L_NOTICE,
                 "[NOTICE] worker(%d): the volume mounted at '%s' moved to '%s'; the old path is a folder like any "
                 "other\n",
                 k->path.c_str_utf8(), k->moved_to.c_str_utf8());
    }
    k = kept.erase(k);
  }
  return result;
}

}  // namespace volume_identity
