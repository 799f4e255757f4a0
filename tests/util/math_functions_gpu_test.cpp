// The device math routines against their host twins, in GPU mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {
namespace {

// An array in device memory of the current device.
template <typename T>
class DeviceArray {
 public:
  // Even a count of 0 allocates one element, so get() has device memory behind it. n_ keeps the
  // count asked for, and Download returns that many values.
  explicit DeviceArray(size_t n) : n_(n) {
    CUDA_CHECK(cudaMalloc(&data_, std::max<size_t>(n, 1) * sizeof(T)));
  }
  // Delegating means the object counts as constructed before Upload runs, so the destructor would
  // release the memory if Upload threw.
  explicit DeviceArray(const std::vector<T>& values)
      : DeviceArray(values.size()) {
    Upload(values);
  }
  ~DeviceArray() { cudaFree(data_); }
  // Copying is ruled out because two objects would free the same device pointer.
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() { return data_; }
  // The amount copied follows values, not n_, so the caller must pass no more elements than the
  // array was made for.
  void Upload(const std::vector<T>& values) {
    CUDA_CHECK(cudaMemcpy(data_, values.data(), values.size() * sizeof(T),
                          cudaMemcpyHostToDevice));
  }
  std::vector<T> Download() const {
    std::vector<T> values(n_);
    CUDA_CHECK(cudaMemcpy(values.data(), data_, n_ * sizeof(T),
                          cudaMemcpyDeviceToHost));
    return values;
  }

 private:
  size_t n_;
  T* data_ = nullptr;
};

// Builds a repeatable pattern: (i * 7) % 11 visits eleven different multiples of step, and the
// slope of -i / 8 keeps later stretches from repeating earlier ones. With start 1 and step -0.5,
// index 2 gives 1 - 0.5 * 3 - 0.25 = -0.75.
template <typename T>
std::vector<T> Values(int n, T start, T step) {
  std::vector<T> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = start + step * static_cast<T>((i * 7) % 11) - static_cast<T>(i) / 8;
  }
  return v;
}

// Exposes the stored representation, which tells +0 from -0 where == calls them equal. The integer
// starts at zero because a float fills just four of its eight bytes.
template <typename T>
uint64_t Bits(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <typename T>
class GpuMathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kessra::set_mode(Kessra::GPU);
    // Reading the last error also resets it, so an error left on this thread by earlier work is
    // not charged to the test about to run.
    cudaGetLastError();
  }
  // The mode outlives the test, so it is put back for whatever runs next on this thread.
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
  T tolerance() const { return sizeof(T) == 4 ? T(2e-4) : T(1e-10); }
  // The bound is relative for expected values above 1 in magnitude and absolute below that. With a
  // tolerance of 2e-4, an expected 50 allows 0.01, while an expected 0.1 still allows 0.0002.
  // Sizes are asserted first so that the loop stays inside both vectors.
  void ExpectNear(const std::vector<T>& actual, const std::vector<T>& expected,
                  T tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_NEAR(actual[i], expected[i],
                  tolerance * std::max(T(1), std::fabs(expected[i])))
          << i;
    }
  }
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(GpuMathTest, Dtypes);

TYPED_TEST(GpuMathTest, GemmMatchesTheHostGemmInEveryTransposition) {
  typedef TypeParam T;
  // Three different sizes make a swapped dimension show up. The transposed cases reuse the same
  // numbers, reading the 15 values of A as 5 x 3 and the 35 of B as 7 x 5.
  const int M = 3, N = 7, K = 5;
  const std::vector<T> A = Values<T>(M * K, T(-1), T(0.5));
  const std::vector<T> B = Values<T>(K * N, T(2), T(-0.25));
  const std::vector<T> C0 = Values<T>(M * N, T(0.5), T(0.125));
  const struct {
    CBLAS_TRANSPOSE ta, tb;
  } cases[] = {{CblasNoTrans, CblasNoTrans},
               {CblasTrans, CblasNoTrans},
               {CblasNoTrans, CblasTrans},
               {CblasTrans, CblasTrans}};
  DeviceArray<T> a(A), b(B), c(C0.size());
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.ta << " " << tc.tb);
    // With a factor of -2 on it, C is input as well as output, so each case needs the starting
    // values back.
    c.Upload(C0);
    kessra_gpu_gemm<T>(tc.ta, tc.tb, M, N, K, T(1.5), a.get(), b.get(), T(-2),
                       c.get());
    std::vector<T> expected = C0;
    kessra_cpu_gemm<T>(tc.ta, tc.tb, M, N, K, T(1.5), A.data(), B.data(), T(-2),
                       expected.data());
    // The this-> is required: the base class depends on TypeParam, so its members are not found by
    // an unqualified name.
    this->ExpectNear(c.Download(), expected, this->tolerance());
  }
}

