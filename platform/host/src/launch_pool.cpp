// The threads that run the blocks of large launches beside the launching
// thread.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/kernel.hpp"

namespace kessra_host {
namespace internal {
namespace {

constexpr std::uint64_t kDefaultParallelMinimum = 32768;

std::atomic<int> launch_threads_setting{0};
std::atomic<std::uint64_t> parallel_minimum{kDefaultParallelMinimum};

// True on the pool's threads and on a thread whose launch holds the pool: a
// launch from there (a host function a kernel calls) runs inline rather than
// wait on the pool it occupies. Launches of a forked child, which has none
// of the parent's threads, run inline too.
thread_local bool inline_only = false;
std::atomic<bool> forked_child{false};
// Set when the pool has been destroyed (the library unloads): a launch from
// a later destructor runs inline.
std::atomic<bool> pool_gone{false};

[[noreturn]] void fail(const char* reason) {
  std::fprintf(stderr, "kessra_host: %s\n", reason);
  std::fflush(stderr);
  std::abort();
}

int default_launch_threads() {
  cpu_set_t set;
  int cores = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  cores = std::max(cores, 1);
  const char* limit = std::getenv("OMP_NUM_THREADS");
  if (limit != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(limit, &end, 10);
    if (end != limit && value > 0 && value < cores) {
      cores = static_cast<int>(value);
    }
  }
  return cores;
}

int launch_threads() {
  const int set = launch_threads_setting.load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const int cores = default_launch_threads();
  return cores;
}

// Workers sleep on a condition variable between launches: a spinning wait
// costs more than it saves where the cores are shared, since a launch then
// waits for a worker that spins on a descheduled core. A launch opens a job;
// every participant, the launching thread first, takes chunks of blocks
// from a shared counter until none is left, so a worker that wakes late
// finds the work done and costs the launch nothing. One launch at a time: a
// launch that finds the pool busy runs its blocks inline, with the same
// results.
class Pool {
 public:
  Pool() {
    pthread_atfork(nullptr, nullptr, [] { forked_child = true; });
  }

  // Joins the workers, so that when the library unloads no thread is left
  // asleep in code that is about to be unmapped. A forked child has none of
  // the parent's threads, and its locks may have been held at the fork: it
  // leaves them alone.
  ~Pool() {
    pool_gone = true;
    if (forked_child.load()) {
      new std::vector<std::thread>(std::move(threads_));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // False when another launch holds the pool.
  bool run(unsigned long long blocks, unsigned long long chunk, int helpers,
           BlockRange range, const void* launch, std::exception_ptr* failure) {
    std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
    if (!pass.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(threads_.size()) < helpers) {
        const int index = static_cast<int>(threads_.size());
        threads_.emplace_back([this, index] { serve(index); });
      }
      range_ = range;
      launch_ = launch;
      blocks_ = blocks;
      chunk_ = chunk;
      failure_ = failure;
      next_.store(0, std::memory_order_relaxed);
      helpers_ = helpers;
      open_ = true;
      ++generation_;
    }
    start_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    done_.wait(lock, [this] { return active_ == 0; });
    return true;
  }

 private:
  void work() {
    for (;;) {
      const unsigned long long first =
          next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (first >= blocks_) return;
      const unsigned long long last = std::min(first + chunk_, blocks_);
      try {
        range_(launch_, first, last);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (!*failure_) *failure_ = std::current_exception();
      }
    }
  }

  void serve(int index) {
    inline_only = true;
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (!open_ || index >= helpers_) continue;
      ++active_;
      lock.unlock();
      work();
      lock.lock();
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex pass_mutex_;  // held for one whole launch
  std::mutex mutex_;       // guards what follows, but next_
  std::condition_variable start_, done_;
  std::vector<std::thread> threads_;
  BlockRange range_ = nullptr;
  const void* launch_ = nullptr;
  unsigned long long blocks_ = 0;
  unsigned long long chunk_ = 1;
  std::atomic<unsigned long long> next_{0};
  std::exception_ptr* failure_ = nullptr;
  std::mutex failure_mutex_;
  int helpers_ = 0;
  int active_ = 0;
  bool open_ = false;
  unsigned long generation_ = 0;
  bool stop_ = false;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void run_blocks(unsigned long long blocks, unsigned long long threads_per_block,
                BlockRange range, const void* launch) {
  const unsigned long long threads = blocks * threads_per_block;
  const std::uint64_t minimum = parallel_minimum.load(std::memory_order_relaxed);
  const int max_threads = launch_threads();
  if (threads < minimum || blocks < 2 || max_threads < 2 || inline_only ||
      forked_child.load(std::memory_order_relaxed) ||
      pool_gone.load(std::memory_order_relaxed)) {
    range(launch, 0, blocks);
    return;
  }
  // Each participant gets at least half the minimum's threads, so a launch
  // just over it wakes one worker, not all of them.
  const unsigned long long share = std::max<std::uint64_t>(minimum / 2, 1);
  const unsigned long long participants = std::min<unsigned long long>(
      {static_cast<unsigned long long>(max_threads), blocks,
       std::max<unsigned long long>(threads / share, 1)});
  if (participants < 2) {
    range(launch, 0, blocks);
    return;
  }
  // A few chunks a participant even out blocks of unequal cost and workers
  // that start late.
  const unsigned long long chunk =
      std::max<unsigned long long>(blocks / (participants * 4), 1);
  std::exception_ptr failure;
  // While this thread runs its share it holds the pool: a launch its blocks
  // make runs inline.
  inline_only = true;
  const bool pooled = pool().run(blocks, chunk,
                                 static_cast<int>(participants - 1), range,
                                 launch, &failure);
  inline_only = false;
  if (!pooled) {
    range(launch, 0, blocks);
    return;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace internal

void set_launch_threads(int threads) {
  if (threads < 0) internal::fail("the launch thread count must not be negative");
  internal::launch_threads_setting.store(threads);
}

void set_parallel_launch_minimum(std::uint64_t threads) {
  internal::parallel_minimum.store(
      threads == 0 ? internal::kDefaultParallelMinimum : threads);
}

}  // namespace kessra_host
