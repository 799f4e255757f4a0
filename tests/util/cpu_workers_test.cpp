#include "kessra/util/cpu_workers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>

#include "support/worker_limit.hpp"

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
                                 if (w == 2)
                                   throw std::runtime_error("worker 2");
                               }),
               std::runtime_error);
  EXPECT_EQ(4, ran.load());
}

// A forked child has none of the parent's pool threads: its passes run on
// its own thread instead of waiting for workers that do not exist there.
TEST(CpuWorkersTest, AForkedChildRunsItsPassesItself) {
  ASSERT_TRUE(EveryWorkerRunsOnce(4));  // the parent's pool has threads now
  // The parent's threads have registered scratch of their own.
  RunOnCpuWorkers(4, [](int) { CpuThreadScratch(kCpuScratchColumns, 4096); });
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    alarm(60);  // a hang ends the child by signal
    bool scratch = true;
    RunOnCpuWorkers(4, [&](int) {
      scratch &= CpuThreadScratch(kCpuScratchColumns, 1 << 20) != nullptr;
    });
    _exit(EveryWorkerRunsOnce(4) && EveryWorkerRunsOnce(8) && scratch ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status))
      << "the child ended by signal " << WTERMSIG(status);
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

// Tasks handed out as workers come free: each runs once, on a slot in
// range, and no two tasks of one slot overlap (so they may share its
// scratch); a slot held up by a long task leaves the rest to the others.
TEST(CpuWorkersTest, TasksRunOnceEachAndTheirSlotsOneAtATime) {
  for (int slots : {1, 3, 8}) {
    SCOPED_TRACE(slots);
    const int tasks = 200;
    std::vector<std::atomic<int>> runs(tasks), busy(slots);
    for (auto& r : runs) r = 0;
    for (auto& b : busy) b = 0;
    std::atomic<int> overlaps{0}, out_of_range{0}, by_slot_zero{0};
    RunCpuTasks(tasks, slots, [&](int task, int slot) {
      if (slot < 0 || slot >= slots) {
        ++out_of_range;
        return;
      }
      if (busy[slot].fetch_add(1) != 0) ++overlaps;
      if (slot == 0) {
        ++by_slot_zero;
        if (slots > 1 && by_slot_zero == 1) usleep(20000);
      }
      ++runs[task];
      --busy[slot];
    });
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(1, runs[t].load()) << t;
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, out_of_range.load());
    if (slots > 1) {
      EXPECT_LT(by_slot_zero.load(), tasks / 2);
    }
  }
  int calls = 0;
  RunCpuTasks(0, 4, [&](int, int) { ++calls; });
  EXPECT_EQ(0, calls);
}

// Element-wise splits cover [0, n) once, in runs that start on whole lines
// of 16 elements, for sizes below and above the split threshold.
TEST(CpuWorkersTest, ElementwiseRunsCoverTheRangeOnce) {
  ScopedWorkerLimit four(4);
  for (int n : {0, 1, 17, 65536, 131071, 1000003}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> hits(n);
    for (auto& h : hits) h = 0;
    std::atomic<int> runs{0}, misaligned{0};
    SplitElementwise(n, [&](int begin, int end) {
      ++runs;
      if (begin % 16 != 0) ++misaligned;
      for (int i = begin; i < end; ++i) ++hits[i];
    });
    for (int i = 0; i < n; ++i) ASSERT_EQ(1, hits[i].load()) << i;
    EXPECT_EQ(0, misaligned.load());
    if (n >= 1000000) {
      EXPECT_EQ(4, runs.load());
    }
    if (n < 65536) {
      EXPECT_GE(1, runs.load());
    }
  }
}

// The worker count follows the work, the items and the cores, and is 1
// inside a pass, whose work runs inline.
TEST(CpuWorkersTest, WorkersFollowTheWorkTheItemsAndTheCores) {
  ScopedWorkerLimit eight(8);
  const struct {
    double work;
    int max_workers, workers;
  } cases[] = {{0, 100, 1},    {19, 100, 1}, {25, 100, 2}, {59, 100, 5},
               {1000, 100, 8}, {1000, 3, 3}, {1000, 1, 1}, {1000, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.work << " of work, at most " << c.max_workers);
    EXPECT_EQ(c.workers, WorkersByWork(c.work, 10, c.max_workers));
  }
  std::vector<int> inside(2, 0);
  RunOnCpuWorkers(2, [&](int w) { inside[w] = WorkersByWork(1000, 10, 100); });
  EXPECT_EQ(std::vector<int>(2, 1), inside);
}