TYPED_TEST(GpuMathTest, GemvMatchesTheHostGemvBothWays) {
  typedef TypeParam T;
  const int M = 4, N = 6;
  const std::vector<T> A = Values<T>(M * N, T(1), T(-0.5));
  for (CBLAS_TRANSPOSE trans : {CblasNoTrans, CblasTrans}) {
    SCOPED_TRACE(trans);
    // A is stored as 4 x 6. Untransposed it takes 6 values of x to 4 of y; transposed it takes 4
    // to 6, so the lengths swap.
    const int xn = trans == CblasNoTrans ? N : M;
    const int yn = trans == CblasNoTrans ? M : N;
    const std::vector<T> x = Values<T>(xn, T(0.25), T(1));
    const std::vector<T> y0 = Values<T>(yn, T(-1), T(0.5));
    DeviceArray<T> a(A), dx(x), dy(y0);
    kessra_gpu_gemv<T>(trans, M, N, T(2), a.get(), dx.get(), T(0.5), dy.get());
    std::vector<T> expected = y0;
    kessra_cpu_gemv<T>(trans, M, N, T(2), A.data(), x.data(), T(0.5),
                       expected.data());
    this->ExpectNear(dy.Download(), expected, this->tolerance());
  }
}

TYPED_TEST(GpuMathTest, VectorRoutinesMatchTheirHostTwins) {
  typedef TypeParam T;
  const int n = 1100;  // more than two blocks
  const std::vector<T> x = Values<T>(n, T(-2), T(0.75));
  const std::vector<T> y0 = Values<T>(n, T(1), T(-0.5));
  DeviceArray<T> dx(x), dy(y0);

  std::vector<T> expected = y0;
  // axpy, scal and axpby work on dy in turn without a reload, so each starts from the previous
  // device result. expected passes through the same steps on the host, and rounding differences
  // may add up within the tolerance.
  kessra_gpu_axpy<T>(n, T(2), dx.get(), dy.get());
  kessra_axpy<T>(n, T(2), x.data(), expected.data());
  this->ExpectNear(dy.Download(), expected, this->tolerance());

  kessra_gpu_scal<T>(n, T(-3), dy.get());
  kessra_scal<T>(n, T(-3), expected.data());
  this->ExpectNear(dy.Download(), expected, this->tolerance());

  kessra_gpu_axpby<T>(n, T(0.5), dx.get(), T(1.5), dy.get());
  kessra_cpu_axpby<T>(n, T(0.5), x.data(), T(1.5), expected.data());
  this->ExpectNear(dy.Download(), expected, this->tolerance());

  kessra_gpu_scale<T>(n, T(-0.25), dx.get(), dy.get());
  kessra_cpu_scale<T>(n, T(-0.25), x.data(), expected.data());
  this->ExpectNear(dy.Download(), expected, this->tolerance());

  // The steps above have overwritten dy, and the host's dot product below is taken with y0.
  dy.Upload(y0);
  T dot = 0, asum = 0;
  kessra_gpu_dot<T>(n, dx.get(), dy.get(), &dot);
  kessra_gpu_asum<T>(n, dx.get(), &asum);
  const T host_dot = kessra_cpu_dot<T>(n, x.data(), y0.data());
  const T host_asum = kessra_cpu_asum<T>(n, x.data());
  // The bound scales with the sum itself. The dot product can be negative and needs fabs, while a
  // sum of absolute values cannot.
  EXPECT_NEAR(dot, host_dot, this->tolerance() * std::fabs(host_dot));
  EXPECT_NEAR(asum, host_asum, this->tolerance() * host_asum);
}

