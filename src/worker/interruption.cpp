// WorkerInterruption: the barrier, the abort filter's match and the
// current-work record.
#include "worker/interruption.h"

#include <utility>

#include "session/task.h"
#include "worker/worker_log.h"

// ---- Barrier ----

void WorkerInterruption::Barrier::increase(int task_id) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): worker %d register barrier\n", task_id);
}

void WorkerInterruption::Barrier::signal(int task_id) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (count > 0) --count;
    cond.notify_all();
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): worker %d reach barrier\n", task_id);
}

void WorkerInterruption::Barrier::wait() {
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [this] { return count == 0; });
}

bool WorkerInterruption::Barrier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return cond.wait_for(lock, timeout, [this] { return count == 0; });
}

// ---- Interruption ----

WorkerInterruption::WorkerInterruption(AbortSignal& signal, const Task& owner) : signal_(signal), owner_(owner) {}

void WorkerInterruption::SetAbort(const AbortFilter& filter, Barrier* barrier) {
  std::lock_guard<std::mutex> lock(worker_state_lock);
  if (m_current_event.session_id == 0) return;
  if (!filter.matchSession(m_current_event.session_id) && !filter.matchConnection(m_current_event.connection_id)) {
    return;
  }
  signal_.Raise(AbortSignal::kInterrupt);
  if (barrier != nullptr) {
    barrier->increase(owner_.GetId());
    abort_done_barrier = barrier;
  }
}

void WorkerInterruption::NotifyAbortDone() {
  // Signalled under worker_state_lock: a waiter that gave up forgets the
  // barrier under the same lock, so it is either signalled whole before or
  // never. The waiter may free the barrier as soon as the count reaches 0;
  // nothing here touches it afterwards.
  std::lock_guard<std::mutex> lock(worker_state_lock);
  Barrier* barrier = std::exchange(abort_done_barrier, nullptr);
  if (barrier != nullptr) barrier->signal(owner_.GetId());
}

void WorkerInterruption::ForgetBarrier(const Barrier* barrier) {
  std::lock_guard<std::mutex> lock(worker_state_lock);
  if (abort_done_barrier == barrier) abort_done_barrier = nullptr;
}

// ---- The current-work record ----

void WorkerInterruption::SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path,
                                                    WorkingType type) {
  std::lock_guard<std::mutex> lock(worker_state_lock);
  m_current_event.connection_id = conn_id;
  m_current_event.session_id = sess_id;
  m_current_event.path = path;
  m_current_event.working_type = type;
}

void WorkerInterruption::ClearCurrentProcessEventInfo() {
  std::lock_guard<std::mutex> lock(worker_state_lock);
  m_current_event.clear();
}

void WorkerInterruption::GetCurrentProcessEventInfo(ProcessEvent_T& out) {
  std::lock_guard<std::mutex> lock(worker_state_lock);
  out = m_current_event;
}
