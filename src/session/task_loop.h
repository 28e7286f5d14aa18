// TaskLoop: a Task whose thread runs one loop, written here once:
//
//   until the state is STOP:
//     PassTop()
//     PAUSE: PausePoll(), sleep pause_poll, look again
//     RUN:   Rest(Step())
//
// Step is one pass of the task's own work and returns the rest that follows
// it; Rest waits it out (Task::Wait, which ends early once the state is not
// RUN). A task's DoTask logs its start and end around RunLoop.
//
// The task's abort signal is handed to the readers of its work (channels,
// the request road, file readers). Its bits:
//   kStop       raised by Stop; lowered only when the loop runs again.
//   kPause      raised by Pause when the task's pause breaks off the work in
//               hand (OnPause::kBreakOff), lowered by Resume.
//   kInterrupt  raised and lowered by SetAbort; a task that takes
//               interruptions lowers it where its next piece of work begins.
// So a resume or a cleared interruption never clears a stop. A stopped task
// stays stopped: Pause and Resume move the state only between RUN and
// PAUSE (a pause after a stop would leave a loop that never ends).
//
// Threads: the task's thread runs DoTask, RunLoop and the hooks. Pause,
// Resume and Stop come from the controlling thread (serialised per task, as
// Task says); a task may also Stop itself. SetAbort may come from any
// thread under any lock: it only touches the signal.
#ifndef SESSION_TASK_LOOP_H_
#define SESSION_TASK_LOOP_H_

#include <chrono>

#include "session/abort_signal.h"
#include "session/task.h"

class TaskLoop : public Task {
 public:
  // What a pause does to the work in hand.
  enum class OnPause {
    kHold,      // it goes on; the loop holds at its next look
    kBreakOff,  // the pause bit breaks it off too
  };

  // A step's rest when it asks for none.
  static constexpr std::chrono::milliseconds kNoRest{0};

  // `pause_poll`: how long a paused loop sleeps between looks at its state.
  TaskLoop(TaskManager* owner, TaskContext* ctx, std::chrono::milliseconds pause_poll, OnPause on_pause);
  ~TaskLoop() override = default;

  // RUN -> PAUSE, then the pause bit (kBreakOff); nothing in another state. 0.
  int Pause() override;
  // Lowers the pause bit, then PAUSE -> RUN; the state is kept otherwise. 0.
  int Resume() override;
  // Task::Stop, then the stop bit. 0.
  int Stop() override;
  // Raises (true) or lowers (false) the interrupt bit. 0.
  int SetAbort(bool abort) override;

 protected:
  // One pass of the task's work; returns the rest before the next pass
  // (kNoRest: none).
  virtual std::chrono::milliseconds Step() = 0;
  // Waits `time` after a step: Wait(time), cut short by a pause or a stop.
  virtual void Rest(std::chrono::milliseconds time);
  // At the top of every pass, before the state is read: running, paused
  // and once more before the loop ends. Nothing by default.
  virtual void PassTop() {}
  // Before each sleep of a paused loop. Nothing by default.
  virtual void PausePoll() {}

  // The loop above, until the state is STOP. It starts with every bit of
  // the signal lowered: a stop ended the last run with it.
  void RunLoop();

  AbortSignal& abort_signal() { return abort_; }
  const AbortSignal& abort_signal() const { return abort_; }

 private:
  const std::chrono::milliseconds pause_poll_;
  const OnPause on_pause_;
  AbortSignal abort_;
};

#endif  // SESSION_TASK_LOOP_H_