TYPED_TEST(GpuMathTest, ElementWiseKernelsMatchTheirHostTwins) {
  typedef TypeParam T;
  const int n = 1030;
  const std::vector<T> a = Values<T>(n, T(-3), T(0.625));
  std::vector<T> b = Values<T>(n, T(2), T(-0.375));
  // b is the divisor of the div case. A zero over zero would give NaN, which is unequal even to
  // itself and would break the exact comparison below.
  for (T& v : b) {
    if (v == 0) v = T(0.5);
  }
  std::vector<T> positive(n);
  // The result is at least 0.125, which keeps log and powx with a fractional exponent inside their
  // domain.
  for (int i = 0; i < n; ++i) positive[i] = std::fabs(a[i]) + T(0.125);
  DeviceArray<T> da(a), db(b), dpos(positive), dy(n);

  // Device routine and host twin share one signature, so a pair fits in one row and the same loop
  // drives both.
  typedef void (*Binary)(const int, const T*, const T*, T*);
  const struct {
    const char* name;
    Binary gpu, cpu;
  } binaries[] = {
      {"add", kessra_gpu_add<T>, kessra_add<T>},
      {"sub", kessra_gpu_sub<T>, kessra_sub<T>},
      {"mul", kessra_gpu_mul<T>, kessra_mul<T>},
      {"div", kessra_gpu_div<T>, kessra_div<T>},
  };
  for (const auto& c : binaries) {
    SCOPED_TRACE(c.name);
    c.gpu(n, da.get(), db.get(), dy.get());
    std::vector<T> expected(n);
    c.cpu(n, a.data(), b.data(), expected.data());
    // Exact: one IEEE operation each.
    EXPECT_EQ(dy.Download(), expected);
  }

  // The inputs are held by reference because a DeviceArray cannot be copied. log gets the positive
  // values, abs and exp the mixed ones.
  typedef void (*Unary)(const int, const T*, T*);
  const struct {
    const char* name;
    Unary gpu, cpu;
    const std::vector<T>& input;
    DeviceArray<T>& device_input;
  } unaries[] = {
      {"abs", kessra_gpu_abs<T>, kessra_abs<T>, a, da},
      {"exp", kessra_gpu_exp<T>, kessra_exp<T>, a, da},
      {"log", kessra_gpu_log<T>, kessra_log<T>, positive, dpos},
  };
  for (const auto& c : unaries) {
    SCOPED_TRACE(c.name);
    c.gpu(n, c.device_input.get(), dy.get());
    std::vector<T> expected(n);
    c.cpu(n, c.input.data(), expected.data());
    this->ExpectNear(dy.Download(), expected, this->tolerance());
  }

  kessra_gpu_powx<T>(n, dpos.get(), T(1.75), dy.get());
  std::vector<T> expected(n);
  kessra_powx<T>(n, positive.data(), T(1.75), expected.data());
  this->ExpectNear(dy.Download(), expected, this->tolerance());

  // In place: each element is read before it is written.
  DeviceArray<T> inplace(a);
  kessra_gpu_mul<T>(n, inplace.get(), db.get(), inplace.get());
  kessra_mul<T>(n, a.data(), b.data(), expected.data());
  EXPECT_EQ(inplace.Download(), expected);

  // Continues from the product rather than from a, as expected does. One addition per element
  // keeps the comparison exact.
  kessra_gpu_add_scalar<T>(n, T(2.5), inplace.get());
  kessra_add_scalar<T>(n, T(2.5), expected.data());
  EXPECT_EQ(inplace.Download(), expected);
}

TYPED_TEST(GpuMathTest, SignAndSignBitOfZerosAndNaN) {
  typedef TypeParam T;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const std::vector<T> x = {T(3), T(-0.5), T(0), -T(0), nan, -nan};
  DeviceArray<T> dx(x), dy(x.size());
  // Zero of either sign and NaN are neither above nor below zero, so their sign is 0, whatever
  // their sign bit says.
  kessra_gpu_sign<T>(6, dx.get(), dy.get());
  EXPECT_EQ(dy.Download(),
            (std::vector<T>{T(1), T(-1), T(0), T(0), T(0), T(0)}));
  std::vector<T> host(6);
  kessra_cpu_sign<T>(6, x.data(), host.data());
  EXPECT_EQ(dy.Download(), host);
  // Here the bit itself is read, so -0 and -NaN give 1 although no comparison with zero could find
  // them.
  kessra_gpu_sgnbit<T>(6, dx.get(), dy.get());
  EXPECT_EQ(dy.Download(),
            (std::vector<T>{T(0), T(1), T(0), T(1), T(0), T(1)}));
  kessra_gpu_abs<T>(6, dx.get(), dy.get());
  // The sign bit is tested instead of the value because NaN equals nothing and -0 would pass as 0.
  for (T v : dy.Download()) EXPECT_FALSE(std::signbit(v));
}

