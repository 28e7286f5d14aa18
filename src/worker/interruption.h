// WorkerInterruption: how the application breaks off the event a worker
// holds, and the record of that event it matches against.
//
// One per Worker, owned by it. It owns worker_state_lock, the current-work
// record (the session, connection and path of the event in hand and the kind
// of transfer) and the pointer to the barrier of an interruption that the
// worker has not yet answered. It raises the worker's interrupt bit through
// the AbortSignal it is given, and names the worker in its log lines by the
// Task's id; both must outlive it.
//
// Threads:
//  - The worker's thread sets and clears the record and answers a barrier
//    (NotifyAbortDone) at the top of each pass and before each rest.
//  - The application thread interrupts (SetAbort), forgets a barrier it gave
//    up waiting on, and reads the record (the status report, the tests).
//  - Any thread may read the record.
//
// Locks: worker_state_lock guards the record and the barrier pointer. The
// one nesting is worker_state_lock -> Barrier::mutex (SetAbort registers,
// NotifyAbortDone signals, each under worker_state_lock). Raising the
// interrupt bit is an atomic store and takes no lock. Nothing here calls out
// to another lock holder.
//
// Log component "worker_debug".
#ifndef WORKER_INTERRUPTION_H_
#define WORKER_INTERRUPTION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/ustring.h"
#include "session/abort_signal.h"

class Task;

class WorkerInterruption {
 public:
  // The kind of transfer in hand, as the status report shows it.
  enum WorkingType { W_TYPE_NONE = 0, W_TYPE_UPLOAD = 1, W_TYPE_DOWNLOAD = 2 };

  // The current-work record, read by the abort filter and the status report.
  // Session 0: the worker holds no event an interruption can concern.
  struct ProcessEvent_T {
    uint64_t session_id = 0;
    uint64_t connection_id = 0;
    ustring path;
    WorkingType working_type = W_TYPE_NONE;

    void clear() { *this = ProcessEvent_T(); }
  };

  // A counting barrier: the application registers each interrupted worker
  // (increase, through SetAbort) and waits until each has signalled from the
  // top of its loop. Lives on the application's stack while it waits.
  class Barrier {
   public:
    Barrier() = default;
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Under the barrier's mutex; `task_id` only names the worker in the
    // INFO line.
    void increase(int task_id);
    // One fewer to wait for (never below zero); wakes the waiters.
    void signal(int task_id);
    // Returns once every registered worker has signalled.
    void wait();
    // The same, giving up after `timeout`: true when every registered
    // worker signalled, false on time-out (then call ForgetBarrier on each
    // worker before the barrier goes).
    bool wait_for(std::chrono::milliseconds timeout);

   private:
    std::mutex mutex;
    std::condition_variable cond;
    uint32_t count = 0;  // guarded by mutex
  };

  // Which workers an interruption concerns: a set flag with id 0 matches
  // every worker holding an event.
  class AbortFilter {
   public:
    AbortFilter() = default;
    void setSession(uint64_t id) {
      sess_id = id;
      sess_id_set = true;
    }
    void setConnection(uint64_t id) {
      conn_id = id;
      conn_id_set = true;
    }
    bool matchSession(uint64_t id) const { return sess_id_set && (sess_id == 0 || sess_id == id); }
    bool matchConnection(uint64_t id) const { return conn_id_set && (conn_id == 0 || conn_id == id); }

    uint64_t sess_id = 0;
    uint64_t conn_id = 0;
    bool sess_id_set = false;
    bool conn_id_set = false;
  };

  // `signal` gets the interrupt bit; `owner`'s id names the worker in the
  // log lines. Both must outlive this.
  WorkerInterruption(AbortSignal& signal, const Task& owner);
  WorkerInterruption(const WorkerInterruption&) = delete;
  WorkerInterruption& operator=(const WorkerInterruption&) = delete;

  // Application thread: when the record holds an event matching `filter`,
  // raises the interrupt bit and, with a barrier, registers on it; the
  // worker signals it at the top of its next pass. Nothing for an empty
  // record. Takes worker_state_lock, then the barrier's mutex.
  void SetAbort(const AbortFilter& filter, Barrier* barrier);
  // Worker thread: signals the barrier registered by SetAbort, if any, and
  // forgets it. Takes worker_state_lock, and signals under it, so that
  // ForgetBarrier can tell that the barrier is no longer touched.
  void NotifyAbortDone();
  // Application thread, after a wait on `barrier` timed out: unregisters it
  // when this worker still holds it. On return `barrier` is never touched
  // again. Takes worker_state_lock.
  void ForgetBarrier(const Barrier* barrier);

  // The current-work record, each under worker_state_lock; any thread.
  void SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path, WorkingType type);
  void ClearCurrentProcessEventInfo();
  void GetCurrentProcessEventInfo(ProcessEvent_T& out);

 private:
  AbortSignal& signal_;
  const Task& owner_;

  std::mutex worker_state_lock;
  ProcessEvent_T m_current_event;         // guarded by worker_state_lock
  Barrier* abort_done_barrier = nullptr;  // guarded by worker_state_lock
};

#endif  // WORKER_INTERRUPTION_H_
