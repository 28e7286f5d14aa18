#include "session/volume_times.h"

#include <map>
#include <mutex>
#include <string>

namespace volume_times {

namespace {

std::mutex g_mutex;

std::map<std::string, platform::TimeKeeping>& Known() {
  static std::map<std::string, platform::TimeKeeping> known;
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
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = Known().find(key);
    if (it != Known().end()) return it->second;
  }
  unsigned long f_type = 0;
  if (platform::FsTypeOfPath(key.c_str(), &f_type) != 0) return platform::TimeKeeping::kOtherClock;
  const platform::TimeKeeping times = platform::TimeKeepingOfType(f_type);
  std::lock_guard<std::mutex> lock(g_mutex);
  Known()[key] = times;
  return times;
}

void Forget(const ustring& full) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Known().erase(full.c_str_utf8());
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
