#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "session/task.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// Ends at once, recording the id it saw.
class OneShot : public Task {
 public:
  OneShot() : Task(nullptr, nullptr) {}
  void DoTask() override { seen_id = GetId(); }
  std::atomic<int> seen_id{-2};
};

// Runs until stopped, counting its turns; paused turns only sleep.
class Looper : public Task {
 public:
  Looper() : Task(nullptr, nullptr) {}
  void DoTask() override {
    for (;;) {
      State s = GetState();
      if (s == STOP) return;
      if (s == RUN) ++turns;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<long> turns{0};
};

TEST(TaskTest, NewTaskIsStoppedWithoutThread) {
  OneShot t;
  EXPECT_EQ(Task::STOP, t.GetState());
  EXPECT_EQ(-1, t.GetId());
  EXPECT_EQ(-1, t.Join());  // never ran
  EXPECT_EQ(0, t.Init());
  EXPECT_EQ(0, t.SetAbort(true));
}

TEST(TaskTest, StateOperations) {
  OneShot t;
  EXPECT_EQ(0, t.Resume());
  EXPECT_EQ(Task::RUN, t.GetState());
  EXPECT_EQ(0, t.Pause());
  EXPECT_EQ(Task::PAUSE, t.GetState());
  EXPECT_EQ(0, t.Stop());
  EXPECT_EQ(Task::STOP, t.GetState());
  t.LockState();
  t.UnlockState();
  t.SetState(Task::RUN);
  EXPECT_EQ(Task::RUN, t.GetState());
}

TEST(TaskTest, WaitReturnsAtOnceForZeroOrWhenNotRunning) {
  OneShot t;
  t.SetState(Task::RUN);
  auto start = Clock::now();
  EXPECT_EQ(0, t.Wait(0));
  t.SetState(Task::PAUSE);
  EXPECT_EQ(-1, t.Wait(5));
  t.SetState(Task::STOP);
  EXPECT_EQ(-1, t.Wait(5));
  EXPECT_LT(MsSince(start), 50);
}

TEST(TaskTest, WaitSleepsTheWholeTimeWhileRunning) {
  OneShot t;
  t.SetState(Task::RUN);
  auto start = Clock::now();
  EXPECT_EQ(0, t.Wait(1));
  EXPECT_GE(MsSince(start), 1000);
}

// A waker's nudge ends one wait early: the one in progress, or else the
// next one; a cleared nudge ends none. The waker outlives its task.
TEST(TaskTest, NudgeEndsOneWaitEarly) {
  OneShot t;
  t.SetState(Task::RUN);
  std::shared_ptr<Task::Waker> waker = t.waker().lock();
  ASSERT_NE(nullptr, waker);

  // In progress, from another thread.
  auto start = Clock::now();
  std::thread nudger([&waker] {
    std::this_thread::sleep_for(milliseconds(50));
    waker->Nudge();
  });
  EXPECT_EQ(0, t.Wait(milliseconds(20000)));
  nudger.join();
  EXPECT_LT(MsSince(start), 10000);

  // Before the wait: that wait ends at once, the one after it sleeps whole.
  waker->Nudge();
  start = Clock::now();
  EXPECT_EQ(0, t.Wait(milliseconds(20000)));
  EXPECT_LT(MsSince(start), 10000);
  start = Clock::now();
  EXPECT_EQ(0, t.Wait(milliseconds(300)));
  EXPECT_GE(MsSince(start), 300);

  // Cleared before the wait: nothing is cut short.
  waker->Nudge();
  waker->Clear();
  start = Clock::now();
  EXPECT_EQ(0, t.Wait(milliseconds(300)));
  EXPECT_GE(MsSince(start), 300);

  // A state change still ends the wait with -1.
  t.SetState(Task::PAUSE);
  EXPECT_EQ(-1, t.Wait(milliseconds(20000)));
}

TEST(TaskTest, WakerOutlivesItsTask) {
  std::weak_ptr<Task::Waker> weak;
  std::shared_ptr<Task::Waker> held;
  {
    OneShot t;
    weak = t.waker();
    held = weak.lock();
  }
  held->Nudge();  // no task left to wake: harmless
  held.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(TaskTest, IdIsVisibleInsideDoTaskFromItsFirstLine) {
  // The id is drawn before the thread starts: over many runs the thread
  // never sees -1 or a stale id.
  OneShot t;
  int last = -1;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0, t.Run());
    int id = t.GetId();
    ASSERT_GT(id, last);  // Run after Join gives a higher id
    ASSERT_EQ(0, t.Join());
    EXPECT_EQ(id, t.seen_id.load()) << "run " << i;
    EXPECT_EQ(-1, t.GetId());
    EXPECT_EQ(Task::STOP, t.GetState());  // the thread's end sets STOP
    last = id;
  }
}

TEST(TaskTest, SecondRunWhileRunningIsRefusedAndDrawsNoId) {
  Looper a;
  ASSERT_EQ(0, a.Run());
  int id = a.GetId();
  EXPECT_EQ(-1, a.Run());
  EXPECT_EQ(id, a.GetId());
  a.Stop();
  ASSERT_EQ(0, a.Join());

  // The refused Run drew nothing: the next task started gets the next id.
  OneShot b;
  ASSERT_EQ(0, b.Run());
  EXPECT_EQ(id + 1, b.GetId());
  ASSERT_EQ(0, b.Join());
}

TEST(TaskTest, ConcurrentRunsStartOneThread) {
  for (int round = 0; round < 50; ++round) {
    Looper t;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (t.Run() == 0) ++started;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, started.load());
    t.Stop();
    ASSERT_EQ(0, t.Join());
  }
}

