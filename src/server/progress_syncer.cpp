/*
 * Works off resume conditions one round at a time. Step first records what earlier pulls kept
 * aside (SettleAwaited), then UpdateContext picks a condition and fills context_ with its cache
 * entry, registry record and connection, and IsSessionReady decides whether it may be pulled now.
 * PullEvent sends the request through road_, which reads context_'s connection and entry, and
 * streams the reply's changes into spool_; ProcessEvents pushes them, then stores or keeps aside
 * the next sync id. HandleError stamps failing sessions in failed_turn_, which orders the next
 * choice, and awaiting_ blocks a session's pulls until its kept sync id is recorded.
 */
#include "server/progress_syncer.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "filter/filter_codes.h"
#include "filter/filter_reconcile.h"
#include "foundation/logger.h"
#include "protocol/proto_common.h"
#include "server/progress_syncer_road_profile.h"
#include "server/pull_common.h"
#include "server/syncer_error.h"
#include "session/event_generator.h"
#include "transport/error_code.h"

namespace {

using ull = unsigned long long;

// Log component of this task; it is also passed to the pull helpers, so their lines appear under
// it too.
constexpr char kComp[] = "progress_syncer_debug";

#define PROGRESS_LOG(level, ...) LOG_WITH_LINE(level, kComp, __VA_ARGS__)

}  // namespace

void ProgressSyncer::Context::clear() {
  row_id = 0;
  progress_entry.row_id = 0;
  progress_entry.condition.sess_id = 0;
  progress_entry.condition.sync_id = 0;
  progress_entry.condition.filter_type = 0;
  progress_entry.condition.filter_desc.clear();
  connection.clear();
  reg_entry.clear();
}

// context_ is declared before road_, so the road binds to an already constructed connection and
// registry entry, and every request it sends sees what TakeCondition last put there.
ProgressSyncer::ProgressSyncer(TaskManager* owner, const SyncerCollaborators& with, const DaemonTiming& timing)
    : TaskLoop(owner, nullptr, timing.pause_poll, OnPause::kBreakOff),
      registry_(with.registry),
      connections_(with.connections),
      events_(with.events),
      progress_(with.progress),
      filters_(with.filters),
      ui_(with.ui),
      generator_(with.generator),
      timing_(timing),
      road_(ProgressSyncerRoadProfile(), abort_signal().word(), context_.connection, context_.reg_entry) {}

void ProgressSyncer::DoTask() {
  PROGRESS_LOG(L_DEBUG, "[DEBUG] progress-syncer(%d): ProgressSyncer START.\n");
  RunLoop();
  if (!awaiting_.empty()) {
    // Nothing kept aside is recorded: the same changes are pulled again.
    PROGRESS_LOG(L_WARNING, "[WARNING] progress-syncer(%d): Program stopped while syncing files ...\n");
    pull::LogInterrupted(kComp);
  }
  PROGRESS_LOG(L_DEBUG,
               "[DEBUG] progress-syncer(%d): ProgressSyncer : stop working, now on sess_id = %llu, sync_id = %llu.\n",
               static_cast<ull>(context_.progress_entry.condition.sess_id),
               static_cast<ull>(context_.progress_entry.condition.sync_id));
}

// SettleAwaited runs first so that a session whose deferred events finished since the last round
// is recorded and leaves awaiting_ before IsWorkable ranks the conditions, since IsWorkable
// rejects any session still in awaiting_.
std::chrono::milliseconds ProgressSyncer::Step() {
  (void)SettleAwaited();
  // An empty cache, a vanished session or connection, or a chosen condition that may not be pulled
  // now all make this an idle round.
  if (UpdateContext() < 0 || !IsSessionReady()) return timing_.syncer_idle_wait;
  const std::chrono::milliseconds wait =
      syncer_error::ActionWait(HandleError(PullEvent()), ProgressSyncerRoadLog(), timing_);
  // exchange both reads and resets put_off_, so only the round that put its pull off is stretched:
  // PullEvent returns ERR_OK then, and the max makes the rest at least syncer_idle_wait whatever
  // that action's wait is.
  return std::exchange(put_off_, false) ? std::max(wait, timing_.syncer_idle_wait) : wait;
}

