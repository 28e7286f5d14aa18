// Starting a helper thread where a failure to start must not end the daemon.
//
// std::thread and std::async(std::launch::async) throw std::system_error
// when no thread can be made (a process or cgroup limit on tasks, no
// memory for a stack). On a road that runs per event, request or session
// that exception would escape to std::terminate with transfers half done.
// A ThreadStartSite turns it into a result: the caller then does the work
// on its own thread, or fails the piece of work it was starting.
//
// A limit that is reached stays reached for a while, and every event would
// meet it again: each site logs its first failure, then at most one line
// per kQuiet with the number of failures since the last line.
//
// Threads: any; a site is shared by every thread that starts through it.
#ifndef FOUNDATION_THREAD_START_H_
#define FOUNDATION_THREAD_START_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

class ThreadStartSite {
 public:
  static constexpr std::chrono::minutes kQuiet{10};

  // `component` is the log component, `what` names the thread and what is
  // done without it, for the log line ("the basis MD4 reader (the file is
  // read on the worker's thread)"); both must outlive the site (literals).
  constexpr ThreadStartSite(const char* component, const char* what) : component_(component), what_(what) {}
  ThreadStartSite(const ThreadStartSite&) = delete;
  ThreadStartSite& operator=(const ThreadStartSite&) = delete;

  // Runs `start`, which makes the thread (constructs a std::thread, calls
  // std::async). True when it returned; false when it threw
  // std::system_error, which is logged as above. Any other exception passes.
  template <typename Start>
  bool Try(Start&& start) {
    try {
      std::forward<Start>(start)();
      return true;
    } catch (const std::system_error& e) {
      Failed(e.what());
      return false;
    }
  }

 private:
  // Logs a failure as above; `why` is the system's text.
  void Failed(const char* why);

  const char* component_;
  const char* what_;
  std::atomic<int64_t> logged_at_ns_{0};  // steady clock of the last line; 0: none yet
  std::atomic<uint64_t> unlogged_{0};     // failures since that line
};

#endif  // FOUNDATION_THREAD_START_H_
