// cuRAND on the host: value ranges, the even-count rule of normal
// generation, reproducibility by seed and offset, and failures.
#include "kessra_host/curand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "support/host_device.hpp"

namespace kessra_host {
namespace {

// Draws from the host's cuRAND calls into device arrays, copies the values back and checks their
// range, distribution, order and status codes. The fixture makes one default generator after the
// base set-up and destroys it before the base tear-down, so a test may change its seed, offset or
// position freely. Where a test needs a reference sequence, raw() draws one from a generator of
// its own and leaves generator_ untouched. The typed tests run for float and double and reach the
// matching cuRAND call through the uniform and normal helpers.
class CurandTest : public HostDeviceTest {
 protected:
  void SetUp() override {
    HostDeviceTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
    // generator.
    ASSERT_EQ(CURAND_STATUS_SUCCESS,
              curandCreateGenerator(&generator_, CURAND_RNG_PSEUDO_DEFAULT));
  }
  void TearDown() override {
    // EXPECT rather than ASSERT: a failed destroy is reported, yet the base tear-down below still
    // runs.
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandDestroyGenerator(generator_));
    HostDeviceTest::TearDown();
  }

  // n raw values from a fresh generator with the given seed and offset.
  static std::vector<unsigned int> raw(unsigned long long seed,
                                       unsigned long long offset,
                                       std::size_t n) {
    curandGenerator_t g;
    // The checks in this helper are EXPECT because ASSERT returns without a value, which does not
    // compile in a function that returns a vector.
    EXPECT_EQ(CURAND_STATUS_SUCCESS,
              curandCreateGenerator(&g, CURAND_RNG_PSEUDO_DEFAULT));
    EXPECT_EQ(CURAND_STATUS_SUCCESS,
              curandSetPseudoRandomGeneratorSeed(g, seed));
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandSetGeneratorOffset(g, offset));
    DeviceArray<unsigned int> out(n);
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(g, out.get(), n));
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandDestroyGenerator(g));
    return out.values();
  }

  curandGenerator_t generator_ = nullptr;
};

// The primary template has no body. Only the float and double specializations below can be called,
// so a test on another type would not build.
template <typename T>
curandStatus_t uniform(curandGenerator_t g, T* out, std::size_t n);
template <>
curandStatus_t uniform(curandGenerator_t g, float* out, std::size_t n) {
  return curandGenerateUniform(g, out, n);
}
template <>
curandStatus_t uniform(curandGenerator_t g, double* out, std::size_t n) {
  return curandGenerateUniformDouble(g, out, n);
}
// Plain overloads, chosen by the type of the output pointer. The mean and deviation then convert
// to that type, so a typed test can pass the integers 0 and 1.
curandStatus_t normal(curandGenerator_t g, float* out, std::size_t n,
                      float mean, float stddev) {
  return curandGenerateNormal(g, out, n, mean, stddev);
}
curandStatus_t normal(curandGenerator_t g, double* out, std::size_t n,
                      double mean, double stddev) {
  return curandGenerateNormalDouble(g, out, n, mean, stddev);
}

template <typename T>
class CurandTypedTest : public CurandTest {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CurandTypedTest, FloatTypes);

TYPED_TEST(CurandTypedTest, UniformValuesLieInTheHalfOpenUnitInterval) {
  const std::size_t n = 1 << 16;
  DeviceArray<TypeParam> out(n);
  // Members of the fixture need this-> here, because in a typed test the base class depends on the
  // type parameter.
  ASSERT_EQ(CURAND_STATUS_SUCCESS,
            curandSetPseudoRandomGeneratorSeed(this->generator_, 17));
  ASSERT_EQ(CURAND_STATUS_SUCCESS, uniform(this->generator_, out.get(), n));
  const std::vector<TypeParam> v = out.values();
  const auto [lowest, highest] = std::minmax_element(v.begin(), v.end());
  // The open end is at zero: 0 must never come out, while 1 may.
  EXPECT_GT(*lowest, TypeParam(0));
  EXPECT_LE(*highest, TypeParam(1));
  // Spread over the whole interval, not bunched.
  EXPECT_LT(*lowest, TypeParam(0.001));
  // Of 65536 even draws about 66 fall in the top thousandth and as many in the bottom one, so an
  // empty end means a skewed range, not bad luck.
  EXPECT_GT(*highest, TypeParam(0.999));
  // The 0.0 start makes the sum run in double for float values too. The standard error of this
  // mean is about 0.289 / 256 = 0.0011, so the 0.01 allowed below is roughly nine times that.
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
  EXPECT_NEAR(0.5, mean, 0.01);
  // Rounding to float can make a few values coincide, so up to 655 of the 65536 may be repeats.
  EXPECT_GT(std::set<TypeParam>(v.begin(), v.end()).size(), n * 99 / 100);
}