TEST(GpuMathTest, DoublePowxUsesTheExponentAtFullPrecision) {
  // A plain TEST does not run the typed fixture's SetUp and TearDown, so the mode is set here and
  // put back at the end.
  Kessra::set_mode(Kessra::GPU);
  const std::vector<double> a = {10.0, 2.0, 123.456};
  DeviceArray<double> da(a), dy(3);
  kessra_gpu_powx<double>(3, da.get(), 0.1, dy.get());
  const std::vector<double> y = dy.Download();
  for (int i = 0; i < 3; ++i) {
    // As a float, 0.1 is off by about 1.5e-9, which moves 10 to the power 0.1 by roughly 4e-9.
    // That is far above the 1e-12 asked for below, while 1e-15 relative allows just a few units in
    // the last place.
    EXPECT_NEAR(y[i], std::pow(a[i], 0.1), 1e-15 * y[i]);
    // The host twin applies 0.1 rounded to float, which is visibly different.
    EXPECT_GT(std::fabs(y[i] - std::pow(a[i], static_cast<double>(0.1f))),
              1e-12);
  }
  Kessra::set_mode(Kessra::CPU);
}

TYPED_TEST(GpuMathTest, SetFillsAndClearsToPositiveZero) {
  typedef TypeParam T;
  const int n = 600;
  DeviceArray<T> dy(n);
  kessra_gpu_set<T>(n, T(-1.25), dy.get());
  EXPECT_EQ(dy.Download(), std::vector<T>(n, T(-1.25)));
  // -0 equals 0 but has its sign bit set. The fill must still leave all bits clear, which is
  // checked through Bits because == could not see the difference.
  kessra_gpu_set<T>(n, -T(0), dy.get());
  for (T v : dy.Download()) EXPECT_EQ(Bits(v), 0u);
}

TEST(GpuMathTest, IntegerSetAndByteRoutines) {
  Kessra::set_mode(Kessra::GPU);
  DeviceArray<int> di(5);
  kessra_gpu_set<int>(5, 17, di.get());
  EXPECT_EQ(di.Download(), std::vector<int>(5, 17));
  kessra_gpu_set<int>(5, 0, di.get());
  EXPECT_EQ(di.Download(), std::vector<int>(5, 0));
  // The value is applied to each byte, and an int whose bytes are all 0xff is -1.
  kessra_gpu_memset(5 * sizeof(int), 0xff, di.get());
  EXPECT_EQ(di.Download(), std::vector<int>(5, -1));

  const std::vector<int> values = {1, 2, 3, 4, 5};
  kessra_gpu_memcpy(5 * sizeof(int), values.data(), di.get());
  std::vector<int> back(5);
  // No direction is passed: the same routine copies from host to device above and back again here.
  kessra_gpu_memcpy(5 * sizeof(int), di.get(), back.data());
  EXPECT_EQ(back, values);
  // The same address makes no runtime call, so even one the runtime would
  // refuse passes.
  void* bogus = reinterpret_cast<void*>(static_cast<uintptr_t>(64));
  kessra_gpu_memcpy(16, bogus, bogus);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  Kessra::set_mode(Kessra::CPU);
}

// ---- Random fills --------------------------------------------------------

