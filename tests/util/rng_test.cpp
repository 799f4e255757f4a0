/*
 * Fixes the exact sequence of draws behind shuffle and uniform_index, not just that the results
 * look random, so that a seed keeps giving the same order. Expected orders come from
 * ReferenceShuffle run on an engine in the same starting state, and comparing the two engines
 * afterwards shows that equally many draws were taken. Indices too wide for one 32-bit draw are
 * checked with a scripted engine instead, since their rejections would be hard to reach from a
 * seed.
 */
#include "kessra/util/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {
namespace {

// Fisher-Yates from the back with an index in 0 ... i drawn as
// draw / floor(2^32 / (i + 1)), redrawn while above i; counts the draws.
template <typename T>
void ReferenceShuffle(std::vector<T>* v, std::mt19937* gen, int* draws) {
  // Stops before i = 0, which has a single choice and must not cost a draw.
  for (int64_t i = static_cast<int64_t>(v->size()) - 1; i > 0; --i) {
    const uint64_t bucket = (uint64_t(1) << 32) / static_cast<uint64_t>(i + 1);
    uint64_t j;
    do {
      // With i = 2 the bucket is 1431655765, so the draw 4294967295 gives 3 and is rejected;
      // without the redraw, j would lie outside the range.
      j = static_cast<uint32_t>((*gen)()) / bucket;
      // Adds to the caller's total without resetting it, so the caller sets it to zero first.
      ++*draws;
    } while (j > static_cast<uint64_t>(i));
    std::swap((*v)[i], (*v)[j]);
  }
}

TEST(RngTest, TheThreadsEngineIsTheSeededMersenneTwister) {
  Kessra::set_random_seed(4242);
  // Engine equality compares the whole state, so a draw taken between seeding and this line would
  // fail it.
  EXPECT_TRUE(*kessra_rng() == std::mt19937(4242));
  EXPECT_EQ(kessra_rng(), kessra_rng());
}

TEST(RngTest, ShuffleOfFewerThanTwoElementsDrawsNothing) {
  std::mt19937 gen(7);
  const std::mt19937 before = gen;
  std::vector<int> empty;
  shuffle(empty.begin(), empty.end(), &gen);
  std::vector<int> one = {9};
  shuffle(one.begin(), one.end(), &gen);
  EXPECT_TRUE(gen == before);
  EXPECT_EQ(one, std::vector<int>{9});
}

TEST(RngTest, TwoElementsAreExchangedExactlyWhenTheDrawIsBelowHalfRange) {
  int exchanged = 0, kept = 0;
  for (unsigned int seed = 1; seed <= 64; ++seed) {
    std::mt19937 gen(seed);
    std::mt19937 peek = gen;
    // Advances the copy by one, which gives both the value shuffle will see and the state it must
    // leave behind.
    const uint32_t draw = static_cast<uint32_t>(peek());
    std::vector<int> v = {10, 20};
    shuffle(v.begin(), v.end(), &gen);
    EXPECT_TRUE(gen == peek) << "exactly one draw";
    // j is the top bit of the draw; j = 0 exchanges the two.
    const bool expect_exchange = draw < 2147483648u;
    EXPECT_EQ(v, expect_exchange ? (std::vector<int>{20, 10})
                                 : (std::vector<int>{10, 20}));
    (expect_exchange ? exchanged : kept)++;
  }
  // Guards against seeds that all fall on one side, which would leave half of the rule untested.
  EXPECT_GT(exchanged, 0);
  EXPECT_GT(kept, 0);
}

TEST(RngTest, ShuffleReproducesTheReferenceDrawForDraw) {
  for (int n : {3, 5, 17, 100, 1000}) {
    SCOPED_TRACE(n);
    std::vector<int> v(n), expected(n);
    std::iota(v.begin(), v.end(), 0);
    expected = v;
    std::mt19937 gen(static_cast<unsigned int>(n) * 31u + 5u);
    std::mt19937 ref = gen;
    shuffle(v.begin(), v.end(), &gen);
    int draws = 0;
    ReferenceShuffle(&expected, &ref, &draws);
    EXPECT_EQ(v, expected);
    EXPECT_TRUE(gen == ref) << "the same draws, rejections included";
    // One draw for each i from n - 1 down to 1, plus any rejected ones.
    EXPECT_GE(draws, n - 1);
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    // Holds independently of the reference: no element was lost or duplicated.
    EXPECT_EQ(sorted, identity);
  }
}

TEST(RngTest, ShuffleOfTheElementTypesInUse) {
  std::vector<std::pair<int, int> > pairs;
  std::vector<std::pair<std::string, int> > images;
  for (int i = 0; i < 40; ++i) {
    pairs.push_back(std::make_pair(i, -i));
    images.push_back(std::make_pair("image" + std::to_string(i), i));
  }
  std::vector<std::pair<int, int> > expected_pairs = pairs;
  std::vector<std::pair<std::string, int> > expected_images = images;
  Kessra::RNG rng(2024);
  // Both shuffles share one engine, so the second continues where the first stopped, and the
  // reference calls below must keep this order.
  shuffle(pairs.begin(), pairs.end(), static_cast<rng_t*>(rng.generator()));
  shuffle(images.begin(), images.end(), static_cast<rng_t*>(rng.generator()));
  std::mt19937 ref(2024);
  int draws = 0;
  ReferenceShuffle(&expected_pairs, &ref, &draws);
  ReferenceShuffle(&expected_images, &ref, &draws);
  EXPECT_EQ(pairs, expected_pairs);
  EXPECT_EQ(images, expected_images);
}

TEST(RngTest, AShuffleWithItsOwnEngineLeavesTheThreadsEngineAlone) {
  Kessra::set_random_seed(55);
  // Seeding the private engine costs the thread's engine one draw, which the lone call on
  // thread_engine below accounts for; the shuffle itself must add none.
  Kessra::RNG own(static_cast<unsigned int>(kessra_rng_rand()));
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  shuffle(v.begin(), v.end(), static_cast<rng_t*>(own.generator()));
  std::mt19937 thread_engine(55);
  thread_engine();
  EXPECT_TRUE(*kessra_rng() == thread_engine);
}

// Plays back a fixed list of draws.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::vector<uint32_t> draws)
      : draws_(std::move(draws)) {}
  // The checked access throws once the script runs out, so an extra draw fails the test instead of
  // reading past the end.
  uint32_t operator()() { return draws_.at(next_++); }
  size_t used() const { return next_; }

