// EventManager: the event queue between the producers of events (folder
// watcher, event generator, change pulling, workers, application) and the
// worker tasks that carry them out.
//
// One pool per session: the session's pending-event tree (EventList2), into
// which every non-expand event is merged path by path, and the session's
// list of expand events. Pools with work stand in a ready queue served round
// robin, one event per PullEvent. For each task the manager records the
// event it processes and, when a newer event of the same path arrives
// meanwhile, that event as "waiting"; DoneEvent then hands the task the
// path's newer state at once (-1), so one path is never with two tasks. A
// file and a folder of one name are two nodes; those are not with two tasks
// at once either, local or server events alike (OtherKindBusy).
//
// Every accepted non-expand event (and every accepted server event) is
// written as syncing to the file-status database and reported to the user
// interface as "syncing_file", under m_lock, on the pushing thread. The row
// is written under the lock so that a worker's removal of it when the event
// is done can never come first. The report is only queued for the
// notifier's sender (UiNotifier): a user interface that stops accepting
// never holds m_lock, so it never holds a push, PullEvent or DoneEvent; and
// queueing under the lock keeps the reports in the order the events were
// taken.
//
// Paths: an event whose path is not valid UTF-8 or fails IsSafeSessionPath
// is dropped with a WARNING. A name that is not valid UTF-8 (a Latin-1 name
// on disk) is therefore never synchronised.
//
// Locks, in order: m_lock; while it is held the registry's mutex, a tree's
// mutex (then its counter lock), the file-status database, the notifier's
// queue lock (a leaf: no connection is made under it) and a task's SetAbort
// (which must not block), a task's Task::Waker (a leaf); m_pool_index_lock
// last. No user-interface
// connection is opened under m_lock while the notifier's sender runs (from
// link to unlink; a sender that cannot be started is logged, and then the
// notifications go out inline, under the lock, as before there was one). The
// count queries take only m_pool_index_lock and a tree's counter lock, never
// m_lock, so a status report never waits for a push.
//
// Wake-ups: a task whose PullEvent found nothing is remembered (by its
// Task::Waker, never by the task itself, which may be gone by then) and
// nudged out of its rest by the next push, give-back or continuation that
// may have work for it, and by the DoneEvent that frees a name whose other
// kind was held back meanwhile; a task waiting for a session's server
// events to be carried out (WaitServerEvents) is nudged once the last of
// them is done.
// A nudge only ends a rest early; missing one costs no more than the rest.
//
// Log component "event_mgr_debug".
#ifndef SESSION_EVENT_MANAGER_H_
#define SESSION_EVENT_MANAGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/ustring.h"
#include "session/event.h"
#include "session/task.h"

class EventManager {
 public:
  // The process-wide queue, built on first use (thread-safe), destroyed at
  // process exit. Never null.
  static EventManager* getInstance();

