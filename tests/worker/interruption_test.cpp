// WorkerInterruption on its own: which records an abort filter matches, what
// an interruption raises and registers, and a barrier given up on.
#include "worker/interruption.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "session/abort_signal.h"
#include "support/recording_task.h"

namespace {

using namespace std::chrono_literals;

struct MatchCase {
  const char* name;
  bool holds_event;  // the record: session 7 on connection 3, or empty
  std::optional<uint64_t> session;
  std::optional<uint64_t> connection;
  bool interrupted;
};

const MatchCase kMatchCases[] = {
    {"SameSession", true, 7, std::nullopt, true},
    {"OtherSession", true, 8, std::nullopt, false},
    {"EverySession", true, 0, std::nullopt, true},
    {"SameConnection", true, std::nullopt, 3, true},
    {"OtherConnection", true, std::nullopt, 4, false},
    {"EveryConnection", true, std::nullopt, 0, true},
    {"OtherSessionSameConnection", true, 8, 3, true},
    {"OtherSessionOtherConnection", true, 8, 4, false},
    {"NothingSelected", true, std::nullopt, std::nullopt, false},
    // A worker holding nothing is never interrupted, not even by "every".
    {"EmptyRecordEverySession", false, 0, std::nullopt, false},
    {"EmptyRecordEveryConnection", false, std::nullopt, 0, false},
};

class InterruptionMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(InterruptionMatch, RaisesAndRegistersOnlyOnAMatch) {
  const MatchCase& c = GetParam();
  testsupport::RecordingTask task;
  AbortSignal signal;
  WorkerInterruption interruption(signal, task);
  if (c.holds_event) interruption.SetCurrentProcessEventInfo(3, 7, "/a", WorkerInterruption::W_TYPE_NONE);
  WorkerInterruption::AbortFilter filter;
  if (c.session) filter.setSession(*c.session);
  if (c.connection) filter.setConnection(*c.connection);

  WorkerInterruption::Barrier barrier;
  interruption.SetAbort(filter, &barrier);
  EXPECT_EQ(c.interrupted, signal.Has(AbortSignal::kInterrupt));
  EXPECT_FALSE(signal.Has(AbortSignal::kStop));
  // Registered: the barrier waits for this worker until it answers.
  EXPECT_EQ(!c.interrupted, barrier.wait_for(0ms));
  interruption.NotifyAbortDone();
  EXPECT_TRUE(barrier.wait_for(0ms));
  // Answered once: a second answer does not touch the barrier again.
  interruption.NotifyAbortDone();
  EXPECT_TRUE(barrier.wait_for(0ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptionMatch, ::testing::ValuesIn(kMatchCases),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

TEST(Interruption, AForgottenBarrierIsNeverSignalled) {
  testsupport::RecordingTask task;
  AbortSignal signal;
  WorkerInterruption interruption(signal, task);
  interruption.SetCurrentProcessEventInfo(3, 7, "/a", WorkerInterruption::W_TYPE_DOWNLOAD);
  WorkerInterruption::AbortFilter filter;
  filter.setSession(7);
  std::optional<WorkerInterruption::Barrier> barrier(std::in_place);
  interruption.SetAbort(filter, &*barrier);
  ASSERT_FALSE(barrier->wait_for(0ms));
  // Another barrier is not this worker's: forgetting it changes nothing.
  WorkerInterruption::Barrier other;
  interruption.ForgetBarrier(&other);
  // The waiter gave up: it forgets its barrier and lets it go. The worker's
  // answer must then touch nothing (ASan reports a use after the end).
  interruption.ForgetBarrier(&*barrier);
  barrier.reset();
  interruption.NotifyAbortDone();
  // The record is left as it was; clearing it ends every later match.
  WorkerInterruption::ProcessEvent_T record;
  interruption.GetCurrentProcessEventInfo(record);
  EXPECT_EQ(7u, record.session_id);
  EXPECT_EQ(3u, record.connection_id);
  EXPECT_EQ(ustring("/a"), record.path);
  EXPECT_EQ(WorkerInterruption::W_TYPE_DOWNLOAD, record.working_type);
  signal.Lower(AbortSignal::kInterrupt);
  interruption.ClearCurrentProcessEventInfo();
  interruption.GetCurrentProcessEventInfo(record);
  EXPECT_EQ(0u, record.session_id);
  EXPECT_EQ(ustring(""), record.path);
  EXPECT_EQ(WorkerInterruption::W_TYPE_NONE, record.working_type);
  WorkerInterruption::Barrier after;
  interruption.SetAbort(filter, &after);
  EXPECT_FALSE(signal.Raised());
  EXPECT_TRUE(after.wait_for(0ms));
}

}  // namespace