TYPED_TEST(CurandTypedTest, NormalGenerationNeedsAnEvenCount) {
  struct Case {
    std::size_t n;
    curandStatus_t expected;
  };
  const Case cases[] = {{1, CURAND_STATUS_LENGTH_NOT_MULTIPLE},
                        {7, CURAND_STATUS_LENGTH_NOT_MULTIPLE},
                        {2, CURAND_STATUS_SUCCESS},
                        {8, CURAND_STATUS_SUCCESS},
                        {0, CURAND_STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // One element more than asked for, filled with a mark no draw will plausibly give. For n = 8
    // the ninth element must keep its -99, and for n = 0 the array still has one element to point
    // at and to check.
    DeviceArray<TypeParam> out(std::vector<TypeParam>(c.n + 1, TypeParam(-99)));
    EXPECT_EQ(c.expected, normal(this->generator_, out.get(), c.n, 0, 1));
    const std::vector<TypeParam> v = out.values();
    EXPECT_EQ(TypeParam(-99), v[c.n]);
    // A refused count must write nothing at all, not just the even part of it: for n = 7 all eight
    // marks have to survive.
    if (c.expected != CURAND_STATUS_SUCCESS) {
      EXPECT_EQ(std::vector<TypeParam>(c.n + 1, TypeParam(-99)), v);
    }
  }
}

TYPED_TEST(CurandTypedTest, NormalValuesHaveTheAskedMeanAndDeviation) {
  const std::size_t n = 1 << 16;
  struct Case {
    TypeParam mean;
    TypeParam stddev;
  };
  // The cases share one generator and set no seed, so each continues the sequence where the one
  // before stopped.
  const Case cases[] = {{0, 1}, {3, 0.5}, {-10, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mean << " " << c.stddev);
    DeviceArray<TypeParam> out(n);
    ASSERT_EQ(CURAND_STATUS_SUCCESS,
              normal(this->generator_, out.get(), n, c.mean, c.stddev));
    const std::vector<TypeParam> v = out.values();
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
    // Dividing by n instead of n - 1 changes nothing that matters at 65536 values.
    double squares = 0;
    for (TypeParam x : v) squares += (x - mean) * (x - mean);
    const double stddev = std::sqrt(squares / n);
    // The tolerance grows with the deviation: 0.01 for a deviation of 0.5 and 0.08 for 4. The
    // standard error of the mean is stddev / 256, so the limit is about five of them.
    EXPECT_NEAR(c.mean, mean, 0.02 * c.stddev);
    EXPECT_NEAR(c.stddev, stddev, 0.02 * c.stddev);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(),
                            [](TypeParam x) { return std::isfinite(x); }));
  }
}

TYPED_TEST(CurandTypedTest, SeedAndOffsetFixTheSequence) {
  const std::size_t n = 64;
  // Each call makes and destroys its own generator, so two draws can agree only through the seed
  // and offset, not through state left behind.
  auto draw = [&](unsigned long long seed, unsigned long long offset,
                  std::size_t count) {
    curandGenerator_t g;
    EXPECT_EQ(CURAND_STATUS_SUCCESS,
              curandCreateGenerator(&g, CURAND_RNG_PSEUDO_XORWOW));
    EXPECT_EQ(CURAND_STATUS_SUCCESS,
              curandSetPseudoRandomGeneratorSeed(g, seed));
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandSetGeneratorOffset(g, offset));
    DeviceArray<TypeParam> out(count);
    EXPECT_EQ(CURAND_STATUS_SUCCESS, uniform(g, out.get(), count));
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandDestroyGenerator(g));
    return out.values();
  };
  const std::vector<TypeParam> first = draw(1234, 0, n);
  EXPECT_EQ(first, draw(1234, 0, n));
  EXPECT_NE(first, draw(1235, 0, n));
  // A uniform float uses one word of the sequence, a double two: offset 8
  // skips eight floats or four doubles.
  const std::size_t skipped = 8 / (sizeof(TypeParam) / sizeof(float));
  // For float, skipped is 8 and the 56 values left equal first[8] to first[63]. For double,
  // skipped is 8 / 2 = 4 and 60 values are left, from first[4] on.
  const std::vector<TypeParam> shifted = draw(1234, 8, n - skipped);
  EXPECT_EQ(std::vector<TypeParam>(first.begin() + skipped, first.end()),
            shifted);
}