  // An empty queue. The daemon uses getInstance() only; tests and
  // benchmarks may make their own.
  EventManager();
  // Clear().
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Queue one event of session ev.m_sess_id (looked up in the Registry;
  // an unknown session drops the event with an ERROR). A task processing
  // the same session and path gets a non-expand `ev` as its waiting event.
  // The local push also aborts (SetAbort(true)) a task whose local create
  // or modify of the same path and kind a local remove makes obsolete, and
  // a task expanding the same folder with the same mode bits as a new
  // expand. The server push works on a copy with F_SERVER set and aborts
  // nothing.
  void PushLocalEvent(const Event& ev);
  void PushServerEvent(const Event& ev);

  // The next event of the pool at the front of the ready queue, recorded as
  // the task's event in hand. 0 with `out`; -1 when the queue is empty or
  // that pool has nothing to hand out this turn (no other pool is tried,
  // unless that pool held only deferred events whose pause runs).
  [[nodiscard]] int PullEvent(Task* task, Event& out);

  // The task has finished its event in hand. 0: done, the task holds
  // nothing (also when it held nothing). -1: a newer event of the same path
  // and kind was merged in meanwhile; it is in `out` and is now the task's
  // event in hand. An expand event is simply let go (0).
  [[nodiscard]] int DoneEvent(Task* task, Event& out);
  // DoneEvent, and on 0 the local event `then` (of the path just done)
  // queued in the same step: an event pushed for the path after the task's
  // look at it can neither come between nor be replaced by `then`, which
  // merges into it as any later push would. On -1 `then` is dropped: the
  // newer event merged in meanwhile carries the path's state since that
  // look, and goes to the task.
  [[nodiscard]] int DoneEvent(Task* task, Event& out, const Event& then);

  // Gives the task's event in hand back to waiting in its session's tree;
  // `ev` must be that event (same session, path and F_DIR). 0, the task
  // holds nothing. -1: `ev` is not the task's event in hand, the session has
  // no pool, or the tree cannot reset the path (the task keeps its event);
  // or the event is an expand, which has no place in the tree (let go).
  [[nodiscard]] int RedoEvent(Task* task, const Event& ev);

  // RedoEvent for an event that could not be put in place (a folder that
  // refuses it, a full disk): the path's node is handed out again only once
  // a pause has passed, `first` after the first deferral of the path, twice
  // the previous pause after each further one, at most `longest`. PullEvent
  // passes over a node whose pause runs. The path's deferrals are counted
  // until an event of it is finished (DoneEvent) or the queue is cleared.
  // A local event pushed for the path ends its pause at once (the change
  // it waits for may be that one), leaving the count as it is; a server
  // event does not.
  // The number of deferrals of the path so far (1 the first time), or -1
  // as RedoEvent (then nothing is counted).
  [[nodiscard]] int DeferEvent(Task* task, const Event& ev, std::chrono::milliseconds first,
                               std::chrono::milliseconds longest);

  // Gives back a local remove (or an upload over a recorded folder) that
  // must go after the server changes waiting at or below its path: its
  // node waits with F_AFTER_CONTENTS and is handed out again only after
  // `pause` (counted as DeferEvent counts). When a newer event of the path
  // and kind was merged in while it was in hand, that one is the path's
  // state now: it waits as it came, due at once, and the given-back event
  // is dropped. The number of deferrals of the path, 0 when a newer event
  // took its place, or -1 as RedoEvent.
  [[nodiscard]] int GiveBackAfterContents(Task* task, const Event& ev, std::chrono::milliseconds pause);

  // Queue, as local events, a rescan of the folder `path` (EV_CREATE,
  // F_DIR|F_EXPAND|F_RESCAN, plus F_MERGE with `merge`; for "/" first an
  // EV_MODIFY of "/" with F_DIR, and the rescan replaces every pending
  // expand of the session) or an expand of it (F_DIR|F_EXPAND).
  void IssueRescan(uint64_t sess_id, const ustring& path, bool merge);
  void IssueExpand(uint64_t sess_id, const ustring& path);

  // Queues the rest of a rescan that `from` has carried out in part:
  // `rescan` is its event with m_opt the path its pass stopped at. It goes
  // to the end of its session's expand list, behind every pending event of
  // the tree, and replaces nothing (unlike a new rescan of "/": the expands
  // it would replace may lie in the part already passed). Dropped, with an
  // INFO line, when another task holds a rescan of the same folder or a new
  // one (m_opt "") waits: that one looks at every path again. Aborts no
  // task. Also dropped for a session that is not registered. The same for
  // the rest of an expansion (F_EXPAND without F_RESCAN), against
  // expansions of the folder.
  void ContinueRescan(Task* from, const Event& rescan);

  // Events of the session in its tree, pending or in progress (local plus
  // server; expands not counted), and the server ones alone. 0 for a
  // session without a pool.
  size_t GetAllPendingEventCount(uint64_t sess_id);
  size_t GetPendingServerEvent(uint64_t sess_id);
  // Server events of the session that were deferred (DeferEvent) and are
  // not done yet: changes that wait for a local folder, not for a worker.
  // Takes m_lock (unlike the counts above).
  size_t GetDeferredServerEvent(uint64_t sess_id);

  // While it lives, `task` is nudged (Task::Waker) when the last pending
  // server event of session `sess_id` is done: the pull's wait for the
  // workers looks at the count again at once instead of after its rest.
  // Made on the waiting task's thread; takes m_lock.
  class ServerEventsWatch {
   public:
    ServerEventsWatch(EventManager& events, uint64_t sess_id, const Task& task);
    // Forgets the watch and any nudge it gave that no wait has taken.
    ~ServerEventsWatch();
    ServerEventsWatch(const ServerEventsWatch&) = delete;
    ServerEventsWatch& operator=(const ServerEventsWatch&) = delete;

   private:
    EventManager& events_;
    const uint64_t sess_id_;
    const std::shared_ptr<Task::Waker> waker_;
  };

  // A folder's remove against the session's pulls. The server takes the
  // remove of a folder as knowing every change below it that it has handed
  // this daemon in a pull, and removes them with the folder; a change pulled
  // and not yet carried out here would be lost. So a folder's remove goes to
  // the server only while no pull of its session is open (sent, or with
  // changes not yet in the tree) and nothing of the server waits at or below
  // the folder in the tree; and no pull of the session is sent while such a
  // remove is with the server.
  //
  // A pull answered before a stop may not have been carried out: its sync
  // id is stored only once its changes are done, so the session's first
  // pull of this run asks for them again. Until that pull's changes are in
  // the tree, a folder's remove of a session that has pulled before (its
  // event database says so) waits as well. The same holds within a run for
  // a whole-session pull whose answer was in hand and which ended before
  // every change of it was queued (a pause, an interruption, a reply that
  // could not be read back): the session owes a pull again, and its folder
  // removes wait until a whole-session pull is closed with all its changes
  // queued.
  //
  // Nothing of these lets a remove go first, however long it waits: while
  // the server cannot be reached the remove cannot go either. Only a pull
  // whose answer has not come within the limit (the server or the road may
  // hold it for ever, and a session with nothing owed has nothing in it yet)
  // holds a remove no longer. The limit runs from the remove's first wait,
  // whatever it waited for; past it, the remove is logged once (WARNING) and
  // kWaitLong is answered once, for the user interface to be told.
  //
  // The remove of a recorded file goes through the same turn: the server
  // judges a remove by what it holds at the path, and when another client
  // has put a folder there in the file's place, it removes that folder and
  // everything below it that it has handed this daemon. So the file's
  // remove waits as a folder's does, and also while the server's own event
  // of a folder at its path waits in the tree; it is never superseded.
  enum class FolderRemoveTurn {
    kGo,          // send it; EndFolderRemove once its answer is recorded
    kWait,        // a pull is open, owed or not yet made, or server changes wait below the folder
    kWaitLong,    // as kWait, and past the limit for the first time: tell the user it waits
    kSuperseded,  // a newer event of the folder was merged into its node
  };
  struct FolderRemoveTerms {
    // The session has sent a pull at some time, in this run or an earlier one.
    bool has_pulled = false;
    // How long a remove waits before it is told as waiting, and before a
    // pull whose answer has not come holds it back no more; counted from
    // the remove's first wait.
    std::chrono::milliseconds pull_wait{30000};
    // The remove is of a recorded folder; false: of a recorded file.
    bool folder = true;
  };
  FolderRemoveTurn BeginFolderRemove(uint64_t sess_id, const ustring& path, const FolderRemoveTerms& terms);
  void EndFolderRemove(uint64_t sess_id);

  // A pull of session `sess_id` while it lives: open from construction
  // (unless a folder remove of the session is with the server: then not
  // open at all, and nothing is to be sent) until Close or destruction.
  // The puller closes it once every change of the reply is in the queue;
  // the Syncer's pull (kWholeSession), closed so, is the session's pull of
  // this run that removes wait for. Any other end, but a refusal, leaves
  // the session owing such a pull: the server counts what it handed a pull
  // as known to this daemon even when the reply was lost on its way or not
  // all queued, and a condition pull (kCondition) as known up to the head it
  // names, changes it did not list included.
  class PullWindow {
   public:
    enum Kind { kWholeSession, kCondition };
    PullWindow(EventManager& events, uint64_t sess_id, Kind kind);
    ~PullWindow() { Leave(false); }
    PullWindow(const PullWindow&) = delete;
    PullWindow& operator=(const PullWindow&) = delete;

    bool open() const { return open_; }
    // The pull's answer is in hand: from now on the window holds a folder's
    // remove back however long its changes take to be queued.
    void Answered();
    // The server refused the pull (its reply names an error): it handed
    // nothing, so the window's end leaves nothing owed.
    void Refused() { refused_ = true; }
    void Close();

   private:
    // Ends the window; `pulled`: its changes are in the tree.
    void Leave(bool pulled);

    EventManager& events_;
    const uint64_t sess_id_;
    const Kind kind_;
    uint64_t forgotten_at_open_ = 0;  // the session's ForgetSession count when opened
    bool open_ = false;
    bool answered_ = false;
    bool refused_ = false;
  };

  // Drops every pool, every task's event in hand and the ready queue.
  void Clear();
  // Session `sess_id` is removed: what this run knew of its pulls and of
  // its removes' waits goes, as at a start. Added again under the same id,
  // it continues from its stored state, whose last pull may have been
  // handed out and dropped with the session's events: its removes wait for
  // its first whole pull again. A pull window of it still open counts for
  // nothing when it ends, however it ends (it pulled for the session that
  // went).
  void ForgetSession(uint64_t sess_id);
  // How many times session `sess_id` was removed (ForgetSession) in this
  // process. A pull that took the count before its request tells by a new
  // count that the session it pulled for went, even when it is registered
  // again under the same id: what it handed out went with the session's
  // events, and its sync id must not be stored. Takes m_lock.
  uint64_t Removals(uint64_t sess_id);

  // Writes / removes the file-status row of a full local path (stored with
  // every "/" as "\\"). 0, or -1 after an ERROR line.
  [[nodiscard]] int SyncingEvent2FStatDB(const ustring& full_path, bool is_dir);
  [[nodiscard]] int SyncedEvent2FStatDB(const ustring& full_path);

 private:
  friend class EventManagerInspector;  // read-only look for tests

  struct registry_entry_t {
    Event processing;
    Event waiting;  // EV_EMPTY when nothing waits
  };
  class event_pool;

  // The two pushes; `server` selects the server rules. `ev` already has
  // F_SERVER for a server push; `reported` is what the user interface is
  // told.
  void Push(const Event& ev, const Event& reported, bool server);
  // Push's step under m_lock, for a path already checked.
  void PushLocked(const Event& ev, const Event& reported, bool server);
  // DoneEvent's step under m_lock.
  int DoneLocked(Task* task, Event& out);
  // The next event of `pool` that is not deferred with its pause running
  // and not held back by OtherKindBusy (handed out once the other is done;
  // its key is kept in held_back_ meanwhile); when every node of the tree
  // that could be handed out is so, its oldest expand event. 0 with `out`,
  // or -1. Under m_lock.
  int PopDue(event_pool* pool, Event& out);
  // RedoEvent's step under m_lock; 0 or -1.
  int RedoLocked(Task* task, const Event& ev);
  // Whether the tree event `ev` is deferred and its pause still runs.
  // Under m_lock.
  bool PauseRuns(const Event& ev) const;
  // Whether `ev` is a tree event and a task holds a tree event of the same
  // session and name but of the other kind (a file against a folder), from
  // either side. The two have nodes of their own in the tree, yet both act
  // on the name's one record, local object and server object: a remove of
  // the old object and an upload or download of the new one must not
  // cross (a server file delete would recycle the server's new folder put
  // there meanwhile). Under m_lock.
  bool OtherKindBusy(const Event& ev) const;

  // A deferred path: session, path, F_DIR.
  struct DeferKey {
    uint64_t sess_id;
    ustring path;
    bool is_dir;
    bool operator<(const DeferKey& o) const {
      if (sess_id != o.sess_id) return sess_id < o.sess_id;
      if (is_dir != o.is_dir) return is_dir < o.is_dir;
      return path < o.path;
    }
  };
  struct Deferral {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds pause{0};
    int count = 0;
    bool server = false;  // F_SERVER
  };
  std::map<DeferKey, Deferral> deferred;  // guarded by m_lock
  // Nodes PopDue passed over because their name's other kind was with a
  // task: the DoneEvent of that one wakes the idle tasks. Guarded by m_lock.
  std::set<DeferKey> held_back_;

  // Per session: pulls open and folder removes with the server. Guarded by
  // m_lock; an entry goes when both are 0.
  struct PullGate {
    int pulls = 0;
    int answered = 0;  // of `pulls`, those whose answer is in hand
    int removes = 0;
  };
  std::map<uint64_t, PullGate> pull_gates_;
  // Sessions whose last whole-session pull of this run that ended was
  // closed with its changes in the tree; sessions whose last one ended with
  // its answer in hand and not all of it queued (they owe a pull whatever
  // their event database says). Guarded by m_lock; Clear empties both (a
  // new run); ForgetSession takes the session out of the first.
  std::set<uint64_t> pulled_this_run_;
  std::set<uint64_t> pull_owed_;
  // ForgetSession calls by session: a pull window opened before the last
  // one ends as a pull of nothing. Guarded by m_lock; kept by Clear (a
  // window may outlive it).
  std::map<uint64_t, uint64_t> forgotten_;
  // Removes that waited, by session and path: since when, whether the
  // limit was told, and whether the remove is a folder's. An entry goes when
  // its remove goes or is superseded, when another event of its path and
  // kind is done (the remove's node took that event in its place), and,
  // for a file's or a folder's below it, when a folder's remove above asks
  // (removes below a folder's are merged into it): a later remove of the
  // path is a new one and waits the whole limit again. Guarded by m_lock;
  // Clear empties it, ForgetSession drops the session's.
  struct RemoveWait {
    std::chrono::steady_clock::time_point since;
    bool told = false;
    bool folder = true;
  };
  std::map<std::pair<uint64_t, ustring>, RemoveWait> remove_waits_;
  // The wait record of the remove of `path`, made now when none is kept.
  // Under m_lock.
  RemoveWait& WaitOf(uint64_t sess_id, const ustring& path, bool folder);
  // The wait of the remove of `path` (its first wait is now when none was
  // recorded): kWaitLong once it is past `limit` for the first time (one
  // WARNING naming `what`), else kWait. Under m_lock.
  FolderRemoveTurn RemoveWaits(uint64_t sess_id, const ustring& path, bool folder, std::chrono::milliseconds limit,
                               const char* what);

  // Nudges and forgets every task that found no event. Under m_lock.
  void WakeIdle();

  std::map<Task*, registry_entry_t> registry;  // guarded by m_lock
  // Tasks whose last PullEvent found nothing; the key is never dereferenced.
  // Guarded by m_lock.
  std::map<const Task*, std::weak_ptr<Task::Waker>> idle_;
  // ServerEventsWatch's wakers, by session. Guarded by m_lock.
  std::multimap<uint64_t, std::shared_ptr<Task::Waker>> server_watch_;
  // Owns the pools; guarded by m_lock.
  std::map<uint64_t, std::unique_ptr<event_pool>> pool_index;
  std::deque<event_pool*> ready_queue;  // guarded by m_lock
  std::mutex m_lock;
  // The same pools for the count queries; guarded by m_pool_index_lock.
  std::map<uint64_t, event_pool*> pool_counter_index;
  std::mutex m_pool_index_lock;
};

#endif  // SESSION_EVENT_MANAGER_H_
