// EventManager: a folder's remove against the session's pulls.
#include "session/event_manager.h"
#include "session/event_manager_log.h"
#include "session/event_pool.h"

namespace {
using ull = unsigned long long;
}  // namespace

EventManager::RemoveWait& EventManager::WaitOf(uint64_t sess_id, const ustring& path, bool folder) {
  return remove_waits_.try_emplace({sess_id, path}, RemoveWait{std::chrono::steady_clock::now(), false, folder})
      .first->second;
}

EventManager::FolderRemoveTurn EventManager::RemoveWaits(uint64_t sess_id, const ustring& path, bool folder,
                                                         std::chrono::milliseconds limit, const char* what) {
  RemoveWait& wait = WaitOf(sess_id, path, folder);
  const auto now = std::chrono::steady_clock::now();
  if (wait.told || now - wait.since < limit) {
    EVENT_MGR_LOG(L_INFO, "[INFO] event-manager(%d): remove of '%s' of session %llu waits: %s\n", path.c_str_utf8(),
                  static_cast<ull>(sess_id), what);
    return FolderRemoveTurn::kWait;
  }
  wait.told = true;
  EVENT_MGR_LOG(L_WARNING,
                "[WARNING] event-manager(%d): remove of '%s' of session %llu has waited %lld ms and keeps waiting: "
                "%s\n",
                path.c_str_utf8(), static_cast<ull>(sess_id),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.since).count()),
                what);
  return FolderRemoveTurn::kWaitLong;
}

EventManager::FolderRemoveTurn EventManager::BeginFolderRemove(uint64_t sess_id, const ustring& path,
                                                               const FolderRemoveTerms& terms) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (terms.folder) {
    // The removes below it are merged into this one: one that comes again
    // later (the folder is back) is a new remove.
    const ustring below = path + "/";
    for (auto w = remove_waits_.lower_bound({sess_id, below});
         w != remove_waits_.end() && w->first.first == sess_id && w->first.second.compare(below, below.size()) == 0;) {
      w = remove_waits_.erase(w);
    }
  }
  // What the server counts as known to this daemon and may not be in the
  // tree: asked for again only by a whole-session pull that ends with all
  // its changes queued.
  const bool owed = pulled_this_run_.count(sess_id) == 0 && (terms.has_pulled || pull_owed_.count(sess_id) != 0);
  const auto gate = pull_gates_.find(sess_id);
  if (gate != pull_gates_.end() && gate->second.pulls > 0) {
    if (gate->second.answered > 0) {
      return RemoveWaits(sess_id, path, terms.folder, terms.pull_wait, "a pull's answer is not yet queued");
    }
    RemoveWait& waiting = WaitOf(sess_id, path, terms.folder);
    if (owed || std::chrono::steady_clock::now() - waiting.since < terms.pull_wait) {
      return RemoveWaits(sess_id, path, terms.folder, terms.pull_wait, "a pull is open");
    }
    // Not answered within the limit, and nothing owed: the remove goes
    // beside it (logged once for the remove).
    if (!waiting.told) {
      waiting.told = true;
      EVENT_MGR_LOG(L_WARNING,
                    "[WARNING] event-manager(%d): remove of '%s' waited long enough for an open pull of session "
                    "%llu\n",
                    path.c_str_utf8(), static_cast<ull>(sess_id));
    }
  }
  if (owed) {
    return RemoveWaits(sess_id, path, terms.folder, terms.pull_wait,
                       "the session's changes are not all pulled since the start or since a pull broke off");
  }
  const auto found = pool_index.find(sess_id);
  if (found != pool_index.end()) {
    switch (found->second->event_tree.ServerWorkAtOrBelow(path, !terms.folder)) {
      case EventList2::ServerWork::kNone:
        break;
      case EventList2::ServerWork::kBelow:
        return RemoveWaits(sess_id, path, terms.folder, terms.pull_wait,
                           terms.folder ? "server changes below it are pending"
                                        : "a server folder at its path, or changes below it, are pending");
      case EventList2::ServerWork::kMerged:
        remove_waits_.erase({sess_id, path});
        return FolderRemoveTurn::kSuperseded;
    }
  }
  remove_waits_.erase({sess_id, path});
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
  ++gate.pulls;
  open_ = true;
  const auto forgotten = events_.forgotten_.find(sess_id_);
  if (forgotten != events_.forgotten_.end()) forgotten_at_open_ = forgotten->second;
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
  const auto forgotten = events_.forgotten_.find(sess_id_);
  if (forgotten != events_.forgotten_.end() && forgotten->second != forgotten_at_open_) {
    // The session was removed meanwhile: what was pulled was dropped with
    // its events, and nothing is owed beyond what ForgetSession left.
    EVENT_MGR_LOG(L_INFO, "[INFO] event-manager(%d): session %llu: a pull of it ended after it was removed\n",
                  static_cast<ull>(sess_id_));
  } else if (pulled) {
    events_.pulled_this_run_.insert(sess_id_);
    events_.pull_owed_.erase(sess_id_);
  } else if (!refused_) {
    // The server may count what it handed this pull as known (a reply lost
    // on its way, changes not all queued, a condition's unlisted changes):
    // asked for again only by the next whole-session pull.
    events_.pulled_this_run_.erase(sess_id_);
    events_.pull_owed_.insert(sess_id_);
    EVENT_MGR_LOG(L_INFO,
                  "[INFO] event-manager(%d): session %llu: a %s pull ended without all the session's changes "
                  "queued, removes wait for the next whole pull\n",
                  static_cast<ull>(sess_id_), kind_ == kWholeSession ? "whole-session" : "condition");
  }
  const auto gate = events_.pull_gates_.find(sess_id_);
  if (gate == events_.pull_gates_.end()) return;
  if (answered_) --gate->second.answered;
  if (--gate->second.pulls == 0 && gate->second.removes == 0) events_.pull_gates_.erase(gate);
}

void EventManager::ForgetSession(uint64_t sess_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  ++forgotten_[sess_id];
  pulled_this_run_.erase(sess_id);
  auto w = remove_waits_.lower_bound({sess_id, ustring()});
  while (w != remove_waits_.end() && w->first.first == sess_id) w = remove_waits_.erase(w);
}

uint64_t EventManager::Removals(uint64_t sess_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = forgotten_.find(sess_id);
  return found == forgotten_.end() ? 0 : found->second;
}
