// The event queue's wake-ups: a task that found no event rests until the
// next push, give-back or continuation nudges it (not a whole rest longer);
// a task holding an event is never nudged, so its retry rest stays whole; an
// event held back for its name's other kind wakes an idle task once free; a
// watcher of a session's server events is nudged when the last one is done
// and not before; a task gone after finding nothing is never touched.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "event_queue_fixture.h"
#include "session/event_manager.h"
#include "support/recording_task.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far longer than any wake-up takes, even on a loaded machine.
constexpr milliseconds kLongRest{20000};
// A rest that must be slept whole.
constexpr milliseconds kShortRest{300};

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

Event Change(uint64_t sess, const char* path, Event::Type type = Event::EV_CREATE) {
  Event ev;
  ev.m_sess_id = sess;
  ev.m_type = type;
  ev.m_path = path;
  return ev;
}

// A task that rests as a worker does; run on the test's threads.
class RestingTask : public testsupport::RecordingTask {
 public:
  RestingTask() { SetState(RUN); }
  // The milliseconds a rest of `time` lasted.
  long long Rest(milliseconds time) {
    const Clock::time_point start = Clock::now();
    (void)Wait(time);
    return MsSince(start);
  }
};

using EventManagerWake = EventQueueTest;

struct WakeCase {
  const char* name;
  // Makes work for the idle task; `holder` holds "/held".
  std::function<void(EventManager&, RestingTask& holder)> make_work;
};

const WakeCase kWakeCases[] = {
    {"Push", [](EventManager& em, RestingTask&) { em.PushLocalEvent(Change(1, "/new")); }},
    {"GiveBack",
     [](EventManager& em, RestingTask& holder) { ASSERT_EQ(0, em.RedoEvent(&holder, Change(1, "/held"))); }},
    {"Continuation",
     [](EventManager& em, RestingTask& holder) {
       Event rest = Change(1, "/");
       rest.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
       rest.m_opt = "/m";
       em.ContinueRescan(&holder, rest);
     }},
};

TEST_F(EventManagerWake, AnIdleTaskRestsOnlyUntilThereIsWork) {
  for (const WakeCase& c : kWakeCases) {
    SCOPED_TRACE(c.name);
    AddSession(1, Path("s1"));
    EventManager& em = *EventManager::getInstance();
    RestingTask holder, idle;
    em.PushLocalEvent(Change(1, "/held"));
    Event got;
    ASSERT_EQ(0, em.PullEvent(&holder, got));
    ASSERT_EQ(-1, em.PullEvent(&idle, got));  // the only event is in hand

    std::future<long long> rested = std::async(std::launch::async, [&idle] { return idle.Rest(kLongRest); });
    c.make_work(em, holder);
    EXPECT_LT(rested.get(), kLongRest.count() / 2);
    // The holder found its event: nothing cuts its rest short.
    EXPECT_GE(holder.Rest(kShortRest), kShortRest.count());
    // One nudge, one rest: the next rest of the woken task is whole.
    EXPECT_GE(idle.Rest(kShortRest), kShortRest.count());
    em.Clear();
    Registry::getInstance().Clear();
  }
}

TEST_F(EventManagerWake, ATaskThatPulledAnEventIsNotWokenByLaterPushes) {
  AddSession(1, Path("s1"));
  EventManager& em = *EventManager::getInstance();
  RestingTask task;
  Event got;
  ASSERT_EQ(-1, em.PullEvent(&task, got));  // idle once
  em.PushLocalEvent(Change(1, "/a"));
  ASSERT_LT(task.Rest(kLongRest), kLongRest.count() / 2);
  ASSERT_EQ(0, em.PullEvent(&task, got));  // holds "/a" now: not idle
  em.PushLocalEvent(Change(1, "/b"));
  EXPECT_GE(task.Rest(kShortRest), kShortRest.count());  // a retry rest stays whole
}

// The nudge reached the task after its idle rest had ended; it then took
// an event: the rest it takes after that event (a retry's) stays whole.
TEST_F(EventManagerWake, ANudgeLeftUntakenDoesNotCutTheRestAfterAnEvent) {
  AddSession(1, Path("s1"));
  EventManager& em = *EventManager::getInstance();
  RestingTask task;
  Event got;
  ASSERT_EQ(-1, em.PullEvent(&task, got));  // idle once
  em.PushLocalEvent(Change(1, "/a"));       // nudged while not resting
  ASSERT_EQ(0, em.PullEvent(&task, got));
  EXPECT_GE(task.Rest(kShortRest), kShortRest.count());
}

