/*
 * Keeps one process-wide table, guarded by one mutex, of names keyed by session id and path. Note
 * overwrites any earlier name for the key; Take returns it once and erases it.
 */
#include "worker/recycled_unrecorded.h"

namespace {

std::string KeyPath(const ustring& full_path) { return std::string(full_path.c_str_utf8(), full_path.length()); }

}  // namespace

RecycledUnrecorded& RecycledUnrecorded::Shared() {
  static RecycledUnrecorded shared;
  return shared;
}

void RecycledUnrecorded::Note(uint64_t sess_id, const ustring& full_path, const ustring& name) {
  std::lock_guard<std::mutex> lk(lock_);
  names_[Key{sess_id, KeyPath(full_path)}] = name;
}

ustring RecycledUnrecorded::Take(uint64_t sess_id, const ustring& full_path) {
  std::lock_guard<std::mutex> lk(lock_);
  const auto it = names_.find(Key{sess_id, KeyPath(full_path)});
  // An unknown key yields an empty ustring, so a second Take of the same key returns empty.
  if (it == names_.end()) return ustring();
  ustring name = it->second;
  names_.erase(it);
  return name;
}
