/*
 * One reader thread and one lane thread share a single step slot guarded by mu_. Post fills the
 * slot and sets posted_. Run picks the step up, runs it with the lock released and sets done_.
 * Join waits for done_ and clears both flags, and cv_ wakes whichever side waits.
 */
#include "delta/handler_lane.h"

#include "foundation/thread_start.h"

HandlerLane::HandlerLane() : thread_([this] { Run(); }) {}

std::unique_ptr<HandlerLane> HandlerLane::Start() {
  static ThreadStartSite site("xio_debug", "a hashing lane (its steps run on the reader's thread)");
  std::unique_ptr<HandlerLane> lane;
  (void)site.Try([&] { lane = std::make_unique<HandlerLane>(); });
  return lane;
}

HandlerLane::~HandlerLane() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HandlerLane::Post(Step step, void* target, const void* data, unsigned len) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    step_ = step;
    target_ = target;
    data_ = data;
    len_ = len;
    done_ = false;
    posted_ = true;
  }
  cv_.notify_all();
}

int HandlerLane::Join() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!posted_) return 0;
  cv_.wait(lock, [this] { return done_; });
  posted_ = false;
  done_ = false;
  return result_;
}

void HandlerLane::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || (posted_ && !done_); });
    // A step posted before the stop still runs: its caller may be joining.
    if (posted_ && !done_) {
      const Step step = step_;
      void* target = target_;
      const void* data = data_;
      const unsigned len = len_;
      // The lock is released during the step, so that Post and Join can take mu_ while it runs.
      lock.unlock();
      const int r = step(target, data, len);
      lock.lock();
      result_ = r;
      done_ = true;
      cv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}
