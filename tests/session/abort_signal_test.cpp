// The abort signal of a task loop, as its controls leave it: each reason has
// its own bit, so lowering one (a cleared interruption, a resume) never
// lowers another; a channel handed the signal's word gives up on any bit.
#include <gtest/gtest.h>

#include <string>

#include "session/task_loop.h"
#include "support/loopback.h"
#include "transport/channel.h"
#include "transport/error_code.h"

namespace {

namespace loopback = testsupport::loopback;

// A loop task driven by hand: no thread runs.
class Controlled : public TaskLoop {
 public:
  explicit Controlled(OnPause on_pause) : TaskLoop(nullptr, nullptr, std::chrono::milliseconds(10), on_pause) {}
  const std::atomic<int>& word() const { return abort_signal().word(); }

 protected:
  std::chrono::milliseconds Step() override { return kNoRest; }
};

// Applies `controls` in order: P pause, R resume, S stop, I interrupt,
// C clear the interruption.
void Apply(Controlled& task, const std::string& controls) {
  for (char c : controls) {
    switch (c) {
      case 'P':
        (void)task.Pause();
        break;
      case 'R':
        (void)task.Resume();
        break;
      case 'S':
        (void)task.Stop();
        break;
      case 'I':
        (void)task.SetAbort(true);
        break;
      case 'C':
        (void)task.SetAbort(false);
        break;
      default:
        FAIL() << "unknown control " << c;
    }
  }
}

TEST(AbortSignal, EachReasonIsLoweredAlone) {
  using OnPause = TaskLoop::OnPause;
  struct Row {
    const char* name;
    OnPause on_pause;
    const char* controls;  // applied to a running task
    bool raised;
    Task::State state;
  } rows[] = {
      {"interruption", OnPause::kHold, "I", true, Task::RUN},
      {"interruption cleared", OnPause::kHold, "IC", false, Task::RUN},
      {"stop survives a cleared interruption", OnPause::kHold, "ISC", true, Task::STOP},
      {"stop survives a later interruption cleared", OnPause::kHold, "SIC", true, Task::STOP},
      {"pause that holds breaks nothing off", OnPause::kHold, "P", false, Task::PAUSE},
      {"pause that breaks off", OnPause::kBreakOff, "P", true, Task::PAUSE},
      {"resume lowers the pause", OnPause::kBreakOff, "PR", false, Task::RUN},
      {"resume keeps an interruption", OnPause::kBreakOff, "IPR", true, Task::RUN},
      {"resume keeps a stop and the state", OnPause::kBreakOff, "PSR", true, Task::STOP},
      {"cleared interruption keeps the pause", OnPause::kBreakOff, "PIC", true, Task::PAUSE},
      {"a stopped task is not paused", OnPause::kBreakOff, "SP", true, Task::STOP},
      {"a second pause, one resume", OnPause::kBreakOff, "PPR", false, Task::RUN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Controlled task(row.on_pause);
    task.SetState(Task::RUN);
    Apply(task, row.controls);
    EXPECT_EQ(row.state, task.GetState());
    EXPECT_EQ(row.raised, task.word().load() != 0);
    if (!row.raised) continue;
    // A reader handed the word gives up at once: a channel's read that only
    // the peer or its 1-s time-out could end otherwise.
    loopback::Pair pair = loopback::MakePair();
    ASSERT_GE(pair.a.get(), 0);
    Channel channel(1024);
    ASSERT_EQ(ERR_OK, channel.Open(pair.a.release(), true));
    channel.SetTimeout(1);
    channel.SetFlag(&task.word());
    char byte = 0;
    EXPECT_EQ(ERR_INT, channel.Read(&byte, 1));
  }
}

}  // namespace