TYPED_TEST(GpuMathTest, UniformFillsLieInTheHalfOpenRangeAboveTheLowerBound) {
  typedef TypeParam T;
  const int n = 5000;
  DeviceArray<T> dr(n);
  const struct {
    T a, b;
  } cases[] = {{T(0), T(1)}, {T(-3), T(5)}, {T(2), T(2.5)}, {T(4), T(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    // Reseeding inside the loop starts each case from the same point of the generator's sequence,
    // so the cases do not depend on their order.
    Kessra::set_random_seed(77);
    kessra_gpu_rng_uniform<T>(n, c.a, c.b, dr.get());
    const std::vector<T> r = dr.Download();
    // a > b is not refused: the values then lie between b and a.
    const T low = std::min(c.a, c.b), high = std::max(c.a, c.b);
    // The two start at opposite ends, so that any value drawn can move them inward to the true
    // extremes.
    T smallest = high, largest = low;
    for (T v : r) {
      ASSERT_LE(low, v);
      ASSERT_LE(v, high);
      smallest = std::min(smallest, v);
      largest = std::max(largest, v);
    }
    // cuRAND's uniform values exclude 0 and include 1, so a itself must not appear. With a > b the
    // excluded end is the upper one, and smallest says nothing about it.
    if (c.a < c.b) {
      EXPECT_NE(smallest, c.a);
    }
    // The values spread over the range.
    EXPECT_LT(smallest, low + (high - low) / 10);
    // For the range -3 to 5 the smallest value must fall below -2.2 and the largest rise above
    // 4.2, which 5000 draws miss with practically no chance.
    EXPECT_GT(largest, high - (high - low) / 10);
  }
}

TEST(GpuMathTest, UnitUniformFillsAreCuRandsValuesUntouched) {
  Kessra::set_mode(Kessra::GPU);
  const int n = 1000;
  DeviceArray<float> filled(n), raw(n);
  Kessra::set_random_seed(5);
  kessra_gpu_rng_uniform<float>(n, 0.f, 1.f, filled.get());
  // The same seed restarts the sequence, so the direct cuRAND call draws the numbers the fill has
  // just used. Exact equality then shows that the range 0 to 1 passes through without any change.
  Kessra::set_random_seed(5);
  CURAND_CHECK(curandGenerateUniform(Kessra::curand_generator(), raw.get(), n));
  EXPECT_EQ(filled.Download(), raw.Download());
  for (float v : filled.Download()) {
    EXPECT_GT(v, 0.f);
    EXPECT_LE(v, 1.f);
  }
  Kessra::set_mode(Kessra::CPU);
}

TEST(GpuMathTest, RawUniformFillsAreReproducibleFromTheSeed) {
  Kessra::set_mode(Kessra::GPU);
  const int n = 256;
  DeviceArray<unsigned int> first(n), second(n);
  Kessra::set_random_seed(11);
  kessra_gpu_rng_uniform(n, first.get());
  Kessra::set_random_seed(11);
  kessra_gpu_rng_uniform(n, second.get());
  const std::vector<unsigned int> values = first.Download();
  EXPECT_EQ(values, second.Download());
  int high_bits = 0;
  // Counts the values with bit 31 set. Both outcomes have to occur, which a generator confined to
  // the lower half of the range would not give.
  for (unsigned int v : values) high_bits += (v >> 31);
  EXPECT_GT(high_bits, 0);
  EXPECT_LT(high_bits, n);
  Kessra::set_mode(Kessra::CPU);
}

TYPED_TEST(GpuMathTest, GaussianFillsHaveTheRequestedMeanAndSpread) {
  typedef TypeParam T;
  // The count is even because cuRAND refuses an odd number of normal values here, as the death
  // test below shows.
  const int n = 20000;
  DeviceArray<T> dr(n);
  Kessra::set_random_seed(3);
  kessra_gpu_rng_gaussian<T>(n, T(2), T(0.5), dr.get());
  double sum = 0, sq = 0;
  for (T v : dr.Download()) {
    sum += v;
    // Widened before multiplying, so the squares are not rounded to float first.
    sq += static_cast<double>(v) * v;
  }
  const double mean = sum / n;
  const double stddev = std::sqrt(sq / n - mean * mean);
  // Five standard errors.
  EXPECT_NEAR(mean, 2.0, 5 * 0.5 / std::sqrt(n));
  // The standard error of the spread is about 0.5 / sqrt(2 * 20000) = 0.0025, so 0.02 allows eight
  // of them.
  EXPECT_NEAR(stddev, 0.5, 0.02);
}

TEST(GpuMathDeathTest, GaussianFillsRefuseOddCounts) {
  Kessra::set_mode(Kessra::GPU);
  DeviceArray<float> dr(3);
  // The expected text is written directly as a regular expression, hence the escaped parentheses
  // and dots.
  EXPECT_DEATH(
      kessra_gpu_rng_gaussian<float>(3, 0.f, 1.f, dr.get()),
      "Check failed: status == CURAND_STATUS_SUCCESS \\(105 vs\\. 0\\) "
      " CURAND_STATUS_LENGTH_NOT_MULTIPLE");
  Kessra::set_mode(Kessra::CPU);
}

TEST(GpuMathDeathTest, HammingDistanceIsNotAvailableOnTheDevice) {
  Kessra::set_mode(Kessra::GPU);
  // Null pointers are enough because the call stops before it would read them.
  EXPECT_DEATH(kessra_gpu_hamming_distance<float>(1, nullptr, nullptr),
               "Not Implemented Yet");
  EXPECT_DEATH(kessra_gpu_hamming_distance<double>(1, nullptr, nullptr),
               "Not Implemented Yet");
  Kessra::set_mode(Kessra::CPU);
}

// ---- Empty work ----------------------------------------------------------

// A routine given no work item, or a negative count, launches, fills and
// copies nothing, so no refused launch is left behind for the thread's next,
// unrelated launch check and no buffer is written past its end.
TYPED_TEST(GpuMathTest, ZeroItemsLeaveNoLaunchErrorBehind) {
  typedef TypeParam T;
  DeviceArray<T> a(std::vector<T>{T(1)}), b(std::vector<T>{T(2)}), y(1);
  // The lambdas capture n by reference, so the table is built once and follows each count the loop
  // below assigns.
  int n = 0;
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"set", [&] { kessra_gpu_set<T>(n, T(3), y.get()); }},
      {"set zero", [&] { kessra_gpu_set<T>(n, T(0), y.get()); }},
      {"add_scalar", [&] { kessra_gpu_add_scalar<T>(n, T(1), y.get()); }},
      {"add", [&] { kessra_gpu_add<T>(n, a.get(), b.get(), y.get()); }},
      {"sub", [&] { kessra_gpu_sub<T>(n, a.get(), b.get(), y.get()); }},
      {"mul", [&] { kessra_gpu_mul<T>(n, a.get(), b.get(), y.get()); }},
      {"div", [&] { kessra_gpu_div<T>(n, a.get(), b.get(), y.get()); }},
      {"abs", [&] { kessra_gpu_abs<T>(n, a.get(), y.get()); }},
      {"exp", [&] { kessra_gpu_exp<T>(n, a.get(), y.get()); }},
      {"log", [&] { kessra_gpu_log<T>(n, a.get(), y.get()); }},
      {"powx", [&] { kessra_gpu_powx<T>(n, a.get(), T(2), y.get()); }},
      {"sign", [&] { kessra_gpu_sign<T>(n, a.get(), y.get()); }},
      {"sgnbit", [&] { kessra_gpu_sgnbit<T>(n, a.get(), y.get()); }},
      // Scaling and shifting of an empty uniform fill.
      {"uniform", [&] { kessra_gpu_rng_uniform<T>(n, T(-2), T(3), y.get()); }},
      {"gaussian", [&] { kessra_gpu_rng_gaussian<T>(n, T(0), T(1), y.get()); }},
      {"axpby", [&] { kessra_gpu_axpby<T>(n, T(2), a.get(), T(3), y.get()); }},
      {"scale", [&] { kessra_gpu_scale<T>(n, T(2), a.get(), y.get()); }},
      {"copy", [&] { kessra_copy<T>(n, a.get(), y.get()); }},
  };
  // Negative counts need a guard that looks at the sign: converted to an unsigned size, -1 would
  // become an enormous length.
  for (const int count : {0, -1, std::numeric_limits<int>::min()}) {
    n = count;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(n));
      // Seven stands out from what one processed item would leave: add gives 3, copy gives 1 and
      // axpby gives 2 * 1 + 3 * 7 = 23.
      y.Upload({T(7)});
      // Clears earlier errors, so that the peek after the call reports on this call alone.
      cudaGetLastError();
      c.call();
      EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
      EXPECT_EQ(y.Download(), std::vector<T>{T(7)});
    }
  }
}

}  // namespace
}  // namespace kessra