void ProgressSyncer::Rest(std::chrono::milliseconds time) {
  DropConnection();
  TaskLoop::Rest(time);
}

// Checks the same things as TakeCondition and IsSessionReady, but without logging and without
// touching context_; the map lookup goes first, then registry, connection and pending events. A
// registry result other than 1 counts as not workable.
bool ProgressSyncer::IsWorkable(uint64_t sess_id) {
  if (awaiting_.count(sess_id) != 0) return false;
  Registry::Entry entry;
  if (registry_.Find(sess_id, entry) != 1 || entry.pause) return false;
  Connection connection;
  if (connections_.get(entry.conn_id, connection) != 0) return false;
  return events_.GetPendingServerEvent(sess_id) == 0;
}

int ProgressSyncer::UpdateContext() {
  std::vector<ProgressCache::Entry> entries;
  progress_.getProgressEntries(entries);
  if (entries.empty()) {
    context_.clear();
    return -1;
  }
  // Among the conditions that can be worked now, the first of the session
  // whose last pull failed longest ago (0: never); else the oldest, which
  // then waits (its lines tell why). Eligibility and turn are per session,
  // so a session's conditions keep their order.
  const ProgressCache::Entry* chosen = nullptr;
  uint64_t chosen_turn = 0;
  // Rebuilds failed_turn_ from the sessions seen in this round's entries; it is filled before the
  // skip below, so a session that is never asked about keeps its turn.
  std::map<uint64_t, uint64_t> still_failed;
  for (const ProgressCache::Entry& e : entries) {
    const uint64_t sess_id = e.condition.sess_id;
    const auto failed = failed_turn_.find(sess_id);
    const uint64_t turn = failed == failed_turn_.end() ? 0 : failed->second;
    if (turn != 0) still_failed[sess_id] = turn;
    // Only a condition that would win is asked whether it can be worked
    // (three locks each): none after a workable one of a session that
    // never failed.
    if (chosen != nullptr && turn >= chosen_turn) continue;
    if (!IsWorkable(sess_id)) continue;
    chosen = &e;
    chosen_turn = turn;
  }
  failed_turn_.swap(still_failed);  // sessions without a condition are forgotten
  // With nothing workable the first entry is taken anyway, so that TakeCondition or Step's
  // IsSessionReady logs why it waits; its pull is then not attempted.
  return TakeCondition(chosen != nullptr ? *chosen : entries.front());
}

// turn_ only grows, so each failure gets a higher turn than every earlier one: session 1 failing
// (turn 1) and then session 2 (turn 2) puts session 1 before session 2, and both after sessions
// that never failed. A success removes the stamp.
void ProgressSyncer::RecordOutcome(ErrorCode code) {
  const uint64_t sess_id = context_.reg_entry.sess_id;
  if (code == ERR_OK) {
    failed_turn_.erase(sess_id);
  } else {
    failed_turn_[sess_id] = ++turn_;
  }
}

// The entry is copied before the lookups, and on either failure the whole context is cleared, so
// no half-filled context reaches PullEvent. Find writes straight into context_.reg_entry.
int ProgressSyncer::TakeCondition(const ProgressCache::Entry& entry) {
  context_.progress_entry = entry;
  context_.row_id = entry.row_id;
  const ResumeCondition& c = entry.condition;
  if (registry_.Find(c.sess_id, context_.reg_entry) != 1) {
    PROGRESS_LOG(L_ERR, "[ERROR] progress-syncer(%d): Cannot find corresponding registry entry for sess_id '%llu'.\n",
                 static_cast<ull>(c.sess_id));
    context_.clear();
    return -1;
  }
  Connection connection;
  if (connections_.get(context_.reg_entry.conn_id, connection) != 0) {
    PROGRESS_LOG(L_ERR, "[ERROR] progress-syncer(%d): ProgressSyncer: connection (with id = %llu) is gone\n",
                 static_cast<ull>(context_.reg_entry.conn_id));
    context_.clear();
    return -1;
  }
  // This copy is what road_ sends on; DropConnection releases it before each rest, and the next
  // round takes it again here.
  context_.connection = connection;
  PROGRESS_LOG(L_DEBUG,
               "[DEBUG] progress-syncer(%d): Find an resume_condition (%llu): sess_id (%llu), sync_id (%llu), type "
               "(%d), desc [%s].\n",
               static_cast<ull>(entry.row_id), static_cast<ull>(c.sess_id), static_cast<ull>(c.sync_id),
               c.filter_type, c.filter_desc.c_str_utf8());
  return 0;
}

