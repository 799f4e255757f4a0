// Timing for benchmarks that alternate two sides in every iteration (a pass
// and its bare products, a pass and a copy of its bytes), so that a shared
// machine's changing load moves both sides of a ratio alike.
#ifndef KESSRA_BENCH_ALTERNATE_HPP_
#define KESSRA_BENCH_ALTERNATE_HPP_

#include <chrono>

namespace kessra_bench {

// How often TimeWarm runs its side; the first run is not timed.
constexpr int kRuns = 3;

// Runs `run` kRuns times and returns the seconds of all but the first, which
// brings the data of the other side of an alternation back into the cache
// and wakes the threads that the other side left asleep.
template <typename Run>
double TimeWarm(Run run) {
  run();
  const auto start = std::chrono::steady_clock::now();
  for (int r = 1; r < kRuns; ++r) run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace kessra_bench

#endif  // KESSRA_BENCH_ALTERNATE_HPP_
