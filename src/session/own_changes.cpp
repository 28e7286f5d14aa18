#include "session/own_changes.h"

#include <sys/stat.h>

#include <iterator>

OwnChanges& OwnChanges::Instance() {
  static OwnChanges* table = new OwnChanges;  // never destroyed: workers may outlive static destruction
  return *table;
}

OwnChanges::Act::Act(OwnChanges& table, uint64_t sess_id)
    : table_(table), sess_id_(sess_id), lock_(table.mutex_) {}

void OwnChanges::Act::Done(const char* full) {
  if (!lock_.owns_lock()) return;
  struct stat st;
  if (lstat(full, &st) == 0 && S_ISREG(st.st_mode)) table_.RecordLocked(sess_id_, FileIdentity::FromStat(st));
  lock_.unlock();
}

void OwnChanges::Act::Moved(const char* from, const char* to) {
  if (!lock_.owns_lock()) return;
  const FileIdentity now = FileIdentity::Of(to);
  if (now.valid) table_.RecordMoveLocked(sess_id_, from, to, now);
  lock_.unlock();
}

void OwnChanges::SweepLocked(std::chrono::steady_clock::time_point now) {
  if (now < next_sweep_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.at >= kKeep ? entries_.erase(it) : std::next(it);
  }
  for (auto it = staged_.begin(); it != staged_.end();) {
    it = it->second <= now ? staged_.erase(it) : std::next(it);
  }
  for (auto it = moves_.begin(); it != moves_.end();) {
    it = now - it->second.at >= kKeep ? moves_.erase(it) : std::next(it);
  }
  next_sweep_ = now + std::chrono::seconds(1);
}

void OwnChanges::RecordMoveLocked(uint64_t sess_id, const char* from, const char* to, const FileIdentity& identity) {
  const auto now = std::chrono::steady_clock::now();
  SweepLocked(now);
  const MoveKey key{sess_id, from, to};
  auto it = moves_.find(key);
  if (it == moves_.end()) {
    if (moves_.size() >= kMaxEntries) return;
    it = moves_.emplace(key, Move()).first;
  }
  it->second.dev = identity.dev;
  it->second.ino = identity.ino;
  ++it->second.acts;
  it->second.at = now;
}

void OwnChanges::RecordLocked(uint64_t sess_id, const FileIdentity& identity) {
  const auto now = std::chrono::steady_clock::now();
  SweepLocked(now);
  const Key key{sess_id, identity.dev, identity.ino};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) return;
    it = entries_.emplace(key, Entry()).first;
  }
  // An earlier act still unclaimed keeps its count: its notification, read
  // later, finds the file as this act left it, which is still no change of
  // the user's.
  it->second.identity = identity;
  ++it->second.acts;
  it->second.at = now;
}

bool OwnChanges::Claim(uint64_t sess_id, const char* full) {
  std::lock_guard<std::mutex> guard(mutex_);
  struct stat st;
  if (lstat(full, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileIdentity now = FileIdentity::FromStat(st);
  if (!now.valid) return false;
  auto it = entries_.find(Key{sess_id, now.dev, now.ino});
  if (it == entries_.end()) return false;
  if (!it->second.identity.Same(now) || std::chrono::steady_clock::now() - it->second.at >= kKeep) {
    entries_.erase(it);
    return false;
  }
  if (--it->second.acts == 0) entries_.erase(it);
  return true;
}

void OwnChanges::Staged::Add(const std::string& full) {
  std::lock_guard<std::mutex> guard(table_.mutex_);
  table_.SweepLocked(std::chrono::steady_clock::now());
  table_.staged_[StagedKey{sess_id_, full}] = StagedUntil::max();
  names_.push_back(full);
}

OwnChanges::Staged::~Staged() {
  std::lock_guard<std::mutex> guard(table_.mutex_);
  const auto until = std::chrono::steady_clock::now() + kKeep;
  for (const std::string& full : names_) {
    auto it = table_.staged_.find(StagedKey{sess_id_, full});
    if (it != table_.staged_.end()) it->second = until;
  }
}

bool OwnChanges::IsStaged(uint64_t sess_id, const std::string& full) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = staged_.find(StagedKey{sess_id, full});
  return it != staged_.end() && std::chrono::steady_clock::now() < it->second;
}

bool OwnChanges::ClaimMove(uint64_t sess_id, const char* from, const char* to) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = moves_.find(MoveKey{sess_id, from, to});
  if (it == moves_.end()) return false;
  const FileIdentity now = FileIdentity::Of(to);
  // Gone from `to` since: the names alone tell the worker's rename.
  const bool same = !now.valid || (now.dev == it->second.dev && now.ino == it->second.ino);
  if (!same || std::chrono::steady_clock::now() - it->second.at >= kKeep) {
    moves_.erase(it);
    return false;
  }
  if (--it->second.acts == 0) moves_.erase(it);
  return true;
}

void OwnChanges::Forget(uint64_t sess_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.lower_bound(Key{sess_id, 0, 0});
  while (it != entries_.end() && std::get<0>(it->first) == sess_id) it = entries_.erase(it);
  auto staged = staged_.lower_bound(StagedKey{sess_id, std::string()});
  while (staged != staged_.end() && staged->first.first == sess_id) staged = staged_.erase(staged);
  auto move = moves_.lower_bound(MoveKey{sess_id, std::string(), std::string()});
  while (move != moves_.end() && std::get<0>(move->first) == sess_id) move = moves_.erase(move);
}

size_t OwnChanges::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size() + moves_.size();
}