// Works on the condition already in context_; the connection was checked by TakeCondition, so
// these remaining checks decide alone. For a condition chosen although nothing was workable, the
// DEBUG line here names the reason.
bool ProgressSyncer::IsSessionReady() {
  const uint64_t sess_id = context_.reg_entry.sess_id;
  if (context_.reg_entry.pause) {
    PROGRESS_LOG(L_DEBUG, "[DEBUG] progress-syncer(%d): session (%llu) is under pause status.\n",
                 static_cast<ull>(sess_id));
    return false;
  }
  if (awaiting_.count(sess_id) != 0) {
    PROGRESS_LOG(L_DEBUG, "[DEBUG] progress-syncer(%d): session (%llu) still has changes waiting for its folder.\n",
                 static_cast<ull>(sess_id));
    return false;
  }
  const size_t pending = events_.GetPendingServerEvent(sess_id);
  if (pending == 0) return true;
  PROGRESS_LOG(L_DEBUG, "[DEBUG] progress-syncer(%d): session (%llu) still has '%d' pending server events.\n",
               static_cast<ull>(sess_id), static_cast<int>(pending));
  return false;
}

ErrorCode ProgressSyncer::PullEvent() {
  // Open from before the request until its changes are in the queue: a
  // folder's remove waits meanwhile (EventManager::BeginFolderRemove).
  pull_removals_ = events_.Removals(context_.reg_entry.sess_id);
  EventManager::PullWindow window(events_, context_.reg_entry.sess_id, EventManager::PullWindow::kCondition);
  if (!window.open()) {
    PROGRESS_LOG(L_DEBUG, "[DEBUG] progress-syncer(%d): session %llu: a folder remove is with the server, pull later\n",
                 static_cast<ull>(context_.reg_entry.sess_id));
    // Returned as ERR_OK so no error action follows; put_off_ alone makes Step rest as in an idle
    // round.
    put_off_ = true;
    return ERR_OK;
  }
  // window_ points at this local window only while the call runs; it is reset below before the
  // window goes out of scope, and ProcessEvents passes it on so it is closed once the changes are
  // queued.
  window_ = &window;
  PObject request;
  PObject reply;
  PrepareRequest(request);
  ErrorCode r = ERR_OK;
  {
    // While the scope lives, each "event_list" element is handed to spool_ as the reply streams
    // in; the sink is removed when the scope ends, before the reply is examined.
    const pull::SpoolScope changes_to_spool(road_, spool_);
    r = ProtoPullEvent(request, reply);
  }
  if (r != ERR_OK) {
    PROGRESS_LOG(L_ERR, "[ERROR] progress-syncer(%d): PullEvent: fail to pull events. %d.\n", ErrorNumber(r));
  } else if (reply.hasMember("error")) {
    // Refused and Answered tell the window how the server took the pull; a transport failure calls
    // neither.
    window.Refused();
    r = pull::ReplyError(reply, road_, kComp);
  } else {
    window.Answered();
    r = ProcessEvents(reply);
    if (r != ERR_OK) {
      PROGRESS_LOG(L_ERR, "[ERROR] progress-syncer(%d): PullEvent: fail to process event.\n");
      // Only ERR_PROTO keeps its code; every other processing failure is reported as ERR_INT.
      r = r == ERR_PROTO ? ERR_PROTO : ERR_INT;
    }
  }
  window_ = nullptr;
  spool_.Clear();  // what a refused or unusable reply left
  return r;
}