 private:
  std::vector<uint32_t> draws_;
  size_t next_ = 0;
};

// The low 32 bits are drawn first, then the high part, and a sum above i discards both. In the
// rejected case 3000000000 / 1431655765 gives high 2, and 5 + 2 * 2^32 exceeds 2^33; the next pair
// gives low 7 and high 0, hence 7 after four draws.
TEST(RngTest, IndicesBeyondTheEnginesRangeCombineALowAndAHighDraw) {
  const uint64_t two32 = uint64_t(1) << 32;
  const struct {
    const char* name;
    uint64_t i;
    std::vector<uint32_t> draws;
    uint64_t expected;
    size_t used;
  } cases[] = {
      // i = 2^32 - 1: one raw draw.
      {"engine range", two32 - 1, {123456789u}, 123456789u, 1},
      // i = 2^33: high in 0 ... 2 uses bucket 1431655765; low 5 + high 2
      // exceeds i and the whole draw is repeated.
      {"rejected sum", 2 * two32, {5u, 3000000000u, 7u, 100u}, 7u, 4},
      {"accepted high", 2 * two32, {9u, 1500000000u}, 9u + two32, 2},
      // The widest range: the high part is a raw draw too.
      {"full width", ~uint64_t(0), {1u, 2u}, 1u + 2 * two32, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine(c.draws);
    EXPECT_EQ(rng_internal::uniform_index(c.i, &engine), c.expected);
    // Tells a repeat of the whole pair from a repeat of the high part alone, which would use fewer
    // draws.
    EXPECT_EQ(engine.used(), c.used);
  }
}

}  // namespace
}  // namespace kessra
