/*
 * Helpers shared by the pull tasks, used in a fixed order: BuildRequest fills the "pull_event"
 * request, and a SpoolScope held around the exchange diverts the reply's "event_list" into a
 * ChangeSpool as it streams in. ReplyError and NextSyncId then read the reply. PushSpooledAndWait
 * replays the spool through the caller's push, waits for the workers between slices (PushInSlices)
 * and once at the end, and closes the pull window. WaitForWorkers is the usual wait callback.
 */
#include "server/pull_common.h"

#include <chrono>
#include <thread>

#include "foundation/logger.h"
#include "protocol/proto_common.h"
#include "session/event.h"
#include "transport/error_code.h"

namespace pull {

namespace {

using ull = unsigned long long;

// Expands to use a variable named comp, so every function logging through it takes a comp
// parameter.
#define PULL_LOG(level, ...) LOG_WITH_LINE(level, comp, __VA_ARGS__)

}  // namespace

void BuildRequest(PObject& request, const ConnectionInfo& info, const Registry::Entry& session, uint64_t sync_id) {
  InitRequest(request, "pull_event");
  request["sync_id"] = static_cast<unsigned long long>(sync_id);
  request["session"] = info.session;
  request["path"] = session.remote_path;
  request["view_id"] = static_cast<unsigned long long>(session.view_id);
  request["node_id"] = static_cast<unsigned long long>(session.node_id);
  request["recursive"] = session.recursive;  // the integer 0 or 1
  request["file"]["offset"] = 0;
  request["mtime"]["offset"] = 0;
}

// A server code the road maps to ERR_OK becomes ERR_SERVER, so an "error" member never yields
// success; ERR_OK comes back only when the member is absent.
ErrorCode ReplyError(const PObject& reply, const RequestRoad& road, const char* comp) {
  if (!reply.hasMember("error")) return ERR_OK;
  const PObject& error = reply["error"];
  PULL_LOG(L_ERR, "[ERROR] pull(%d): PullEvent: response: %s.\n", error.toString().c_str_utf8());
  const ErrorCode code = road.MapServerCode(error["code"].asUInt32());
  return code != ERR_OK ? code : ERR_SERVER;
}

// Only integers up to MAX_SYNC_ID are taken; on ERR_PROTO, next is left unchanged.
ErrorCode NextSyncId(const PObject& reply, uint64_t& next, const char* comp) {
  const PObject& value = reply["next_sync_id"];
  if (!value.isInteger() || value.asUInt64() > MAX_SYNC_ID) {
    PULL_LOG(L_ERR, "[ERROR] pull(%d): PullEvent: invalid next_sync_id in response: %s.\n",
             value.toString().c_str_utf8());
    return ERR_PROTO;
  }
  next = value.asUInt64();
  return ERR_OK;
}

// Returns 0 once no server event is pending and the session is still the one pulled for, 1 when
// until_only_deferred is set and the deferred count reaches the pending one, and -1 on stop,
// removal or pause. removals must be the count taken before the pull.
int WaitForWorkers(Task& task, EventManager& events, Registry& registry, uint64_t sess_id, uint64_t removals,
                   const char* comp, const DaemonTiming& timing, bool until_only_deferred) {
  Registry::Entry fresh;
  // Registered under the id and not removed since the pull.
  const auto registered = [&] { return registry.Find(sess_id, fresh) == 1 && events.Removals(sess_id) == removals; };
  // Made before the first count: a last event done after the count ends
  // the rest below at once.
  EventManager::ServerEventsWatch watch(events, sess_id, task);
  while (true) {
    const size_t pending = events.GetPendingServerEvent(sess_id);
    if (pending == 0) {
      if (registered()) return 0;
      PULL_LOG(L_WARNING, "[WARNING] pull(%d): session %llu is removed, events might be dropped\n",
               static_cast<ull>(sess_id));
      return -1;
    }
    const Task::State state = task.GetState();
    if (state == Task::STOP) {
      PULL_LOG(L_WARNING, "[WARNING] pull(%d): Program stopped while syncing files ...\n");
      return -1;
    }
    // A paused task sleeps pause_poll and then goes through the registry checks and round again,
    // rather than giving up.
    if (state == Task::PAUSE) std::this_thread::sleep_for(timing.pause_poll);
    if (!registered()) {
      PULL_LOG(L_WARNING, "[WARNING] pull(%d): session %llu is removed while there are events\n",
               static_cast<ull>(sess_id));
      return -1;
    }
    if (fresh.pause) {
      PULL_LOG(L_NOTICE, "[NOTE] pull(%d): session %llu is paused while there are events\n",
               static_cast<ull>(sess_id));
      return -1;
    }
    PULL_LOG(L_DEBUG, "[DEBUG] pull(%d): Wait for workers (still %d pending server events).\n",
             static_cast<int>(pending));
    // Example: 4 pending and 4 deferred ends the wait with 1; 4 pending and 3 deferred keeps
    // waiting.
    if (until_only_deferred && events.GetDeferredServerEvent(sess_id) >= pending) {
      PULL_LOG(L_INFO, "[INFO] pull(%d): session %llu: its %d pending server events wait for the local folder\n",
               static_cast<ull>(sess_id), static_cast<int>(pending));
      return 1;
    }
    (void)task.Wait(timing.syncer_idle_wait);  // cut short by a pause or stop; the loop looks at the state
  }
}

// Waits fall between slices, before the change that starts the next one, never after the last:
// with slice 3 and 7 changes they come before the 4th and the 7th, and the caller waits for the
// tail. next returns >0 for a change, 0 at the end and <0 on error; a slice of 0 is taken as 1.
int PushInSlices(const std::function<int(PObject&)>& next, size_t slice,
                 const std::function<void(const PObject&)>& push, const std::function<int()>& wait) {
  if (slice == 0) slice = 1;
  PObject change;
  size_t pushed = 0;
  for (;;) {
    const int got = next(change);
    if (got < 0) return -1;
    if (got == 0) return 0;
    // A full slice is carried out before the next change is pushed.
    if (pushed != 0 && pushed % slice == 0 && wait() < 0) return -1;
    push(change);
    // Cleared so the next read starts from an empty object.
    change.clear();
    ++pushed;
  }
}

// The spool is emptied first, and the sink captures it by reference, so the spool must outlive the
// scope; the destructor removes the sink again.
SpoolScope::SpoolScope(RequestRoad& road, ChangeSpool& spool) : road_(road) {
  spool.Clear();
  road_.stream().SetArraySink("event_list", [&spool](PObject& change) { return spool.Append(change); });
}

SpoolScope::~SpoolScope() { road_.stream().SetArraySink("", nullptr); }

int PushSpooled(ChangeSpool& spool, PObject& reply, size_t slice, const std::function<void(const PObject&)>& push,
                const std::function<int()>& wait, const char* comp) {
  int result = 0;
  // Elements still in the reply's list, not taken by the sink, are appended after the streamed
  // ones; the swap then frees the array's memory.
  if (reply.hasMember("event_list") && reply["event_list"].isArray()) {
    for (PObject& change : reply["event_list"].asArray()) {
      if (spool.Append(change) != 0) result = -1;
    }
    PObject::array_type().swap(reply["event_list"].asArray());
  }
  if (result == 0) result = spool.Rewind();
  if (result != 0) {
    PULL_LOG(L_ERR, "[ERROR] pull(%d): ProcessEvents: cannot keep the changes of the reply\n");
    spool.Clear();
    return -1;
  }
  // Set from the last read only: a stop through wait leaves it false, so the error line below
  // reports only a read failure.
  bool unreadable = false;
  result = PushInSlices(
      [&](PObject& change) {
        const int r = spool.Next(change);
        unreadable = r < 0;
        return r;
      },
      slice, push, wait);
  if (unreadable) PULL_LOG(L_ERR, "[ERROR] pull(%d): ProcessEvents: cannot read back the changes of the reply\n");
  spool.Clear();
  return result;
}

void LogInterrupted(const char* comp) {
  PULL_LOG(L_NOTICE, "[NOTE] pull(%d): ProcessEvents: interrupted while waiting events being done ...\n");
}

int PushSpooledAndWait(ChangeSpool& spool, PObject& reply, size_t slice,
                       const std::function<void(const PObject&)>& push, const std::function<int()>& wait,
                       const char* comp, EventManager::PullWindow* window) {
  // The window is closed only when every change was pushed. The final wait covers the changes
  // after the last full slice, and any failure returns -1 with the interrupted note.
  const int pushed = PushSpooled(spool, reply, slice, push, wait, comp);
  // Changes of the reply left unread are not in the tree: the window then
  // ends with the pull, as a failed one.
  if (window != nullptr && pushed >= 0) window->Close();
  const int waited = pushed < 0 ? -1 : wait();
  if (waited < 0) LogInterrupted(comp);
  return waited;
}

}  // namespace pull