void ProgressSyncer::PrepareRequest(PObject& request) {
  const ResumeCondition& c = context_.progress_entry.condition;
  pull::BuildRequest(request, context_.connection.getConnectionInfo(), context_.reg_entry, c.sync_id);
  switch (c.filter_type) {
    case FILTER_EXT_SELECTIVE_SYNC:
      request["condition"]["extension"] = c.filter_desc;
      break;
    case FILTER_PATH_PREFIX_SELECTIVE_SYNC:
      request["condition"]["prefix"] = c.filter_desc;
      break;
    case FILTER_NAME_SELECTIVE_SYNC:
      request["condition"]["name"] = c.filter_desc;
      break;
    case FILTER_FILE_SIZE_SELECTIVE_SYNC: {
      uint64_t from = 0;
      uint64_t to = 0;
      // The size filter's range is decoded from filter_desc and sent as "min_size" and "max_size".
      if (DecodeResumeSizeFilterDesc(c.filter_desc, from, to) != 0) {
        PROGRESS_LOG(L_ERR, "[ERROR] progress-syncer(%d): Failed to decode resume size filter '%s'\n",
                     c.filter_desc.c_str_utf8());
        break;
      }
      PObject& condition = request["condition"];
      condition["min_size"] = static_cast<unsigned long long>(from);
      condition["max_size"] = static_cast<unsigned long long>(to);
      break;
    }
    default:
      PROGRESS_LOG(L_WARNING, "[WARNING] progress-syncer(%d): Unknow filter type '%d'.\n", c.filter_type);
      break;
  }
}

ErrorCode ProgressSyncer::ProtoPullEvent(const PObject& request, PObject& reply) {
  return road_.Request("ProtoPullEvent", SCMD_EVT_PULL, request, reply);
}

ErrorCode ProgressSyncer::ProcessEvents(PObject& reply) {
  // row_id is read once, so the same condition is removed, stored or kept aside below even though
  // later calls run in between.
  const uint64_t row_id = context_.row_id;
  uint64_t next = 0;
  if (const ErrorCode r = pull::NextSyncId(reply, next, kComp); r != ERR_OK) return r;

  // A next_sync_id equal to the condition's own sync id means the server has nothing more for it,
  // so the condition is removed rather than advanced.
  if (next == context_.progress_entry.condition.sync_id) {
    PROGRESS_LOG(L_DEBUG, "[DEBUG] progress-syncer(%d): already uptodate for current event pull condition.\n");
    if (filters_.rmResumeCondition(row_id) != 0) {
      PROGRESS_LOG(L_ERR,
                   "[ERROR] progress-syncer(%d): ProcessEvents: fail to remove resume condition for row_id(%llu)\n",
                   static_cast<ull>(row_id));
    }
    // Removed from the cache in any case: the condition is done. A stale
    // row only comes back at the next start.
    (void)progress_.rmProgressEntry(row_id);
    return ERR_OK;
  }

  const int waited = pull::PushSpooledAndWait(
      spool_, reply, pull_slice_,
      [this](const PObject& change) { (void)generator_.PushEvent(context_.reg_entry, change); },
      [this] { return WaitForWorkers(); }, kComp, window_);
  // waited is negative when pushing or a wait was cut short, positive when only deferred events
  // remain, and 0 when every pushed change is done.
  if (waited < 0) return ERR_INT;
  if (waited > 0) {
    // Recorded once they are done, never before: see SettleAwaited.
    awaiting_[context_.reg_entry.sess_id] = Awaited{row_id, next};
    return ERR_OK;
  }
  return StoreSyncId(row_id, next) == 0 ? ERR_OK : ERR_INT;
}