// Joins itself from inside its thread.
class SelfJoiner : public Task {
 public:
  SelfJoiner() : Task(nullptr, nullptr) {}
  void DoTask() override {
    self_join = Join();
    id_after = GetId();
    second_run = Run();
  }
  std::atomic<int> self_join{0};
  std::atomic<int> id_after{-1};
  std::atomic<int> second_run{0};
};

TEST(TaskTest, FailedJoinKeepsTheIdSoNoSecondThreadStarts) {
  // pthread_join from the thread itself fails with EDEADLK, a positive
  // number: the task still has its thread and must not start another.
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's join forgets the thread at the failed self-join, so
  // the owner's join, depending on which comes first, stops the process on
  // the runtime's own check (tid < kMaxTid); the other stages run it.
  GTEST_SKIP() << "a failed self-join is not supported under ThreadSanitizer";
#endif
  SelfJoiner t;
  ASSERT_EQ(0, t.Run());
  int id = t.GetId();
  // The owner's Join waits until the body has tried its own.
  ASSERT_EQ(0, t.Join());
  EXPECT_EQ(-1, t.self_join.load());
  EXPECT_EQ(id, t.id_after.load());
  EXPECT_EQ(-1, t.second_run.load());
  EXPECT_EQ(-1, t.GetId());
}

// Records when and how a long Wait ends.
class Waiter : public Task {
 public:
  Waiter() : Task(nullptr, nullptr) {}
  void DoTask() override {
    while (GetState() != STOP) {
      if (GetState() == PAUSE) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      waiting = true;
      int r = Wait(30);
      waiting = false;
      ended_at = Clock::now().time_since_epoch().count();
      result = r;
      ++waits;
    }
  }
  std::atomic<bool> waiting{false};
  std::atomic<long long> ended_at{0};
  std::atomic<int> result{1};
  std::atomic<int> waits{0};
};

TEST(TaskTest, WaitEndsWithinHalfASecondOfAPause) {
  Waiter t;
  ASSERT_EQ(0, t.Run());
  for (int i = 0; i < 5; ++i) {
    while (!t.waiting) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(30));
    int before = t.waits;
    auto paused_at = Clock::now();
    t.Pause();
    while (t.waits == before) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(-1, t.result.load());
    long long ms = std::chrono::duration_cast<milliseconds>(
                       Clock::duration(t.ended_at.load()) - paused_at.time_since_epoch())
                       .count();
    EXPECT_LT(ms, 500);
    t.Resume();
  }
  t.Stop();
  ASSERT_EQ(0, t.Join());
}

TEST(TaskTest, LifecycleUnderConcurrentControl) {
  // Each task is run and joined by one owner thread; other threads pause,
  // resume and stop it meanwhile. As in the daemon, control requests are
  // serialised per task (`control`), so that a resume never revives a task
  // that was told to stop.
  constexpr int kTasks = 4;
  constexpr int kCycles = 40;
  struct Slot {
    Looper task;
    std::mutex control;
    bool stop_wanted = false;  // guarded by control
    std::atomic<int> cycles{0};
  };
  Slot slots[kTasks];
  std::atomic<bool> done{false};

  std::vector<std::thread> controllers;
  for (int c = 0; c < 3; ++c) {
    controllers.emplace_back([&, c] {
      unsigned n = static_cast<unsigned>(c);
      while (!done) {
        Slot& s = slots[n % kTasks];
        {
          std::lock_guard<std::mutex> lock(s.control);
          if (s.stop_wanted) {
            s.task.Stop();
          } else if ((n / kTasks) % 2 == 0) {
            s.task.Pause();
          } else {
            s.task.Resume();
          }
        }
        (void)s.task.GetId();
        ++n;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }

  std::vector<std::thread> owners;
  for (int i = 0; i < kTasks; ++i) {
    owners.emplace_back([&, i] {
      Slot& s = slots[i];
      int last = -1;
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        {
          std::lock_guard<std::mutex> lock(s.control);
          s.stop_wanted = false;
          ASSERT_EQ(0, s.task.Run());
        }
        int id = s.task.GetId();
        EXPECT_GT(id, last);
        last = id;
        std::this_thread::sleep_for(milliseconds(2));
        {
          std::lock_guard<std::mutex> lock(s.control);
          s.stop_wanted = true;
        }
        ASSERT_EQ(0, s.task.Join());  // a controller stops it
        EXPECT_EQ(-1, s.task.GetId());
        EXPECT_EQ(Task::STOP, s.task.GetState());
        ++s.cycles;
      }
    });
  }
  for (auto& t : owners) t.join();
  done = true;
  for (auto& t : controllers) t.join();
  for (Slot& s : slots) {
    EXPECT_EQ(kCycles, s.cycles.load());
    EXPECT_GT(s.task.turns.load(), 0);
  }
}

TEST(TaskDeathTest, DeletingATaskWithoutJoinIsCaughtInDebugBuilds) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reports the misuse itself (the destructor races with
  // the unjoined thread) before the assertion can fire.
  GTEST_SKIP();
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      {
        auto* t = new OneShot;
        if (t->Run() == 0) {
          std::this_thread::sleep_for(milliseconds(20));
          delete t;  // ran and ended, never joined
        }
      },
      "Join");
}

}  // namespace
