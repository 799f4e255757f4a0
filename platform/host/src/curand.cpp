// cuRAND on a host Philox4x32-10 generator.
#include "kessra_host/curand.hpp"

#include <cmath>
#include <cstdint>

#include "state.hpp"

using kessra_host::HostCall;
using kessra_host::internal::current_device;
using kessra_host::internal::reachable;
using kessra_host::internal::State;
using kessra_host::internal::state;

namespace {

// The sequence of 32-bit words fixed by a seed: word i is lane i mod 4 of
// Philox4x32-10 applied to the counter i / 4 with the seed as key.
class WordStream {
 public:
  // The position counts words, not blocks: position 10 starts at block 2, lane 2. The low half of
  // the seed becomes the first key word and the high half the second.
  WordStream(unsigned long long seed, unsigned long long position)
      : key0_(static_cast<std::uint32_t>(seed)),
        key1_(static_cast<std::uint32_t>(seed >> 32)),
        block_(position / 4),
        lane_(static_cast<unsigned>(position % 4)) {
    // The first block is computed right away because next() refills only after a block is used up,
    // and a stream may start in the middle of one.
    fill();
  }

  std::uint32_t next() {
    // Lane 4 means all four words are spent. Refilling here, not after the fourth word, avoids
    // computing a block that may not be needed.
    if (lane_ == 4) {
      ++block_;
      lane_ = 0;
      fill();
    }
    return words_[lane_++];
  }

