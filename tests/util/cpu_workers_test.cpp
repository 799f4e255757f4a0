#include "kessra/util/cpu_workers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kessra {
namespace {

// Runs a pass of `workers` workers and says whether each ran exactly once.
bool EveryWorkerRunsOnce(int workers) {
  std::vector<std::atomic<int>> runs(workers);
  for (auto& r : runs) r = 0;
  RunOnCpuWorkers(workers, [&](int w) { ++runs[w]; });
  for (auto& r : runs) {
    if (r != 1) return false;
  }
  return true;
}

TEST(CpuWorkersTest, EveryWorkerRunsOnceAndFailuresReachTheCaller) {
  for (int workers : {0, 1, 2, 5, 16}) {
    SCOPED_TRACE(workers);
    EXPECT_TRUE(EveryWorkerRunsOnce(workers));
  }
  std::atomic<int> ran{0};
  EXPECT_THROW(RunOnCpuWorkers(4,
                               [&](int w) {
                                 ++ran;
                                 if (w == 2) throw std::runtime_error("worker 2");
                               }),
               std::runtime_error);
  EXPECT_EQ(4, ran.load());
}

// A forked child has none of the parent's pool threads: its passes run on
// its own thread instead of waiting for workers that do not exist there.
TEST(CpuWorkersTest, AForkedChildRunsItsPassesItself) {
  ASSERT_TRUE(EveryWorkerRunsOnce(4));  // the parent's pool has threads now
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    alarm(60);  // a hang ends the child by signal
    _exit(EveryWorkerRunsOnce(4) && EveryWorkerRunsOnce(8) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Passes in quick succession, of changing sizes, with the pool's threads
// still spinning on the last one or asleep: each worker of each pass runs
// once, and only in its own pass (a late thread must not run a worker of a
// pass it has not seen start, with the body of the one before).
TEST(CpuWorkersTest, ManyPassesInARowEachRunEveryWorkerOnce) {
  std::vector<std::atomic<int>> runs(64);
  for (int pass = 0; pass < 3000; ++pass) {
    const int workers = 2 + pass % 23;
    for (int w = 0; w < workers; ++w) runs[w] = 0;
    RunOnCpuWorkers(workers, [&, workers](int w) {
      if (w >= workers) ADD_FAILURE() << "worker " << w << " of " << workers;
      ++runs[w];
    });
    for (int w = 0; w < workers; ++w) {
      ASSERT_EQ(1, runs[w].load()) << "pass " << pass << " worker " << w;
    }
    if (pass % 500 == 0) usleep(2000);  // long enough for threads to sleep
  }
}

// A worker whose thread is held up delays the pass but not the others'
// workers: the rest are taken by whichever threads are free.
TEST(CpuWorkersTest, AHeldUpWorkerLeavesTheRestToOtherThreads) {
  std::atomic<int> done{0};
  std::atomic<bool> others_done_before_slow{false};
  RunOnCpuWorkers(6, [&](int w) {
    if (w == 0) {
      usleep(50000);
      others_done_before_slow = done.load() == 5;
    } else {
      ++done;
    }
  });
  EXPECT_EQ(5, done.load());
  EXPECT_TRUE(others_done_before_slow.load());
}

// Every worker of a pass, the one on the calling thread too, knows it is in
// one (so that work it starts runs inline), and the caller forgets it after.
TEST(CpuWorkersTest, WorkersKnowTheyAreInAPass) {
  EXPECT_FALSE(InCpuWorkerPass());
  std::vector<int> inside(4, 0);
  RunOnCpuWorkers(4, [&](int w) { inside[w] = InCpuWorkerPass() ? 1 : 0; });
  EXPECT_EQ(std::vector<int>(4, 1), inside);
  EXPECT_FALSE(InCpuWorkerPass());
  EXPECT_THROW(RunOnCpuWorkers(2, [](int) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(InCpuWorkerPass());
}

}  // namespace
}  // namespace kessra
