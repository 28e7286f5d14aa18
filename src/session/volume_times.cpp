#include "session/volume_times.h"

#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "platform/mount_instance.h"

namespace volume_times {

namespace {

std::mutex g_mutex;

struct Answer {
  uint64_t mount = 0;  // the mount the folder was on when asked
  platform::TimeKeeping times = platform::TimeKeeping::kOtherClock;
};

std::map<std::string, Answer>& Known() {
  static std::map<std::string, Answer> known;
  return known;
}

ustring FullOf(const ustring& session_folder, const ustring& path) {
  ustring full = session_folder;
  if (path != "/") full += path;
  return full;
}

}  // namespace

platform::TimeKeeping Of(const ustring& full) {
  const std::string key = full.c_str_utf8();
  // Another volume mounted at the folder since it was asked is on another
  // mount: its own answer is asked for.
  // Where the mount cannot be told (0: a kernel without mount ids), the
  // answer is kept by the folder alone, until forgotten.
  const uint64_t mount = platform::MountInstanceOf(key.c_str());
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = Known().find(key);
    if (it != Known().end() && it->second.mount == mount) return it->second.times;
  }
  unsigned long f_type = 0;
  if (platform::FsTypeOfPath(key.c_str(), &f_type) != 0) return platform::TimeKeeping::kOtherClock;
  const platform::TimeKeeping times = platform::TimeKeepingOfType(f_type);
  std::lock_guard<std::mutex> lock(g_mutex);
  Known()[key] = Answer{mount, times};
  return times;
}

void Forget(const ustring& full) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Known().erase(full.c_str_utf8());
}

void ForgetBelow(const ustring& folder) {
  const std::string top = folder.c_str_utf8();
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = Known().lower_bound(top); it != Known().end() && it->first.compare(0, top.size(), top) == 0;) {
    // "/a/s" takes "/a/s" and "/a/s/m", not "/a/s2".
    const bool below = it->first.size() == top.size() || it->first[top.size()] == '/';
    it = below ? Known().erase(it) : std::next(it);
  }
}

platform::TimeKeeping InFolder(const std::vector<mount_points::Kept>& kept, const ustring& session_folder,
                               const ustring& folder, platform::TimeKeeping session) {
  // An away one leaves its bare folder on the file system around it: the
  // next one out decides.
  for (const mount_points::Kept* mp = mount_points::Within(kept, folder); mp != nullptr;
       mp = mount_points::Above(kept, mp->path)) {
    if (!mp->away && mp->moved_to.empty()) return Of(FullOf(session_folder, mp->path));
  }
  return session;
}

platform::TimeKeeping Under(const mount_points::Standing& gate, const ustring& session_folder,
                            platform::TimeKeeping session) {
  if (gate.stands == mount_points::Stands::kFree || gate.mount_point.empty() || gate.away) return session;
  return Of(FullOf(session_folder, gate.mount_point));
}

}  // namespace volume_times
