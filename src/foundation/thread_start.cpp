/*
 * Turns failed thread starts of one ThreadStartSite into rate-limited log lines: every failure is
 * counted in unlogged_, and at most one caller per kQuiet wins logged_at_ns_ and logs, reporting
 * the count gathered since the previous line.
 */
#include "foundation/thread_start.h"

#include "foundation/logger.h"

namespace {

// Steady clock, so changes to the wall clock do not shorten or stretch the quiet period.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ThreadStartSite::Failed(const char* why) {
  unlogged_.fetch_add(1);
  const int64_t now = NowNs();
  int64_t last = logged_at_ns_.load();
  const int64_t quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuiet).count();
  // One thread of a storm wins the line; the others only count.
  if (last != 0 && now - last < quiet) return;
  // Only the thread whose swap of last for now succeeds logs; losers return with their failure
  // already counted.
  if (!logged_at_ns_.compare_exchange_strong(last, now)) return;
  const uint64_t told = unlogged_.exchange(0);
  // A stored time of 0 means nothing was logged yet, so the first line carries no count.
  if (last == 0) {
    Logger::LogMsg(Logger::L_ERR, component_, "[ERROR] thread-start(%d): cannot start %s: %s\n",
                   __LINE__, what_, why);
  } else {
    Logger::LogMsg(Logger::L_ERR, component_,
                   "[ERROR] thread-start(%d): cannot start %s: %s (%llu times since the last report)\n", __LINE__,
                   what_, why, static_cast<unsigned long long>(told));
  }
}
