#include "session/task_loop.h"

#include <thread>

TaskLoop::TaskLoop(TaskManager* owner, TaskContext* ctx, std::chrono::milliseconds pause_poll, OnPause on_pause)
    : Task(owner, ctx), pause_poll_(pause_poll), on_pause_(on_pause) {}

int TaskLoop::Pause() {
  if (ChangeState(RUN, PAUSE) && on_pause_ == OnPause::kBreakOff) abort_.Raise(AbortSignal::kPause);
  return 0;
}

int TaskLoop::Resume() {
  // The bit first: the loop that finds RUN finds it lowered.
  abort_.Lower(AbortSignal::kPause);
  (void)ChangeState(PAUSE, RUN);  // a running or stopped task stays as it is
  return 0;
}

int TaskLoop::Stop() {
  // The state first: the loop lowers the bits when it starts and then reads
  // the state, so a stop that lands in between is still seen there.
  (void)Task::Stop();
  abort_.Raise(AbortSignal::kStop);
  return 0;
}

int TaskLoop::SetAbort(bool abort) {
  if (abort) {
    abort_.Raise(AbortSignal::kInterrupt);
  } else {
    abort_.Lower(AbortSignal::kInterrupt);
  }
  return 0;
}

void TaskLoop::Rest(std::chrono::milliseconds time) {
  (void)Wait(time);  // -1 only means the state changed; the loop looks at it
}

void TaskLoop::RunLoop() {
  abort_.Clear();
  while (true) {
    PassTop();
    const State state = GetState();
    if (state == STOP) return;
    if (state == PAUSE) {
      PausePoll();
      std::this_thread::sleep_for(pause_poll_);
      continue;
    }
    Rest(Step());
  }
}
