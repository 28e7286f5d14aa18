// EventManager: a folder's remove against the session's pulls.
#include "session/event_manager.h"
#include "session/event_manager_log.h"
#include "session/event_pool.h"

namespace {
using ull = unsigned long long;
}  // namespace

EventManager::FolderRemoveTurn EventManager::BeginFolderRemove(uint64_t sess_id, const ustring& path,
                                                               const FolderRemoveTerms& terms) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto now = std::chrono::steady_clock::now();
  const auto gate = pull_gates_.find(sess_id);
  if (gate != pull_gates_.end() && gate->second.pulls > 0) {
    if (gate->second.answered > 0 || now - gate->second.pulls_since < terms.pull_wait) {
      EVENT_MGR_LOG(L_INFO, "[INFO] event-manager(%d): remove of '%s' waits: a pull of session %llu is open\n",
                    path.c_str_utf8(), static_cast<ull>(sess_id));
      return FolderRemoveTurn::kWait;
    }
    EVENT_MGR_LOG(L_WARNING,
                  "[WARNING] event-manager(%d): remove of '%s' waited long enough for an open pull of session %llu\n",
                  path.c_str_utf8(), static_cast<ull>(sess_id));
  }
  if (terms.has_pulled && pulled_this_run_.count(sess_id) == 0) {
    const auto since = first_pull_awaited_.try_emplace(sess_id, now).first->second;
    if (now - since < terms.pull_wait) {
      EVENT_MGR_LOG(L_INFO,
                    "[INFO] event-manager(%d): remove of '%s' waits for the first pull of session %llu since the "
                    "start\n",
                    path.c_str_utf8(), static_cast<ull>(sess_id));
      return FolderRemoveTurn::kWait;
    }
    // Logged once: the session's removes wait for no first pull any more.
    EVENT_MGR_LOG(L_WARNING,
                  "[WARNING] event-manager(%d): remove of '%s' waited long enough for the first pull of session "
                  "%llu\n",
                  path.c_str_utf8(), static_cast<ull>(sess_id));
    pulled_this_run_.insert(sess_id);
    first_pull_awaited_.erase(sess_id);
  }
  const auto found = pool_index.find(sess_id);
  if (found != pool_index.end()) {
    switch (found->second->event_tree.ServerWorkAtOrBelow(path)) {
      case EventList2::ServerWork::kNone:
        break;
      case EventList2::ServerWork::kBelow:
        EVENT_MGR_LOG(L_INFO, "[INFO] event-manager(%d): remove of '%s' waits: server changes below it are pending\n",
                      path.c_str_utf8());
        return FolderRemoveTurn::kWait;
      case EventList2::ServerWork::kMerged:
        return FolderRemoveTurn::kSuperseded;
    }
  }
  ++pull_gates_[sess_id].removes;
  return FolderRemoveTurn::kGo;
}

void EventManager::EndFolderRemove(uint64_t sess_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto gate = pull_gates_.find(sess_id);
  if (gate == pull_gates_.end() || gate->second.removes == 0) return;
  if (--gate->second.removes == 0 && gate->second.pulls == 0) pull_gates_.erase(gate);
}

EventManager::PullWindow::PullWindow(EventManager& events, uint64_t sess_id, Kind kind)
    : events_(events), sess_id_(sess_id), kind_(kind) {
  std::lock_guard<std::mutex> lock(events_.m_lock);
  PullGate& gate = events_.pull_gates_[sess_id_];
  if (gate.removes > 0) {
    EVENT_MGR_LOG(L_DEBUG, "[DEBUG] event-manager(%d): session %llu: a folder remove is with the server, no pull\n",
                  static_cast<ull>(sess_id_));
    return;  // the entry stays: the remove's end drops it
  }
  if (gate.pulls++ == 0) gate.pulls_since = std::chrono::steady_clock::now();
  open_ = true;
}

void EventManager::PullWindow::Answered() {
  if (!open_ || answered_) return;
  answered_ = true;
  std::lock_guard<std::mutex> lock(events_.m_lock);
  ++events_.pull_gates_[sess_id_].answered;
}

void EventManager::PullWindow::Close() { Leave(kind_ == kWholeSession); }

void EventManager::PullWindow::Leave(bool pulled) {
  if (!open_) return;
  open_ = false;
  std::lock_guard<std::mutex> lock(events_.m_lock);
  if (pulled) {
    events_.pulled_this_run_.insert(sess_id_);
    events_.first_pull_awaited_.erase(sess_id_);
  }
  const auto gate = events_.pull_gates_.find(sess_id_);
  if (gate == events_.pull_gates_.end()) return;
  if (answered_) --gate->second.answered;
  if (--gate->second.pulls == 0 && gate->second.removes == 0) events_.pull_gates_.erase(gate);
}