// A split gives worker w the run WorkerFirstItem names, covers [0, n) once
// and leaves out empty runs; one worker runs [0, n) on the calling thread.
TEST(CpuWorkersTest, SplitsGiveEachWorkerItsRun) {
  using Runs = std::set<std::pair<int, int>>;
  const struct {
    int workers, n;
    Runs runs;
  } cases[] = {{1, 10, {{0, 10}}},
               {3, 10, {{0, 3}, {3, 6}, {6, 10}}},
               {4, 2, {{0, 1}, {1, 2}}},
               {4, 0, {}},
               {1, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.workers << " workers, " << c.n << " items");
    std::mutex mutex;
    Runs runs;
    std::set<std::thread::id> threads;
    SplitAcrossWorkers(c.workers, c.n, [&](int begin, int end) {
      std::lock_guard<std::mutex> lock(mutex);
      runs.insert({begin, end});
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(c.runs, runs);
    if (c.workers == 1 && c.n > 0) {
      EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, threads);
    }
  }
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

// BLAS is single-threaded from the first scope in to the last one out,
// nested or held by a pass's workers (whose own scopes take no lock), and
// gets its thread count back after.
TEST(CpuWorkersTest, BlasStaysSingleThreadedWhileAnyScopeHolds) {
  ScopedWorkerLimit limit(4);
  openblas_set_num_threads(3);
  {
    ScopedSingleThreadedBlas outer;
    EXPECT_EQ(1, openblas_get_num_threads());
    {
      ScopedSingleThreadedBlas inner;
      EXPECT_EQ(1, openblas_get_num_threads());
    }
    EXPECT_EQ(1, openblas_get_num_threads());
  }
  EXPECT_EQ(3, openblas_get_num_threads());
  std::vector<int> seen(4, 0);
  RunOnCpuWorkers(4, [&](int w) {
    ScopedSingleThreadedBlas in_worker;
    seen[w] = openblas_get_num_threads();
  });
  EXPECT_EQ(std::vector<int>(4, 1), seen);
  EXPECT_EQ(3, openblas_get_num_threads());
  openblas_set_num_threads(1);
}

// OMP_NUM_THREADS sets the worker count, above the cores too, so that a run
// can take another machine's count; what is not a count (a whole positive
// number and nothing else) leaves every core.
TEST(CpuWorkersTest, TheSettingGivesTheWorkerCount) {
  int cores = 0;
  {
    ScopedWorkerLimit limit(1);
    unsetenv("OMP_NUM_THREADS");
    cores = CpuWorkerCount();
  }
  ASSERT_GE(cores, 1);
  const struct {
    const char* value;
    int workers;
  } cases[] = {{"1", 1},       {"4", 4},        {" 8 ", 8},
               {"15", 15},     {"300", 256},    {"0", cores},
               {"-2", cores},  {"x", cores},    {"", cores},
               {"1e9", cores}, {"8abc", cores}, {"99999999999", cores}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedWorkerLimit limit(1);
    setenv("OMP_NUM_THREADS", c.value, 1);
    EXPECT_EQ(c.workers, CpuWorkerCount());
  }
}

// Each thread has its own scratch per slot, 64-byte aligned, kept while no
// larger size is asked for and grown when one is; a thread's scratch goes
// when the thread ends or releases it.
TEST(CpuWorkersTest, EachThreadHasScratchOfItsOwn) {
  ReleaseCpuThreadScratch();
  // The pool's threads of earlier passes give theirs back soon.
  for (int i = 0; i < 100 && CpuScratchHeldBytes() > 0; ++i) usleep(100000);
  const std::size_t others = CpuScratchHeldBytes();
  ASSERT_EQ(0u, others);
  char* columns =
      static_cast<char*>(CpuThreadScratch(kCpuScratchColumns, 1000));
  char* sums = static_cast<char*>(CpuThreadScratch(kCpuScratchSums, 100));
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(columns) % 64);
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(sums) % 64);
  EXPECT_NE(columns, sums);
  std::memset(columns, 1, 1000);
  std::memset(sums, 2, 100);
  EXPECT_EQ(columns, CpuThreadScratch(kCpuScratchColumns, 1000));
  EXPECT_EQ(columns, CpuThreadScratch(kCpuScratchColumns, 10));
  EXPECT_EQ(1024u + 128u, CpuThreadScratchBytes());
  char* grown = static_cast<char*>(CpuThreadScratch(kCpuScratchColumns, 5000));
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(grown) % 64);
  std::memset(grown, 3, 5000);
  EXPECT_EQ(5056u + 128u, CpuThreadScratchBytes());
  EXPECT_EQ(others + 5056u + 128u, CpuScratchHeldBytes());

  char* theirs = nullptr;
  std::size_t held_while_both = 0;
  std::thread other([&] {
    theirs = static_cast<char*>(CpuThreadScratch(kCpuScratchColumns, 5000));
    std::memset(theirs, 4, 5000);
    held_while_both = CpuScratchHeldBytes();
  });
  other.join();
  EXPECT_NE(grown, theirs);
  EXPECT_EQ(others + 2 * 5056u + 128u, held_while_both);
  EXPECT_EQ(others + 5056u + 128u, CpuScratchHeldBytes());

  ReleaseCpuThreadScratch();
  EXPECT_EQ(0u, CpuThreadScratchBytes());
  EXPECT_EQ(others, CpuScratchHeldBytes());
  TrimCpuThreadScratch();  // nothing held: nothing to do
  CpuThreadScratch(kCpuScratchColumns, kCpuScratchKeptBytes + 64);
  TrimCpuThreadScratch();
  EXPECT_EQ(0u, CpuThreadScratchBytes());
}

// The pool's threads give their scratch back after a second without a pass.
TEST(CpuWorkersTest, IdlePoolThreadsFreeTheirScratch) {
  ScopedWorkerLimit limit(4);
  ReleaseCpuThreadScratch();
  // Every worker waits for the others, so that each runs on a thread of
  // its own.
  std::atomic<int> started{0};
  RunOnCpuWorkers(4, [&](int) {
    std::memset(CpuThreadScratch(kCpuScratchColumns, 1 << 20), 0, 1 << 20);
    ++started;
    for (int i = 0; i < 2000 && started < 4; ++i) usleep(1000);
  });
  EXPECT_GE(CpuScratchHeldBytes(), 4u << 20);
  ReleaseCpuThreadScratch();
  for (int i = 0; i < 100 && CpuScratchHeldBytes() > 0; ++i) usleep(100000);
  EXPECT_EQ(0u, CpuScratchHeldBytes());
}

}  // namespace
}  // namespace kessra