// The filter database is written first and the cache only after that succeeds, so the cache never
// holds a sync id the database lacks.
int ProgressSyncer::StoreSyncId(uint64_t row_id, uint64_t next) {
  if (filters_.updateResumeSyncId(row_id, next) != 0) {
    PROGRESS_LOG(L_ERR,
                 "[ERROR] progress-syncer(%d): ProcessEvents: faile to update sync_id (%llu) to filter_resume_table "
                 "for row_id(%llu)\n",
                 static_cast<ull>(next), static_cast<ull>(row_id));
    return -1;
  }
  progress_.updateProgressSyncId(row_id, next);
  return 0;
}

int ProgressSyncer::WaitForWorkers() {
  // until_only_deferred makes the wait return 1 as soon as every pending event is a deferred one,
  // instead of waiting for the local folder.
  return pull::WaitForWorkers(*this, events_, registry_, context_.reg_entry.sess_id, pull_removals_, kComp, timing_,
                              /*until_only_deferred=*/true);
}

// Reads the cache once for all entries. For each entry, an unregistered session or a condition no
// longer cached drops it unrecorded, pending server events keep it for a later round, and
// otherwise its sync id is stored and the entry is dropped, whether or not the store worked.
size_t ProgressSyncer::SettleAwaited() {
  if (awaiting_.empty()) return 0;
  std::vector<ProgressCache::Entry> entries;
  progress_.getProgressEntries(entries);
  for (auto it = awaiting_.begin(); it != awaiting_.end();) {
    const uint64_t sess_id = it->first;
    const Awaited awaited = it->second;
    Registry::Entry entry;
    if (registry_.Find(sess_id, entry) != 1) {
      PROGRESS_LOG(L_WARNING, "[WARNING] progress-syncer(%d): session %llu is removed while there are events\n",
                   static_cast<ull>(sess_id));
      it = awaiting_.erase(it);
      continue;
    }
    const bool cached = std::any_of(entries.begin(), entries.end(), [&](const ProgressCache::Entry& e) {
      return e.row_id == awaited.row_id;
    });
    if (!cached) {
      // Removed meanwhile (its rules changed again): nothing left to record.
      PROGRESS_LOG(L_WARNING, "[WARNING] progress-syncer(%d): resume condition (%llu) is gone while there are events\n",
                   static_cast<ull>(awaited.row_id));
      it = awaiting_.erase(it);
      continue;
    }
    if (events_.GetPendingServerEvent(sess_id) != 0) {
      ++it;
      continue;
    }
    // A failed store only means the same changes are pulled again.
    if (StoreSyncId(awaited.row_id, awaited.next_sync_id) == 0) {
      PROGRESS_LOG(L_INFO,
                   "[INFO] progress-syncer(%d): session %llu: pulled changes done, sync id %llu stored for resume "
                   "condition (%llu)\n",
                   static_cast<ull>(sess_id), static_cast<ull>(awaited.next_sync_id),
                   static_cast<ull>(awaited.row_id));
    }
    it = awaiting_.erase(it);
  }
  return awaiting_.size();
}

syncer_error::Action ProgressSyncer::HandleError(ErrorCode code) {
  // The outcome is recorded first, for the session in hand, so the next UpdateContext orders
  // sessions by it.
  RecordOutcome(code);
  return syncer_error::HandleError(code, ProgressSyncerRoadLog(), ui_, context_.reg_entry.conn_id,
                                   context_.reg_entry.sess_id, context_.connection);
}

void ProgressSyncer::DropConnection() { context_.connection.clear(); }

int ProgressSyncer::GetFilesystemInfo(const Event& event, FILE_INFO& info) const {
  ustring path = context_.reg_entry.local_path;
  // Path "/" stands for the session's folder itself; any other event path is appended, e.g.
  // local_path "/data/sync" and "/a/b" give "/data/sync/a/b".
  if (event.m_path != "/") path += event.m_path;
  return FSStat(path, info, true) == 0 ? 0 : -1;
}