TEST_F(CurandTest, SuccessiveCallsContinueTheSequenceUntilReseeded) {
  ASSERT_EQ(CURAND_STATUS_SUCCESS,
            curandSetPseudoRandomGeneratorSeed(generator_, 99));
  DeviceArray<unsigned int> a(5);
  DeviceArray<unsigned int> b(7);
  ASSERT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(generator_, a.get(), 5));
  ASSERT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(generator_, b.get(), 7));
  // The 5 and 7 values, put end to end, must equal one draw of 12: the break between calls may
  // neither lose nor repeat a value.
  std::vector<unsigned int> joined = a.values();
  const std::vector<unsigned int> rest = b.values();
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(raw(99, 0, 12), joined);

  // Seeding again starts over at the offset.
  ASSERT_EQ(CURAND_STATUS_SUCCESS, curandSetGeneratorOffset(generator_, 3));
  // These two draws move the generator well past its offset, so that the seeding after them has
  // something to rewind.
  ASSERT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(generator_, a.get(), 5));
  ASSERT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(generator_, a.get(), 5));
  ASSERT_EQ(CURAND_STATUS_SUCCESS,
            curandSetPseudoRandomGeneratorSeed(generator_, 99));
  ASSERT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(generator_, a.get(), 5));
  // With offset 3 and five values, the draw after seeding must give joined[3] to joined[7].
  EXPECT_EQ(std::vector<unsigned int>(joined.begin() + 3, joined.begin() + 8),
            a.values());

  // Raw values use all 32 bits.
  const std::vector<unsigned int> many = raw(5, 0, 4096);
  // About 256 of the 4096 values should fall in the top sixteenth of the range and as many in the
  // bottom one. A generator that left the high bits clear would fail here.
  EXPECT_GT(*std::max_element(many.begin(), many.end()), 0xF0000000u);
  EXPECT_LT(*std::min_element(many.begin(), many.end()), 0x10000000u);
}

TEST_F(CurandTest, GeneratorsOfOneSeedAgreeWhateverTheirType) {
  // The generator type picks no other algorithm: a seed fixes one sequence.
  const curandRngType_t types[] = {
      CURAND_RNG_PSEUDO_DEFAULT,  CURAND_RNG_PSEUDO_XORWOW,
      CURAND_RNG_PSEUDO_MRG32K3A, CURAND_RNG_PSEUDO_MTGP32,
      CURAND_RNG_PSEUDO_MT19937,  CURAND_RNG_PSEUDO_PHILOX4_32_10};
  // raw() sets offset 0 and the loop below sets none, so the comparison also needs a new generator
  // to start at offset 0.
  const std::vector<unsigned int> expected = raw(42, 0, 16);
  for (curandRngType_t type : types) {
    SCOPED_TRACE(type);
    curandGenerator_t g;
    ASSERT_EQ(CURAND_STATUS_SUCCESS, curandCreateGenerator(&g, type));
    ASSERT_EQ(CURAND_STATUS_SUCCESS, curandSetPseudoRandomGeneratorSeed(g, 42));
    DeviceArray<unsigned int> out(16);
    ASSERT_EQ(CURAND_STATUS_SUCCESS, curandGenerate(g, out.get(), 16));
    EXPECT_EQ(expected, out.values());
    EXPECT_EQ(CURAND_STATUS_SUCCESS, curandDestroyGenerator(g));
  }
}