 private:
  void fill() {
    // The block number takes the two low counter words and the upper two stay 0, so each block
    // depends only on the key and its number.
    std::uint32_t c0 = static_cast<std::uint32_t>(block_);
    std::uint32_t c1 = static_cast<std::uint32_t>(block_ >> 32);
    std::uint32_t c2 = 0;
    std::uint32_t c3 = 0;
    // The rounds change these copies; the members must keep the original key because every block
    // starts from it.
    std::uint32_t k0 = key0_;
    std::uint32_t k1 = key1_;
    for (int round = 0; round < 10; ++round) {
      // One factor is widened to 64 bits first, since the round uses both the high and the low
      // half of the product.
      const std::uint64_t p0 = std::uint64_t{0xD2511F53u} * c0;
      const std::uint64_t p1 = std::uint64_t{0xCD9E8D57u} * c2;
      const std::uint32_t next0 =
          static_cast<std::uint32_t>(p1 >> 32) ^ c1 ^ k0;
      const std::uint32_t next1 = static_cast<std::uint32_t>(p1);
      const std::uint32_t next2 =
          static_cast<std::uint32_t>(p0 >> 32) ^ c3 ^ k1;
      const std::uint32_t next3 = static_cast<std::uint32_t>(p0);
      // The counter words are replaced only after all four new values exist, because those are
      // computed from the old ones.
      c0 = next0;
      c1 = next1;
      c2 = next2;
      c3 = next3;
      // The key moves on after each round, with unsigned wraparound.
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    words_[0] = c0;
    words_[1] = c1;
    words_[2] = c2;
    words_[3] = c3;
  }

  std::uint32_t key0_;
  std::uint32_t key1_;
  unsigned long long block_;
  // Index of the next word to hand out, from 0 to 4, where 4 means the block is used up.
  unsigned lane_;
  std::uint32_t words_[4];
};

// A uniform float in (0, 1] from one word: 24 bits, shifted up by one step.
float uniform_float(WordStream& words) {
  // The top 24 bits plus 1 lie between 1 and 2^24, all of which a float holds exactly. A word of 0
  // gives 2^-24 and a word of all ones gives exactly 1.
  return static_cast<float>((words.next() >> 8) + 1) * (1.0f / 16777216.0f);
}

// A uniform double in (0, 1] from two words: 53 bits, shifted up by one step.
double uniform_double(WordStream& words) {
  // The words are drawn in separate statements to fix their order: the first is always the high
  // half.
  const std::uint64_t high = words.next();
  const std::uint64_t low = words.next();
  // Dropping 11 of the 64 bits leaves 53, so even the largest value plus 1, 2^53, is exact in a
  // double.
  const std::uint64_t bits = ((high << 32) | low) >> 11;
  return static_cast<double>(bits + 1) * (1.0 / 9007199254740992.0);
}

// The live generator behind `generator`, or null.
curandGenerator_st* lookup(curandGenerator_t generator) {
  if (generator == nullptr) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns the live object itself, not a copy, so changes to its seed and position last beyond
  // the call.
  return s.curand_generators.count(generator) != 0 ? generator : nullptr;
}

// Runs `fill(words)` for n outputs that use `words_per_output` words each,
// after checking that the output is reachable from the generator's device.
template <typename T, typename Fill>
curandStatus_t generate(curandGenerator_t generator, T* output, size_t n,
                        unsigned words_per_output, Fill fill) {
  curandGenerator_st* g = lookup(generator);
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // Comes before the reachability check, so the output may be null when nothing is asked for.
  if (n == 0) return CURAND_STATUS_SUCCESS;
  if (!reachable(g->device, output, n * sizeof(T))) {
    return CURAND_STATUS_LAUNCH_FAILURE;
  }
  // The stream is rebuilt from seed and position on each call, so asking for 3 words and then 5
  // gives the same 8 words as one request.
  WordStream words(g->seed, g->position);
  fill(words);
  // words_per_output must equal what the fill draws for each output, or the next call would repeat
  // or skip words. Five doubles at 2 words each move the position by 10. A call that fails earlier
  // does not move it.
  g->position += static_cast<unsigned long long>(n) * words_per_output;
  return CURAND_STATUS_SUCCESS;
}

// Box-Muller on pairs of uniforms in (0, 1]; the logarithm stays finite.
template <typename T, typename Uniform>
void fill_normal(WordStream& words, T* output, size_t n, double mean,
                 double stddev, Uniform uniform) {
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  // Each step writes two outputs, so n must be even or the last write would land past the end;
  // both callers check this.
  for (size_t i = 0; i < n; i += 2) {
    const double u1 = uniform(words);
    const double u2 = uniform(words);
    // u1 is never 0, so the logarithm is finite. u1 = 1 gives radius 0, and the smallest float
    // uniform, 2^-24, gives about 5.77, which bounds how far float results stray from the mean in
    // units of stddev.
    const double radius = std::sqrt(-2.0 * std::log(u1));
    output[i] = static_cast<T>(mean + stddev * radius * std::cos(kTwoPi * u2));
    output[i + 1] =
        static_cast<T>(mean + stddev * radius * std::sin(kTwoPi * u2));
  }
}

bool pseudo_random(curandRngType_t type) {
  switch (type) {
    case CURAND_RNG_PSEUDO_DEFAULT:
    case CURAND_RNG_PSEUDO_XORWOW:
    case CURAND_RNG_PSEUDO_MRG32K3A:
    case CURAND_RNG_PSEUDO_MTGP32:
    case CURAND_RNG_PSEUDO_MT19937:
    case CURAND_RNG_PSEUDO_PHILOX4_32_10: return true;
  }
  return false;
}

}  // namespace

curandStatus_t curandCreateGenerator(curandGenerator_t* generator,
                                     curandRngType_t rng_type) {
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // The type is checked but not stored, so all accepted types produce the same Philox sequence.
  if (!pseudo_random(rng_type)) return CURAND_STATUS_TYPE_ERROR;
  const int device = current_device();
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.device_count == 0) return CURAND_STATUS_INITIALIZATION_FAILED;
  }
  if (kessra_host::internal::take_injected_failure(
          HostCall::kCurandCreateGenerator)) {
    return CURAND_STATUS_INITIALIZATION_FAILED;
  }
  // Seed, offset and position start at 0, so new generators all yield the same numbers until they
  // are seeded or moved.
  curandGenerator_t created = new curandGenerator_st{device, nullptr, 0, 0, 0};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.curand_generators.insert(created);
  *generator = created;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandDestroyGenerator(curandGenerator_t generator) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (generator == nullptr || s.curand_generators.erase(generator) == 0) {
    return CURAND_STATUS_NOT_INITIALIZED;
  }
  delete generator;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator,
                                                  unsigned long long seed) {
  curandGenerator_st* g = lookup(generator);
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  g->seed = seed;
  // Reseeding returns to the stored offset, not to 0: with offset 100 and 50 words drawn, the
  // position goes from 150 back to 100.
  g->position = g->offset;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetGeneratorOffset(curandGenerator_t generator,
                                        unsigned long long offset) {
  curandGenerator_st* g = lookup(generator);
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  g->offset = offset;
  // The offset is absolute and counted in 32-bit words, so an offset of 6 makes uniform doubles
  // start at the fourth value of the sequence.
  g->position = offset;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetStream(curandGenerator_t generator,
                               cudaStream_t stream) {
  curandGenerator_st* g = lookup(generator);
  if (g == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  // Only stored; the generate functions fill the output on the calling thread before they return.
  g->stream = stream;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandGenerate(curandGenerator_t generator, unsigned int* output,
                              size_t n) {
  return generate(generator, output, n, 1, [&](WordStream& words) {
    for (size_t i = 0; i < n; ++i) output[i] = words.next();
  });
}

curandStatus_t curandGenerateUniform(curandGenerator_t generator, float* output,
                                     size_t n) {
  return generate(generator, output, n, 1, [&](WordStream& words) {
    for (size_t i = 0; i < n; ++i) output[i] = uniform_float(words);
  });
}

curandStatus_t curandGenerateUniformDouble(curandGenerator_t generator,
                                           double* output, size_t n) {
  return generate(generator, output, n, 2, [&](WordStream& words) {
    for (size_t i = 0; i < n; ++i) output[i] = uniform_double(words);
  });
}

curandStatus_t curandGenerateNormal(curandGenerator_t generator, float* output,
                                    size_t n, float mean, float stddev) {
  // Looked up here as well as in generate, so that a dead generator is reported ahead of an odd
  // length.
  if (lookup(generator) == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  if (n % 2 != 0) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  // A pair of floats takes two words, one for each uniform, which makes one word per output.
  return generate(generator, output, n, 1, [&](WordStream& words) {
    fill_normal(words, output, n, mean, stddev, uniform_float);
  });
}

curandStatus_t curandGenerateNormalDouble(curandGenerator_t generator,
                                          double* output, size_t n, double mean,
                                          double stddev) {
  if (lookup(generator) == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  if (n % 2 != 0) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;
  // Each double uniform takes two words, so a pair takes four, or two per output: n = 4 moves the
  // position by 8.
  return generate(generator, output, n, 2, [&](WordStream& words) {
    fill_normal(words, output, n, mean, stddev, uniform_double);
  });
}
