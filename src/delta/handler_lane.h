// HandlerLane: a helper thread that runs one handler's step on the chunk in
// hand while the reader's own thread passes the same chunk to the others.
//
// A large file's pass is bounded by its slowest handler: the MD4 of the
// whole file is one chain of dependent steps, and the signature and the
// copy each cost nearly as much again. On lanes of their own the pass costs
// about as much as its slowest handler instead of their sum.
//
// Driven by one thread, the reader's: Post, then Join, strictly in turn.
// Join returns the posted step's result; the step's effects (its handler's
// state, the bytes it wrote) are visible to the caller once Join returns.
// The chunk must stay unchanged until then.
#ifndef DELTA_HANDLER_LANE_H_
#define DELTA_HANDLER_LANE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class HandlerLane {
 public:
  // A step: `run(target, data, len)`, giving 0 or -1.
  using Step = int (*)(void* target, const void* data, unsigned len);

  // Starts the thread; throws std::system_error when none can be made.
  HandlerLane();
  // A started lane, or null when no thread can be made (logged once a
  // while, ThreadStartSite): the caller then runs its steps itself.
  static std::unique_ptr<HandlerLane> Start();
  // Stops and joins the thread; a posted step is finished first.
  ~HandlerLane();
  HandlerLane(const HandlerLane&) = delete;
  HandlerLane& operator=(const HandlerLane&) = delete;

  // Runs `step` on the lane's thread. Only with no step outstanding.
  void Post(Step step, void* target, const void* data, unsigned len);
  // Waits for the posted step and gives its result; 0 when none is posted.
  int Join();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool posted_ = false;  // a step waits for the lane or runs on it
  bool done_ = false;    // the step finished: result_ holds its result
  bool stop_ = false;
  Step step_ = nullptr;
  void* target_ = nullptr;
  const void* data_ = nullptr;
  unsigned len_ = 0;
  int result_ = 0;
  std::thread thread_;  // last: started once the state above exists
};

#endif  // DELTA_HANDLER_LANE_H_