TEST_F(CurandTest, MisuseAndMissingDevicesAreRefused) {
  set_device_count(2);
  float host[4];
  DeviceArray<float> on_zero(4);
  // on_zero was allocated before this switch and on_one is created after it, which puts the array
  // and the generator on different devices.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  curandGenerator_t on_one;
  ASSERT_EQ(CURAND_STATUS_SUCCESS,
            curandCreateGenerator(&on_one, CURAND_RNG_PSEUDO_DEFAULT));
  // A generator belongs to the device that was current when it was created, and later switches do
  // not move it.
  EXPECT_EQ(1, curand_generator_device(on_one));
  EXPECT_EQ(0, curand_generator_device(generator_));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  // Handed only to creations that must fail, so there is nothing to destroy.
  curandGenerator_t unused;
  struct Case {
    const char* what;
    curandStatus_t status;
    curandStatus_t expected;
  };
  // The calls run while this table is built, and a braced list is evaluated from first to last.
  // The rows that use a destroyed generator therefore depend on standing after the "destroy" row.
  // The overlong normal draw asks for 6 values, an even count, so that the length rule cannot be
  // what refuses it.
  const Case cases[] = {
      {"host output", curandGenerateUniform(generator_, host, 4),
       CURAND_STATUS_LAUNCH_FAILURE},
      {"output on another device",
       curandGenerateUniform(on_one, on_zero.get(), 4),
       CURAND_STATUS_LAUNCH_FAILURE},
      {"output past its allocation",
       curandGenerateNormal(generator_, on_zero.get(), 6, 0, 1),
       CURAND_STATUS_LAUNCH_FAILURE},
      {"null generator", curandGenerate(nullptr, nullptr, 4),
       CURAND_STATUS_NOT_INITIALIZED},
      {"quasi-random type",
       curandCreateGenerator(&unused, static_cast<curandRngType_t>(200)),
       CURAND_STATUS_TYPE_ERROR},
      {"unknown type",
       curandCreateGenerator(&unused, static_cast<curandRngType_t>(7)),
       CURAND_STATUS_TYPE_ERROR},
      {"destroy", curandDestroyGenerator(on_one), CURAND_STATUS_SUCCESS},
      {"destroy again", curandDestroyGenerator(on_one),
       CURAND_STATUS_NOT_INITIALIZED},
      {"seed destroyed", curandSetPseudoRandomGeneratorSeed(on_one, 1),
       CURAND_STATUS_NOT_INITIALIZED},
      {"offset destroyed", curandSetGeneratorOffset(on_one, 1),
       CURAND_STATUS_NOT_INITIALIZED},
      {"stream destroyed", curandSetStream(on_one, nullptr),
       CURAND_STATUS_NOT_INITIALIZED},
      {"stream", curandSetStream(generator_, nullptr), CURAND_STATUS_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.status) << c.what;
  EXPECT_EQ(-1, curand_generator_device(on_one));

  // The count stays 0 until the end of the test, so the tear-down also needs generator_ to be
  // destroyable with no device present.
  set_device_count(0);
  EXPECT_EQ(CURAND_STATUS_INITIALIZATION_FAILED,
            curandCreateGenerator(&unused, CURAND_RNG_PSEUDO_DEFAULT));
}

TEST_F(CurandTest, InjectedCreationFailuresHitTheNextCreations) {
  // The fixture's generator is already alive, so the test compares with this count and not with
  // zero.
  const int live = live_curand_generators();
  inject_failures(HostCall::kCurandCreateGenerator, 1);
  curandGenerator_t g = nullptr;
  EXPECT_EQ(CURAND_STATUS_INITIALIZATION_FAILED,
            curandCreateGenerator(&g, CURAND_RNG_PSEUDO_DEFAULT));
  // A failed creation must not be counted as live. The single injected failure is now used up, so
  // the same call succeeds next.
  EXPECT_EQ(live, live_curand_generators());
  ASSERT_EQ(CURAND_STATUS_SUCCESS,
            curandCreateGenerator(&g, CURAND_RNG_PSEUDO_DEFAULT));
  EXPECT_EQ(live + 1, live_curand_generators());
  EXPECT_EQ(CURAND_STATUS_SUCCESS, curandDestroyGenerator(g));
  EXPECT_EQ(live, live_curand_generators());
}

}  // namespace
}  // namespace kessra_host
