// The thread pool that the kernel launches and the CPU workers are made of.
#include "kessra_threads/thread_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kessra_threads {
namespace {

// Runs a pass and gives how often each item ran and the threads that ran them.
struct PassRecord {
  std::vector<int> runs;
  std::set<std::thread::id> threads;
};

PassRecord RecordPass(ThreadPool* pool, int items, int helpers) {
  PassRecord record;
  record.runs.assign(items, 0);
  std::mutex mutex;
  EXPECT_TRUE(pool->Run(items, helpers, [&](int item) {
    usleep(1000);  // long enough for every thread that may take items to
    std::lock_guard<std::mutex> lock(mutex);
    ++record.runs[item];
    record.threads.insert(std::this_thread::get_id());
  }));
  return record;
}

// Each item runs once, on the calling thread and at most `helpers` of the
// pool's threads, however many threads earlier passes have made.
TEST(ThreadPoolTest, APassRunsEveryItemOnceOnAtMostItsHelpers) {
  for (const PoolPolicy& policy :
       {PoolPolicy{}, PoolPolicy{std::chrono::microseconds(2000)}}) {
    SCOPED_TRACE(policy.spin.count());
    ThreadPool pool(policy);
    const struct {
      int items, helpers;
    } cases[] = {{1, 0}, {5, 0}, {40, 6}, {40, 2}, {3, 6}, {40, 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.items << " items, " << c.helpers << " helpers");
      const PassRecord record = RecordPass(&pool, c.items, c.helpers);
      EXPECT_EQ(std::vector<int>(c.items, 1), record.runs);
      EXPECT_LE(record.threads.size(),
                static_cast<std::size_t>(std::min(c.helpers, c.items - 1) + 1));
      if (c.helpers == 0) {
        EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()},
                  record.threads);
      }
    }
  }
}

// A pass the pool cannot run is refused before any item runs: one started
// by a body, on the starting thread or a pool thread, and one of more items
// than a pass hands out. A body's failure reaches the caller after every
// item has run, and the pool serves the next pass.
TEST(ThreadPoolTest, RefusesPassesItCannotRunAndRethrowsFailures) {
  ThreadPool pool(PoolPolicy{});
  std::atomic<int> nested_refused{0}, nested_ran{0};
  ASSERT_TRUE(pool.Run(4, 3, [&](int) {
    if (pool.Run(2, 1, [&](int) { ++nested_ran; })) return;
    ++nested_refused;
  }));
  EXPECT_EQ(4, nested_refused.load());
  EXPECT_EQ(0, nested_ran.load());
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool.Run(ThreadPool::kMaxItems + 1, 3, [&](int) { ++ran; }));
  EXPECT_EQ(0, ran.load());
  EXPECT_THROW(pool.Run(8, 3,
                        [&](int item) {
                          ++ran;
                          if (item == 5) throw std::runtime_error("item 5");
                        }),
               std::runtime_error);
  EXPECT_EQ(8, ran.load());
  EXPECT_EQ(std::vector<int>(6, 1), RecordPass(&pool, 6, 3).runs);
}

std::atomic<int> idle_calls{0};
std::atomic<int> thread_ends{0};

// A pool thread that has slept idle_after without a pass calls the idle
// hook, once; every pool thread calls the end hook as it ends.
TEST(ThreadPoolTest, IdleAndEndingThreadsCallThePolicyHooks) {
  idle_calls = 0;
  thread_ends = 0;
  PoolPolicy policy;
  policy.idle = [] { ++idle_calls; };
  policy.idle_after = std::chrono::milliseconds(50);
  policy.thread_end = [] { ++thread_ends; };
  auto pool = std::make_unique<ThreadPool>(policy);
  RecordPass(pool.get(), 12, 2);
  for (int i = 0; i < 200 && idle_calls < 2; ++i) usleep(10000);
  usleep(200000);  // room for a thread that would call it again
  EXPECT_EQ(2, idle_calls.load());
  EXPECT_EQ(0, thread_ends.load());
  pool.reset();
  EXPECT_EQ(2, thread_ends.load());
}

}  // namespace
}  // namespace kessra_threads