TEST_F(EventManagerWake, ATaskGoneAfterFindingNothingIsNotTouched) {
  AddSession(1, Path("s1"));
  EventManager& em = *EventManager::getInstance();
  auto gone = std::make_unique<RestingTask>();
  Event got;
  ASSERT_EQ(-1, em.PullEvent(gone.get(), got));
  gone->SetState(Task::STOP);
  gone.reset();
  em.PushLocalEvent(Change(1, "/a"));  // the sanitizer sees any touch of the freed task
  RestingTask next;
  EXPECT_EQ(0, em.PullEvent(&next, got));
  EXPECT_EQ(got.m_path, "/a");
}

// The only event left waits for its name's other kind, which another task
// holds: the idle task is woken by the DoneEvent that frees the name, not
// left to rest until some unrelated push.
TEST_F(EventManagerWake, AnEventHeldBackForItsNamesOtherKindWakesTheIdleTaskWhenFree) {
  AddSession(1, Path("s1"));
  EventManager& em = *EventManager::getInstance();
  RestingTask holder, idle;
  em.PushServerEvent(Change(1, "/x", Event::EV_REMOVE));
  Event folder = Change(1, "/x");
  folder.m_mode = Event::F_DIR;
  em.PushServerEvent(folder);
  Event got;
  ASSERT_EQ(0, em.PullEvent(&holder, got));
  ASSERT_FALSE(got.isDir());
  ASSERT_EQ(-1, em.PullEvent(&idle, got));  // the folder's event waits for the file's

  std::future<long long> rested = std::async(std::launch::async, [&idle] { return idle.Rest(kLongRest); });
  ASSERT_EQ(0, em.DoneEvent(&holder, got));
  EXPECT_LT(rested.get(), kLongRest.count() / 2);
  ASSERT_EQ(0, em.PullEvent(&idle, got));
  EXPECT_TRUE(got.isDir());
  EXPECT_EQ(got.m_path, "/x");
}

TEST_F(EventManagerWake, AWatcherWakesWhenTheLastServerEventIsDone) {
  AddSession(1, Path("s1"));
  EventManager& em = *EventManager::getInstance();
  RestingTask one, two, syncer;
  em.PushServerEvent(Change(1, "/a"));
  em.PushServerEvent(Change(1, "/b"));
  Event a, b, next;
  ASSERT_EQ(0, em.PullEvent(&one, a));
  ASSERT_EQ(0, em.PullEvent(&two, b));
  {
    EventManager::ServerEventsWatch watch(em, 1, syncer);
    ASSERT_EQ(0, em.DoneEvent(&one, next));
    EXPECT_EQ(1u, em.GetPendingServerEvent(1));
    EXPECT_GE(syncer.Rest(kShortRest), kShortRest.count());  // one is left: no nudge

    std::future<long long> rested =
        std::async(std::launch::async, [&syncer] { return syncer.Rest(kLongRest); });
    ASSERT_EQ(0, em.DoneEvent(&two, next));
    EXPECT_LT(rested.get(), kLongRest.count() / 2);
    EXPECT_EQ(0u, em.GetPendingServerEvent(1));

    // Done after the watcher's last rest: the nudge is left untaken.
    em.PushServerEvent(Change(1, "/c"));
    ASSERT_EQ(0, em.PullEvent(&one, a));
    ASSERT_EQ(0, em.DoneEvent(&one, next));
  }
  // The watch is over: the nudge it left does not cut the next rest short,
  // and a later last event does not reach the former watcher.
  EXPECT_GE(syncer.Rest(kShortRest), kShortRest.count());
  em.PushServerEvent(Change(1, "/d"));
  ASSERT_EQ(0, em.PullEvent(&one, a));
  ASSERT_EQ(0, em.DoneEvent(&one, next));
  EXPECT_GE(syncer.Rest(kShortRest), kShortRest.count());
}

}  // namespace
