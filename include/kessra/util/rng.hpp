// The host random engine and the in-place shuffle that draws from it.
#ifndef KESSRA_UTIL_RNG_HPP_
#define KESSRA_UTIL_RNG_HPP_

#include <cstdint>
#include <iterator>
#include <random>
#include <utility>

#include "kessra/common.hpp"

namespace kessra {

// The engine inside every Kessra::RNG: 32-bit MT19937.
typedef std::mt19937 rng_t;

// The calling thread's engine, created on first use.
inline rng_t* kessra_rng() {
  return static_cast<rng_t*>(Kessra::rng_stream().generator());
}

namespace rng_internal {

// A uniform integer in 0 ... i from the 32-bit draws of gen. Ranges below the
// engine's are drawn by bucketing with rejection; wider ranges (more than
// 2^32 values) combine a low draw with a recursively drawn high part and
// reject sums above i. The draws a given i consumes are fixed, so permutations
// are reproducible from the engine state alone.
template <class Generator>
uint64_t uniform_index(uint64_t i, Generator* gen) {
  const uint64_t engine_max = 4294967295u;
  if (i == engine_max) return static_cast<uint32_t>((*gen)());
  if (i < engine_max) {
    uint64_t bucket = engine_max / (i + 1);
    if (engine_max % (i + 1) == i) ++bucket;
    for (;;) {
      const uint64_t j = static_cast<uint32_t>((*gen)()) / bucket;
      if (j <= i) return j;
    }
  }
  for (;;) {
    const uint64_t low = static_cast<uint32_t>((*gen)());
    const uint64_t high = uniform_index(i >> 32, gen);
    // high <= i / 2^32, so the sum cannot overflow.
    const uint64_t j = low + (high << 32);
    if (j <= i) return j;
  }
}

}  // namespace rng_internal

// Fisher-Yates shuffle from the back of [begin, end) with an engine that the
// caller owns; fewer than two elements draw nothing.
template <class RandomAccessIterator, class RandomGenerator>
inline void shuffle(RandomAccessIterator begin, RandomAccessIterator end,
                    RandomGenerator* gen) {
  typedef typename std::iterator_traits<RandomAccessIterator>::difference_type
      difference_type;
  const difference_type length = end - begin;
  if (length <= 1) return;
  for (difference_type i = length - 1; i > 0; --i) {
    const difference_type j = static_cast<difference_type>(
        rng_internal::uniform_index(static_cast<uint64_t>(i), gen));
    using std::swap;
    swap(begin[i], begin[j]);
  }
}

}  // namespace kessra

#endif  // KESSRA_UTIL_RNG_HPP_
