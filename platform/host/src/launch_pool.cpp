// The threads that run the blocks of large launches beside the launching
// thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kessra_host/control.hpp"
#include "kessra_host/kernel.hpp"
#include "kessra_threads/thread_pool.hpp"

namespace kessra_host {
namespace internal {
namespace {

constexpr std::uint64_t kDefaultParallelMinimum = 32768;

std::atomic<int> launch_threads_setting{0};
std::atomic<std::uint64_t> parallel_minimum{kDefaultParallelMinimum};

[[noreturn]] void fail(const char* reason) {
  std::fprintf(stderr, "kessra_host: %s\n", reason);
  std::fflush(stderr);
  std::abort();
}

// The processors, lowered (never raised) by OMP_NUM_THREADS.
int default_launch_threads() {
  const int cores = kessra_threads::ProcessorCount();
  const int setting = kessra_threads::ThreadCountSetting();
  return setting > 0 && setting < cores ? setting : cores;
}

int launch_threads() {
  const int set = launch_threads_setting.load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const int cores = default_launch_threads();
  return cores;
}

// The launch pool's threads sleep between launches: a spinning wait costs
// more than it saves where the cores are shared, since a launch then waits
// for a worker that spins on a descheduled core. Every participant, the
// launching thread first, takes chunks of blocks until none is left, so a
// worker that wakes late finds the work done and costs the launch nothing.
struct LaunchPool {
  static kessra_threads::PoolPolicy Policy() { return {}; }
};

}  // namespace

void run_blocks(unsigned long long blocks, unsigned long long threads_per_block,
                BlockRange range, const void* launch) {
  const unsigned long long threads = blocks * threads_per_block;
  const std::uint64_t minimum =
      parallel_minimum.load(std::memory_order_relaxed);
  const int max_threads = launch_threads();
  if (threads < minimum || blocks < 2 || max_threads < 2) {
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
  // that start late; no more than a pass hands out.
  constexpr unsigned long long kMaxChunks =
      kessra_threads::ThreadPool::kMaxItems;
  const unsigned long long chunk =
      std::max({blocks / (participants * 4), 1ULL,
                (blocks + kMaxChunks - 1) / kMaxChunks});
  const unsigned long long chunks = (blocks + chunk - 1) / chunk;
  // A launch its blocks make, or one in a forked child or after the pool has
  // gone (the library unloads), runs inline, with the same results.
  kessra_threads::ThreadPool* pool = kessra_threads::LibraryPool<LaunchPool>();
  const bool pooled =
      pool != nullptr &&
      pool->Run(static_cast<int>(chunks), static_cast<int>(participants - 1),
                [&](int c) {
                  const unsigned long long first = c * chunk;
                  range(launch, first, std::min(first + chunk, blocks));
                });
  if (!pooled) range(launch, 0, blocks);
}

}  // namespace internal

void set_launch_threads(int threads) {
  if (threads < 0)
    internal::fail("the launch thread count must not be negative");
  internal::launch_threads_setting.store(threads);
}

void set_parallel_launch_minimum(std::uint64_t threads) {
  internal::parallel_minimum.store(
      threads == 0 ? internal::kDefaultParallelMinimum : threads);
}

}  // namespace kessra_host
