// AbortSignal: what asks a task's work in hand to give up, as one word of
// bits, one bit per reason. Each reason is raised and lowered on its own
// bit, so lowering one never lowers another: an interruption cleared by the
// loop cannot clear a stop that came meanwhile.
//
// The readers (channels, the request road, file readers, folder walks) are
// handed word() and poll it without a lock: any bit raised means give up.
//
// Threads: any thread may raise, lower and read; every operation is one
// atomic step and takes no lock, so it may be called under any lock (the
// event queue interrupts workers while it holds its own).
#ifndef SESSION_ABORT_SIGNAL_H_
#define SESSION_ABORT_SIGNAL_H_

#include <atomic>

class AbortSignal {
 public:
  enum Bit : int {
    kInterrupt = 1,  // the work in hand is no longer wanted (SetAbort)
    kStop = 2,       // the task is stopping
    kPause = 4,      // the task is paused, for a task whose pause breaks off its work
  };

  AbortSignal() = default;
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  void Raise(Bit bit) { word_.fetch_or(bit); }
  void Lower(Bit bit) { word_.fetch_and(~static_cast<int>(bit)); }
  // Lowers every bit.
  void Clear() { word_.store(0); }

  bool Has(Bit bit) const { return (word_.load() & bit) != 0; }
  // Whether any bit is raised: what the readers test.
  bool Raised() const { return word_.load() != 0; }

  // The word the readers poll (non-zero: give up); lives as long as the
  // signal.
  const std::atomic<int>& word() const { return word_; }

 private:
  std::atomic<int> word_{0};
};

#endif  // SESSION_ABORT_SIGNAL_H_
