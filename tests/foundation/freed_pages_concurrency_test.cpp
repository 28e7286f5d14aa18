#include "foundation/freed_pages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// A fresh process whose first trims come from four threads at once, as when
// workers end their first rescan passes together: each child exits 0 unless
// the allocator's set-up crashed it. Under a sanitizer's allocator, plain
// concurrent first trims crashed about one child in ten.
TEST(FreedPages, FirstTrimsOnManyThreadsAtOnce) {
  constexpr int kChildren = 40;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([] { GiveBackFreedPages(); });
      for (std::thread& t : threads) t.join();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << c << " ended with status " << status;
  }
}

}  // namespace
