// TaskLoop on its own thread: a step between rests, a pause that only
// polls, a stop that ends a rest or a pause at once, and a run after a stop
// that starts with its abort signal lowered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "session/task_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Notes each call of the loop's hooks: T pass top, S step, R rest, P pause
// poll. Each step rests `rest` and counts whether it saw the signal raised.
class Recorder : public TaskLoop {
 public:
  Recorder(milliseconds pause_poll, milliseconds rest)
      : TaskLoop(nullptr, nullptr, pause_poll, OnPause::kHold), rest_(rest) {}

  void DoTask() override { RunLoop(); }

  std::string trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }
  size_t Count(char hook) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(trace_.begin(), trace_.end(), hook));
  }
  size_t aborted_steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_steps_;
  }
  // Waits up to 10 s until `hook` was called `n` times in all.
  bool WaitForCount(char hook, size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count(trace_.begin(), trace_.end(), hook)) >= n;
    });
  }

 protected:
  milliseconds Step() override {
    Note('S', abort_signal().Raised());
    return rest_;
  }
  void Rest(milliseconds time) override {
    Note('R');
    TaskLoop::Rest(time);
  }
  void PassTop() override { Note('T'); }
  void PausePoll() override { Note('P'); }

 private:
  void Note(char hook, bool aborted = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ += hook;
    if (aborted) ++aborted_steps_;
    changed_.notify_all();
  }

  const milliseconds rest_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string trace_;         // guarded by mutex_
  size_t aborted_steps_ = 0;  // guarded by mutex_
};

// Whether each hook in `trace` is followed by one the loop allows: a look
// (T) leads to a step or a poll, a step to its rest, a rest or a poll to the
// next look; the loop begins and ends with a look.
bool FollowsTheLoop(const std::string& trace) {
  if (trace.empty() || trace.front() != 'T' || trace.back() != 'T') return false;
  for (size_t i = 0; i + 1 < trace.size(); ++i) {
    const char now = trace[i];
    const char next = trace[i + 1];
    const bool ok = (now == 'T' && (next == 'S' || next == 'P')) || (now == 'S' && next == 'R') ||
                    ((now == 'R' || now == 'P') && next == 'T');
    if (!ok) return false;
  }
  return true;
}

TEST(TaskLoop, StepsBetweenRestsAndAPauseOnlyPolls) {
  Recorder task(milliseconds(10), milliseconds(10));
  ASSERT_EQ(0, task.Run());
  ASSERT_TRUE(task.WaitForCount('S', 3)) << task.trace();
  ASSERT_EQ(0, task.Pause());
  ASSERT_TRUE(task.WaitForCount('P', 2)) << task.trace();
  // Two polls seen: no step is under way any more. Three more polls, no step.
  const size_t steps = task.Count('S');
  ASSERT_TRUE(task.WaitForCount('P', task.Count('P') + 3)) << task.trace();
  EXPECT_EQ(steps, task.Count('S'));
  ASSERT_EQ(0, task.Resume());
  ASSERT_TRUE(task.WaitForCount('S', steps + 2)) << task.trace();
  ASSERT_EQ(0, task.Stop());
  ASSERT_EQ(0, task.Join());
  EXPECT_TRUE(FollowsTheLoop(task.trace())) << task.trace();
  EXPECT_EQ(0u, task.aborted_steps());
}

TEST(TaskLoop, StopEndsALongRestOrAPauseWithinAPoll) {
  struct Row {
    const char* name;
    bool paused;
  } rows[] = {{"resting", false}, {"paused", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A rest of a minute; a pause polls every 200 ms.
    Recorder task(milliseconds(200), std::chrono::minutes(1));
    ASSERT_EQ(0, task.Run());
    ASSERT_TRUE(task.WaitForCount('R', 1)) << task.trace();
    if (row.paused) {
      ASSERT_EQ(0, task.Pause());
      ASSERT_TRUE(task.WaitForCount('P', 1)) << task.trace();
    }
    const auto start = Clock::now();
    ASSERT_EQ(0, task.Stop());
    ASSERT_EQ(0, task.Join());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(1u, task.Count('S')) << task.trace();
    EXPECT_TRUE(FollowsTheLoop(task.trace())) << task.trace();
  }
}

// A task run again after a stop: its stop bit, left raised by the last run,
// would otherwise break off every exchange of the new one.
TEST(TaskLoop, RunAgainAfterAStopStartsWithTheSignalLowered) {
  Recorder task(milliseconds(10), milliseconds(10));
  ASSERT_EQ(0, task.Run());
  ASSERT_TRUE(task.WaitForCount('S', 1)) << task.trace();
  ASSERT_EQ(0, task.Stop());
  ASSERT_EQ(0, task.Join());
  ASSERT_EQ(0u, task.aborted_steps());
  // Stopped: a resume changes nothing.
  ASSERT_EQ(0, task.Resume());
  EXPECT_EQ(Task::STOP, task.GetState());

  const size_t steps = task.Count('S');
  ASSERT_EQ(0, task.Run());
  ASSERT_TRUE(task.WaitForCount('S', steps + 3)) << task.trace();
  ASSERT_EQ(0, task.Stop());
  ASSERT_EQ(0, task.Join());
  EXPECT_EQ(0u, task.aborted_steps());
}

}  // namespace
