/*
 * Exercises the CPU math routines in float and double by comparing them with expectations worked
 * out here: plain loops for products, the standard library for element-wise results, and a
 * separate std::mt19937 for random fills. Large products and vector passes also run under several
 * worker limits, where splits must agree with one call within a tolerance and repeat bit for bit.
 * The random tests seed the library engine and a local one alike, then compare the next draw or
 * the whole state, so a wrong number of draws fails even when the values look right. Processing
 * mode, worker limit and engine outlive a single call, so tests set what they depend on before
 * calling. Death tests match the text of failed argument checks.
 */
#include "kessra/util/math_functions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/rng.hpp"
#include "support/worker_limit.hpp"

namespace kessra {
namespace {

// ---- Helpers -------------------------------------------------------------

// Row-major op(A) op(B), computed plainly.
template <typename T>
std::vector<T> ReferenceGemm(bool trans_a, bool trans_b, int M, int N, int K,
                             T alpha, const std::vector<T>& A,
                             const std::vector<T>& B, T beta,
                             std::vector<T> C) {
  // C arrives by value, so the caller's starting matrix stays intact and can serve both the tested
  // call and the reference.
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      // Summing in double keeps the reference's own rounding well below the float tolerances, even
      // for sums of more than a thousand products.
      double sum = 0;
      for (int k = 0; k < K; ++k) {
        // A transposed operand is stored with its dimensions swapped: A is then K x M, so op(A)(i,
        // k) sits at A[k * M + i] instead of A[i * K + k]. The element count is the same, which
        // lets one buffer serve both readings.
        const T a = trans_a ? A[k * M + i] : A[i * K + k];
        const T b = trans_b ? B[j * K + k] : B[k * N + j];
        sum += static_cast<double>(a) * b;
      }
      C[i * N + j] = static_cast<T>(alpha * sum + beta * C[i * N + j]);
    }
  }
  return C;
}

// Fills a vector with small, reproducible values: a ramp that restarts after 7 elements plus a
// slow drift of i / 16. With start -1.5 and step 0.5, element 8 is -1.5 + 0.5 * 1 + 0.5 = -0.5,
// while element 1 is -0.9375, so the drift keeps the repeats of the ramp apart.
template <typename T>
std::vector<T> Ramp(int n, T start, T step) {
  std::vector<T> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = start + step * static_cast<T>(i % 7) + static_cast<T>(i) / 16;
  return v;
}

// Gives the object representation as an integer, so comparisons separate +0 from -0 and can match
// NaNs, which == cannot do.
template <typename T>
uint64_t Bits(T value) {
  // Starting from zero matters for float: only 4 of the 8 bytes are copied, and the rest must be
  // equal for equal inputs.
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <typename T>
class MathFunctionsTest : public ::testing::Test {
 protected:
  // Only the typed tests get this setup. The plain TEST cases share the suite's name but derive
  // from ::testing::Test, so one that switches to GPU mode has to switch back itself.
  void SetUp() override { Kessra::set_mode(Kessra::CPU); }
  // Relative tolerance of a sum of a handful of products.
  T tolerance() const { return sizeof(T) == 4 ? T(1e-5) : T(1e-12); }
};

// The type list needs a name of its own because the comma in Types<float, double> would split the
// macro's argument. Each TYPED_TEST below then runs once per type, with the type available as
// TypeParam.
typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(MathFunctionsTest, Dtypes);

// ---- BLAS wrappers -------------------------------------------------------

// Every flag but CblasNoTrans asks for the transpose: CblasConjTrans, and a
// value that CBLAS libraries read as no transposition or refuse.
const CBLAS_TRANSPOSE kOtherTransposeFlags[] = {
    CblasConjTrans, static_cast<CBLAS_TRANSPOSE>(114)};

// M, N and K all differ, so a mixed-up dimension or stride shows in the result. C starts non-zero
// and beta is -0.5, so the old contents of C have to be scaled in and not just overwritten.
TYPED_TEST(MathFunctionsTest, GemmMatchesThePlainProductInEveryTransposition) {
  typedef TypeParam T;
  const int M = 3, N = 5, K = 4;
  const std::vector<T> A = Ramp<T>(M * K, T(-1.5), T(0.5));
  const std::vector<T> B = Ramp<T>(K * N, T(2), T(-0.25));
  const std::vector<T> C0 = Ramp<T>(M * N, T(0.5), T(1));
  const struct {
    CBLAS_TRANSPOSE ta, tb;
  } cases[] = {{CblasNoTrans, CblasNoTrans},
               {CblasTrans, CblasNoTrans},
               {CblasNoTrans, CblasTrans},
               {CblasTrans, CblasTrans},
               {kOtherTransposeFlags[0], CblasNoTrans},
               {CblasNoTrans, kOtherTransposeFlags[0]},
               {kOtherTransposeFlags[0], kOtherTransposeFlags[0]},
               {kOtherTransposeFlags[1], CblasNoTrans},
               {CblasNoTrans, kOtherTransposeFlags[1]},
               {kOtherTransposeFlags[1], kOtherTransposeFlags[0]}};
  // Each case restarts from C0, since the call accumulates into C. The reference only knows
  // transposed or not, which makes any flag other than CblasNoTrans expect the transposed product.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ta << " " << c.tb);
    std::vector<T> C = C0;
    kessra_cpu_gemm<T>(c.ta, c.tb, M, N, K, T(1.5), A.data(), B.data(), T(-0.5),
                       C.data());
    const std::vector<T> expected =
        ReferenceGemm(c.ta != CblasNoTrans, c.tb != CblasNoTrans, M, N, K,
                      T(1.5), A, B, T(-0.5), C0);
    for (int i = 0; i < M * N; ++i) {
      EXPECT_NEAR(C[i], expected[i], this->tolerance() * 50) << i;
    }
  }
}

// The vector lengths swap with the flag: x has N elements and y has M for the plain matrix, the
// reverse for the transpose. M and N are still the stored matrix's dimensions in both calls.
TYPED_TEST(MathFunctionsTest, GemvMultipliesByTheMatrixOrItsTranspose) {
  typedef TypeParam T;
  const int M = 3, N = 4;
  const std::vector<T> A = Ramp<T>(M * N, T(1), T(-0.5));
  const std::vector<T> xn = Ramp<T>(N, T(0.25), T(1));
  const std::vector<T> xm = Ramp<T>(M, T(-2), T(0.75));
  std::vector<T> y(M, T(1));
  kessra_cpu_gemv<T>(CblasNoTrans, M, N, T(2), A.data(), xn.data(), T(3),
                     y.data());
  for (int i = 0; i < M; ++i) {
    T sum = 0;
    for (int j = 0; j < N; ++j) sum += A[i * N + j] * xn[j];
    // y starts at 1 and beta is 3, so the old contents contribute 1 * 3 = 3. In the transposed
    // case below, the start of -1 and beta of 2 contribute -2.
    EXPECT_NEAR(y[i], 2 * sum + 3, this->tolerance() * 100);
  }
  for (CBLAS_TRANSPOSE ta :
       {CblasTrans, kOtherTransposeFlags[0], kOtherTransposeFlags[1]}) {
    SCOPED_TRACE(testing::Message() << ta);
    std::vector<T> yt(N, T(-1));
    kessra_cpu_gemv<T>(ta, M, N, T(0.5), A.data(), xm.data(), T(2), yt.data());
    for (int j = 0; j < N; ++j) {
      T sum = 0;
      for (int i = 0; i < M; ++i) sum += A[i * N + j] * xm[i];
      EXPECT_NEAR(yt[j], T(0.5) * sum - 2, this->tolerance() * 100);
    }
  }
}

// Reproducible values between -1 and 1 from a local engine, leaving the library's engine
// untouched. The draws are made in double and then converted, so float and double tests see the
// same numbers up to rounding.
template <typename T>
std::vector<T> Uniform(int n, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> draw(-1, 1);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(draw(engine));
  return v;
}

// Runs compute(out) on one worker and on 2, 3 and 4: every split agrees with
// the single call within tol, and the same count twice gives the same bits.
template <typename T, typename Compute>
void ExpectSplitsMatchOneCall(const std::vector<T>& start, T tol,
                              const Compute& compute) {
  std::vector<T> single = start;
  {
    // The block ends this limit's lifetime before the loop creates limits of its own.
    ScopedWorkerLimit one(1);
    compute(single.data());
  }
  for (int workers = 2; workers <= 4; ++workers) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    ScopedWorkerLimit limit(workers);
    // Both runs need a fresh copy of the start values, because compute may read its output buffer,
    // as a product with a non-zero beta does.
    std::vector<T> split = start;
    compute(split.data());
    std::vector<T> again = start;
    compute(again.data());
    int far = 0, differing = 0;
    for (size_t i = 0; i < start.size(); ++i) {
      // The negated <= also counts a NaN difference as too far, which a plain > would let through.
      // Every such element is counted, but only the first five for a worker count are printed, so
      // a broken split of a million elements stays readable.
      if (!(std::fabs(split[i] - single[i]) <= tol) && far++ < 5) {
        ADD_FAILURE() << "at " << i << ": " << split[i] << " vs " << single[i];
      }
      // Agreement with the single call is only within tol, because a split may group the sums
      // differently. Two runs with the same worker count must group them alike, so here a
      // difference of one bit counts.
      if (Bits(split[i]) != Bits(again[i])) ++differing;
    }
    EXPECT_EQ(0, far);
    EXPECT_EQ(0, differing);
  }
}

// Products large enough to split across four workers: taller than wide
// (split by rows of C), wider than tall (by columns, as a narrow layer's
// weight gradient), in sizes no worker count divides, in every transposition
// by every kind of flag. The single call is itself checked against the plain
// product.
TYPED_TEST(MathFunctionsTest, LargeProductsSplitAcrossWorkersMatchOneCall) {
  typedef TypeParam T;
  // Wider than the fixture's tolerance, since each element sums up to 1601 products and rounding
  // error grows with the length.
  const T tol = sizeof(T) == 4 ? T(2e-3) : T(1e-11);
  const struct {
    int M, N, K;
  } shapes[] = {{203, 67, 1301}, {37, 301, 1601}, {50, 500, 1024}};
  const CBLAS_TRANSPOSE trans[] = {CblasNoTrans, CblasTrans,
                                   kOtherTransposeFlags[0],
                                   kOtherTransposeFlags[1]};
  for (const auto& s : shapes) {
    const std::vector<T> A = Uniform<T>(s.M * s.K, 1);
    const std::vector<T> B = Uniform<T>(s.K * s.N, 2);
    const std::vector<T> C0 = Uniform<T>(s.M * s.N, 3);
    for (CBLAS_TRANSPOSE ta : trans) {
      for (CBLAS_TRANSPOSE tb : trans) {
        SCOPED_TRACE(testing::Message() << s.M << "x" << s.N << "x" << s.K
                                        << " " << ta << " " << tb);
        // Captures the operands and flags by reference, so it is only valid within this iteration.
        // Only the output pointer varies, which is the shape ExpectSplitsMatchOneCall expects of
        // compute.
        const auto gemm = [&](T* C) {
          kessra_cpu_gemm<T>(ta, tb, s.M, s.N, s.K, T(0.75), A.data(), B.data(),
                             T(-0.5), C);
        };
        ExpectSplitsMatchOneCall(C0, tol, gemm);
        // Agreement between splits would not reveal an error they all share, so one more run,
        // outside the helper's limits, is held against the plain product.
        std::vector<T> C = C0;
        gemm(C.data());
        const std::vector<T> plain =
            ReferenceGemm(ta != CblasNoTrans, tb != CblasNoTrans, s.M, s.N, s.K,
                          T(0.75), A, B, T(-0.5), C0);
        for (int i = 0; i < s.M * s.N; ++i) {
          // ASSERT stops at the first wrong element; EXPECT could report thousands for a single
          // broken shape.
          ASSERT_NEAR(C[i], plain[i], tol) << i;
        }
      }
    }
  }
}

// A product started inside a worker of a pass runs as one call there: the
// same bits as one call on one worker, on every worker.
TYPED_TEST(MathFunctionsTest, ProductsInsideAWorkerRunAsOneCall) {
  // Same shape as the first large product above, which is meant to be big enough to split when
  // called from outside a worker. Bit equality is therefore a real condition here and not a side
  // effect of a small size.
  typedef TypeParam T;
  const int M = 203, N = 67, K = 1301;
  const std::vector<T> A = Uniform<T>(M * K, 1);
  const std::vector<T> B = Uniform<T>(K * N, 2);
  std::vector<T> single(M * N, T(0));
  {
    ScopedWorkerLimit one(1);
    kessra_cpu_gemm<T>(CblasNoTrans, CblasTrans, M, N, K, T(1), A.data(),
                       B.data(), T(0), single.data());
  }
  const int workers = 3;
  // One output per worker, allocated before the pass starts, so the workers share only the
  // read-only operands A and B.
  std::vector<std::vector<T>> outs(workers, std::vector<T>(M * N, T(0)));
  // The limit of 4 is higher than the 3 workers of the pass and was not lowered to 1, so a single
  // inner call has to come from the nesting, not from the limit.
  ScopedWorkerLimit limit(4);
  RunOnCpuWorkers(workers, [&](int w) {
    kessra_cpu_gemm<T>(CblasNoTrans, CblasTrans, M, N, K, T(1), A.data(),
                       B.data(), T(0), outs[w].data());
  });
  for (int w = 0; w < workers; ++w) {
    for (int i = 0; i < M * N; ++i) {
      ASSERT_EQ(Bits(single[i]), Bits(outs[w][i])) << w << " " << i;
    }
  }
}

TYPED_TEST(MathFunctionsTest, LargeGemvAndVectorPassesSplitAcrossWorkers) {
  typedef TypeParam T;
  const T tol = sizeof(T) == 4 ? T(1e-3) : T(1e-11);
  const int M = 1101, N = 613;
  const std::vector<T> A = Uniform<T>(M * N, 4);
  for (CBLAS_TRANSPOSE ta : {CblasNoTrans, CblasTrans, kOtherTransposeFlags[0],
                             kOtherTransposeFlags[1]}) {
    SCOPED_TRACE(testing::Message() << "gemv " << ta);
    // Sizes of y and x for the effective matrix: 1101 results from 613 inputs for the plain
    // matrix, 613 from 1101 for the transpose.
    const int rows = ta == CblasNoTrans ? M : N;
    const int cols = ta == CblasNoTrans ? N : M;
    const std::vector<T> x = Uniform<T>(cols, 5);
    const std::vector<T> y0 = Uniform<T>(rows, 6);
    const auto gemv = [&](T* y) {
      kessra_cpu_gemv<T>(ta, M, N, T(1.25), A.data(), x.data(), T(0.5), y);
    };
    ExpectSplitsMatchOneCall(y0, tol, gemv);
    std::vector<T> y = y0;
    gemv(y.data());
    for (int i = 0; i < rows; ++i) {
      double sum = 0;
      for (int j = 0; j < cols; ++j) {
        // The row stride is N in both branches, because the stored layout does not change; only
        // the roles of i and j do.
        sum += static_cast<double>(ta == CblasNoTrans ? A[i * N + j]
                                                      : A[j * N + i]) *
               x[j];
      }
      ASSERT_NEAR(y[i], 1.25 * sum + 0.5 * y0[i], tol) << i;
    }
  }
  // Element-wise passes split on their own; a count that no chunk divides.
  const int n = 1000003;
  const std::vector<T> x = Uniform<T>(n, 7);
  const std::vector<T> y0 = Uniform<T>(n, 8);
  // Far tighter than the tolerance for gemv: an output element here depends on one element of each
  // input, so no long sum builds up error.
  const T elem_tol = sizeof(T) == 4 ? T(1e-6) : T(1e-15);
  ExpectSplitsMatchOneCall(y0, elem_tol,
                           [&](T* y) { kessra_axpy<T>(n, T(2), x.data(), y); });
  ExpectSplitsMatchOneCall(y0, elem_tol,
                           [&](T* y) { kessra_scal<T>(n, T(-3), y); });
  ExpectSplitsMatchOneCall(y0, elem_tol, [&](T* y) {
    kessra_cpu_axpby<T>(n, T(2), x.data(), T(0.5), y);
  });
  // x and y are the same buffer here, so a split must keep the scaling and the reading of an
  // element in order within its own part.
  ExpectSplitsMatchOneCall(
      y0, elem_tol, [&](T* y) { kessra_cpu_axpby<T>(n, T(2), y, T(0.5), y); });
  ExpectSplitsMatchOneCall(y0, elem_tol, [&](T* y) {
    kessra_cpu_scale<T>(n, T(-1.5), x.data(), y);
  });
  // Checks the aliased result itself, not just that the splits agree. Scaling first gives 0.5 * y,
  // then adding 2 times that gives 1.5 * y. A step of 997 samples about a thousand positions
  // across the whole range.
  std::vector<T> y = y0;
  kessra_cpu_axpby<T>(n, T(2), y.data(), T(0.5), y.data());
  for (int i = 0; i < n; i += 997) {
    ASSERT_NEAR(y[i], T(1.5) * y0[i], elem_tol) << i;
  }
}

TYPED_TEST(MathFunctionsTest, VectorBlasRoutines) {
  typedef TypeParam T;
  const int n = 9;
  const std::vector<T> x = Ramp<T>(n, T(-2), T(0.75));
  const std::vector<T> y0 = Ramp<T>(n, T(1), T(-0.5));
  const T tol = this->tolerance() * 10;

  // y is reset to y0 before each routine, so an error in one does not carry into the next check.
  std::vector<T> y = y0;
  kessra_axpy<T>(n, T(2), x.data(), y.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], 2 * x[i] + y0[i], tol);

  y = y0;
  kessra_scal<T>(n, T(-3), y.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], -3 * y0[i], tol);

  y = y0;
  kessra_cpu_axpby<T>(n, T(2), x.data(), T(0.5), y.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], 2 * x[i] + y0[i] / 2, tol);

  // y is scaled before x is read: x == y gives (1 + alpha) * beta * y.
  y = y0;
  kessra_cpu_axpby<T>(n, T(2), y.data(), T(0.5), y.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], 3 * T(0.5) * y0[i], tol);

  // Unlike scal, this writes alpha * x into a separate output, so the old y must leave no trace.
  y = y0;
  kessra_cpu_scale<T>(n, T(-1.5), x.data(), y.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], T(-1.5) * x[i], tol);

  T dot = 0, asum = 0, strided = 0;
  for (int i = 0; i < n; ++i) {
    dot += x[i] * y0[i];
    asum += std::fabs(x[i]);
  }
  // Strides count elements, not bytes: the pairs are x[0] with y0[0], x[3] with y0[2], and x[6]
  // with y0[4]. The two strides differ, so swapping them changes the sum.
  for (int i = 0; i < 3; ++i) strided += x[3 * i] * y0[2 * i];
  EXPECT_NEAR(kessra_cpu_dot<T>(n, x.data(), y0.data()), dot, tol * 10);
  EXPECT_NEAR(kessra_cpu_asum<T>(n, x.data()), asum, tol * 10);
  EXPECT_NEAR(kessra_cpu_strided_dot<T>(3, x.data(), 3, y0.data(), 2), strided,
              tol * 10);
}

// ---- Element-wise routines -----------------------------------------------

TYPED_TEST(MathFunctionsTest, ElementWiseRoutinesComputeEachElement) {
  // Results are compared exactly, not within a tolerance: each expectation does the same
  // arithmetic in T, or in double rounded to T for exp.
  typedef TypeParam T;
  const int n = 6;
  const std::vector<T> a = {T(0.5), T(-1.25), T(3), T(2.5), T(-0.75), T(8)};
  const std::vector<T> b = {T(2), T(4), T(-0.5), T(0.125), T(3), T(-16)};
  // Positive inputs for log. A negative one would give NaN, and NaN fails both the element
  // comparison and the vector comparison with ==.
  const std::vector<T> pos = {T(0.5), T(1.25), T(3), T(2.5), T(0.75), T(8)};
  // Plain function pointers let one loop drive all routines of a shape. The expected lambdas
  // convert to such pointers because they capture nothing.
  typedef void (*Binary)(const int, const T*, const T*, T*);
  typedef void (*Unary)(const int, const T*, T*);
  const struct {
    const char* name;
    Binary f;
    T (*expected)(T, T);
  } binaries[] = {
      {"add", kessra_add<T>, [](T u, T v) { return u + v; }},
      {"sub", kessra_sub<T>, [](T u, T v) { return u - v; }},
      {"mul", kessra_mul<T>, [](T u, T v) { return u * v; }},
      {"div", kessra_div<T>, [](T u, T v) { return u / v; }},
  };
  for (const auto& c : binaries) {
    SCOPED_TRACE(c.name);
    std::vector<T> y(n);
    c.f(n, a.data(), b.data(), y.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], c.expected(a[i], b[i])) << i;
    // In place: the output may be either input.
    std::vector<T> inplace = a;
    c.f(n, inplace.data(), b.data(), inplace.data());
    EXPECT_EQ(inplace, y);
  }
  const struct {
    const char* name;
    Unary f;
    // Refers to a or pos instead of copying, which works because both vectors outlive the table.
    const std::vector<T>& input;
    T (*expected)(T);
  } unaries[] = {
      {"sqr", kessra_sqr<T>, a, [](T u) { return u * u; }},
      // exp in double precision, rounded to the element type.
      {"exp", kessra_exp<T>, a,
       [](T u) { return static_cast<T>(std::exp(static_cast<double>(u))); }},
      // log in the element type's own precision.
      {"log", kessra_log<T>, pos, [](T u) { return std::log(u); }},
      {"abs", kessra_abs<T>, a, [](T u) { return std::fabs(u); }},
  };
  for (const auto& c : unaries) {
    SCOPED_TRACE(c.name);
    std::vector<T> y(n);
    c.f(n, c.input.data(), y.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], c.expected(c.input[i])) << i;
    std::vector<T> inplace = c.input;
    // Input and output are the same buffer, and the result must equal the one from separate
    // buffers.
    c.f(n, inplace.data(), inplace.data());
    EXPECT_EQ(inplace, y);
  }
}

TEST(MathFunctionsTest, FloatPowAndExpAreEvaluatedInDouble) {
  // Inputs where the float library functions and the rounded double results
  // may differ; the routines must give the rounded double result.
  std::vector<float> a;
  // The inputs run from 0.37 to 74. exp(74) is about 1.4e32, still below the largest float, so no
  // result overflows to infinity.
  for (int i = 1; i <= 200; ++i) a.push_back(0.37f * static_cast<float>(i));
  const int n = static_cast<int>(a.size());
  std::vector<float> y(n);
  kessra_powx<float>(n, a.data(), 1.37f, y.data());
  for (int i = 0; i < n; ++i) {
    // The exponent is the float 1.37f widened to double, not the decimal 1.37; the two differ, and
    // the exact comparison could expose it.
    EXPECT_EQ(y[i], static_cast<float>(std::pow(static_cast<double>(a[i]),
                                                static_cast<double>(1.37f))));
  }
  kessra_exp<float>(n, a.data(), y.data());
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(y[i], static_cast<float>(std::exp(static_cast<double>(a[i]))));
  }
}

// Even for double data the exponent goes through float: 0.1 becomes about 0.1000000015. For a base
// of 10 this changes the result by roughly 3 parts in 10^9, far more than double rounding, so the
// two exponents can be told apart.
TEST(MathFunctionsTest, DoublePowxAppliesTheExponentRoundedToFloat) {
  const std::vector<double> a = {10.0, 2.0, 123.456};
  std::vector<double> y(3);
  kessra_powx<double>(3, a.data(), 0.1, y.data());
  const double exponent = 0.100000001490116119384765625;
  // Confirms that the literal is exactly the value of 0.1f before the results are judged against
  // it.
  ASSERT_EQ(exponent, static_cast<double>(0.1f));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(y[i], std::pow(a[i], exponent));
    // Without this check, the test would not show that the rounding of the exponent has an effect
    // at all for these bases.
    EXPECT_NE(y[i], std::pow(a[i], 0.1));
  }
}

TYPED_TEST(MathFunctionsTest, SignAndAbsOfZerosAndNaN) {
  typedef TypeParam T;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const std::vector<T> x = {T(2.5), T(-0.5), T(0), -T(0), nan, -nan};
  std::vector<T> sign(x.size()), abs(x.size());
  kessra_cpu_sign<T>(6, x.data(), sign.data());
  // A NaN of either sign has sign 0. The comparison uses ==, for which +0 and -0 are equal, so the
  // sign bit of the zeros is not pinned here.
  EXPECT_EQ(sign, (std::vector<T>{T(1), T(-1), T(0), T(0), T(0), T(0)}));
  kessra_abs<T>(6, x.data(), abs.data());
  for (size_t i = 0; i < x.size(); ++i) {
    // The sign bit has to be inspected directly: -0 compares equal to +0, and a NaN compares equal
    // to nothing.
    EXPECT_FALSE(std::signbit(abs[i])) << i;
  }
  EXPECT_TRUE(std::isnan(abs[5]));
  EXPECT_EQ(abs[1], T(0.5));
}

TYPED_TEST(MathFunctionsTest, FillsCopiesAndScalarAdds) {
  typedef TypeParam T;
  std::vector<T> y(5, T(7));
  // Comparing the bits is necessary because -0.0 == 0.0 would pass for either zero.
  kessra_set<T>(5, -T(0), y.data());
  for (T v : y) EXPECT_EQ(Bits(v), 0u);  // +0.0, not -0.0
  kessra_set<T>(5, T(-2.5), y.data());
  EXPECT_EQ(y, std::vector<T>(5, T(-2.5)));
  kessra_add_scalar<T>(5, T(1), y.data());
  EXPECT_EQ(y, std::vector<T>(5, T(-1.5)));
  // A count of zero leaves the data alone here, while add, exp and the other element-wise routines
  // refuse it, as the death test below shows.
  kessra_add_scalar<T>(0, T(1), y.data());
  EXPECT_EQ(y, std::vector<T>(5, T(-1.5)));

  const std::vector<T> x = Ramp<T>(5, T(1), T(2));
  kessra_copy<T>(5, x.data(), y.data());
  EXPECT_EQ(y, x);
  std::vector<T> untouched(5, T(4));
  kessra_copy<T>(0, x.data(), untouched.data());
  EXPECT_EQ(untouched, std::vector<T>(5, T(4)));
}

// A count below one is no work for the fills and copies, whatever the value
// (zero would otherwise size a memset from the negative count).
TYPED_TEST(MathFunctionsTest, NonPositiveCountsFillAndCopyNothing) {
  typedef TypeParam T;
  const std::vector<T> x(5, T(1));
  for (const int n : {0, -1, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(n);
    std::vector<T> y(5, T(4));
    kessra_set<T>(n, T(0), y.data());
    kessra_set<T>(n, T(3), y.data());
    kessra_copy<T>(n, x.data(), y.data());
    // The copy is repeated in GPU mode because a non-positive count must be no work there too.
    // Both pointers are host memory, and the mode returns to CPU before the next count.
    Kessra::set_mode(Kessra::GPU);
    kessra_copy<T>(n, x.data(), y.data());
    Kessra::set_mode(Kessra::CPU);
    EXPECT_EQ(y, std::vector<T>(5, T(4)));
  }
}

TEST(MathFunctionsTest, IntegerFillsAndCopies) {
  std::vector<int> ints(4, 3);
  kessra_set<int>(4, 0, ints.data());
  EXPECT_EQ(ints, std::vector<int>(4, 0));
  kessra_set<int>(4, -9, ints.data());
  EXPECT_EQ(ints, std::vector<int>(4, -9));
  // 4000000000 is above the largest int, 2147483647, so a copy that passed through a narrower or
  // signed conversion could be noticed.
  const std::vector<unsigned int> u = {1u, 4000000000u, 7u};
  std::vector<unsigned int> v(3);
  kessra_copy<unsigned int>(3, u.data(), v.data());
  EXPECT_EQ(v, u);
  std::vector<int> w(4);
  kessra_copy<int>(4, ints.data(), w.data());
  EXPECT_EQ(w, ints);
}

// The data goes from host to device and back through the same routine, so neither the direction
// nor the memory kind is passed in. The device pointer is never dereferenced on the host.
TEST(MathFunctionsTest, CopyInGpuModeReachesDeviceMemoryAndSkipsSelfCopies) {
  Kessra::set_mode(Kessra::GPU);
  const std::vector<float> x = {1.5f, -2.f, 3.25f};
  float* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 3 * sizeof(float)), cudaSuccess);
  kessra_copy<float>(3, x.data(), device);
  std::vector<float> back(3);
  kessra_copy<float>(3, device, back.data());
  EXPECT_EQ(back, x);
  // The same address makes no runtime call, so even an address the runtime
  // would refuse passes.
  float* bogus = reinterpret_cast<float*>(static_cast<uintptr_t>(64));
  kessra_copy<float>(3, bogus, bogus);
  // Peeking reads the runtime's last error without clearing it, so this also covers the two copies
  // above.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  // No fixture resets the mode for a plain TEST, so it is put back by hand.
  Kessra::set_mode(Kessra::CPU);
}

TYPED_TEST(MathFunctionsTest, HammingDistanceCountsDifferingBits) {
  typedef TypeParam T;
  // The fractions are there to be dropped: 5.9 and 4.2 count as 5 and 4, and 1024.5 equals 1024.
  // The expected total is 1 + 2 + 8 + 0 = 11.
  const std::vector<T> x = {T(5.9), T(0), T(255), T(1024.5)};
  const std::vector<T> y = {T(4.2), T(3), T(0), T(1024)};
  // 5^4 = 1 bit, 0^3 = 2 bits, 255^0 = 8 bits, 1024^1024 = 0 bits.
  EXPECT_EQ(kessra_cpu_hamming_distance<T>(4, x.data(), y.data()), 11);
  EXPECT_EQ(kessra_cpu_hamming_distance<T>(0, x.data(), y.data()), 0);
}

TEST(MathFunctionsTest, HammingDistanceOfFloatsKeepsTheLow32BitsOfTheInteger) {
  // 2^33 + 1024 truncates to a 64-bit integer whose low 32 bits are 1024;
  // as an unsigned 64-bit integer it keeps bit 33.
  const std::vector<float> x = {4294967296.f * 2 + 1024.f};
  const std::vector<float> y = {1024.f};
  EXPECT_EQ(kessra_cpu_hamming_distance<float>(1, x.data(), y.data()), 0);
  const std::vector<double> xd = {4294967296.0 * 2 + 1024.0};
  const std::vector<double> yd = {1024.0};
  // The same values in double differ in one bit, bit 33, because there the upper half of the
  // integer takes part.
  EXPECT_EQ(kessra_cpu_hamming_distance<double>(1, xd.data(), yd.data()), 1);
}

// ---- Checks of the element-wise routines ---------------------------------

TEST(MathFunctionsDeathTest, ElementWiseRoutinesRefuseEmptyCountsAndNulls) {
  // The expected texts are regular expressions, hence the escaped brackets and dots. The space
  // after a name, as in "a ", ends the match at the whole name of the refused argument.
  std::vector<float> v(2, 1.f);
  float* p = v.data();
  EXPECT_DEATH(kessra_add<float>(0, p, p, p),
               "Check failed: n > 0 \\(0 vs\\. 0\\)");
  // Both pointers are null as well, yet the message names n, so the count is checked before the
  // pointers.
  EXPECT_DEATH(kessra_exp<double>(-1, nullptr, nullptr),
               "Check failed: n > 0 \\(-1 vs\\. 0\\)");
  EXPECT_DEATH(kessra_cpu_sign<float>(0, p, p), "Check failed: n > 0");
  EXPECT_DEATH(kessra_mul<float>(2, nullptr, p, p), "Check failed: a ");
  EXPECT_DEATH(kessra_sub<float>(2, p, nullptr, p), "Check failed: b ");
  EXPECT_DEATH(kessra_div<float>(2, p, p, nullptr), "Check failed: y ");
  EXPECT_DEATH(kessra_powx<float>(2, nullptr, 2.f, p), "Check failed: a ");
  EXPECT_DEATH(kessra_log<float>(2, p, nullptr), "Check failed: y ");
  EXPECT_DEATH(kessra_cpu_sign<float>(2, nullptr, p), "Check failed: x ");
  EXPECT_DEATH(kessra_cpu_sign<float>(2, p, nullptr), "Check failed: y ");
}

// ---- Random routines -----------------------------------------------------
// Each expectation is computed here from a std::mt19937 seeded like the
// thread's engine, one 32-bit output per draw.

const unsigned int kSeed = 1701;

// Scales a 32-bit draw by 2^-32, so 2147483648 gives 0.5. In double the result stays below 1. In
// float the conversion rounds to 24 significant bits, and the largest draws become exactly 1,
// which callers must handle.
template <typename T>
T Fraction(uint32_t draw) {
  return static_cast<T>(draw) * static_cast<T>(1.0 / 4294967296.0);
}

// Expected uniform fill, including how many draws it uses. The operations and their order are in T
// precision, since the results are compared bit for bit. Draws that were turned down are added to
// *rejected, which the caller initialises.
template <typename T>
std::vector<T> ExpectedUniform(std::mt19937* gen, int n, T a, T b,
                               int* rejected) {
  // The exclusive upper bound is one step above b, so b itself can be returned. When b is the
  // largest finite value there is no step left and b is excluded; when b is infinity the step goes
  // down to the largest finite value.
  const T upper = std::nextafter(b, std::numeric_limits<T>::max());
  std::vector<T> r(n);
  for (int i = 0; i < n; ++i) {
    for (;;) {
      const T v =
          ((Fraction<T>(static_cast<uint32_t>((*gen)())) * (upper - a)) + a);
      // Rounding in the multiplication and addition can land on upper although the fraction is
      // below 1. Drawing again, instead of clamping to b, is what makes the number of draws vary.
      if (v < upper) {
        r[i] = v;
        break;
      }
      ++*rejected;
    }
  }
  return r;
}

// Expected normal fill: a pair of values shares one pair of uniforms, the cosine member at the
// even index and the sine member after it. Within a pair the angle is drawn before the radius, and
// swapping them would change the values.
template <typename T>
std::vector<T> ExpectedGaussian(std::mt19937* gen, int n, T mu, T sigma) {
  auto unit = [gen]() {
    T u;
    // A fraction of exactly 1 would make the logarithm below log(0), an infinite radius. With u
    // below 1, the argument 1 - u stays in (0, 1].
    do {
      u = Fraction<T>(static_cast<uint32_t>((*gen)()));
    } while (!(u < T(1)));
    return u;
  };
  // Rounded to T before use, so that the float version does its trigonometry on a float angle.
  const T two_pi = static_cast<T>(6.283185307179586);
  std::vector<T> r(n);
  T u1 = 0, rho = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      u1 = unit();
      const T u2 = unit();
      rho = std::sqrt(T(-2) * std::log(T(1) - u2));
      r[i] = ((std::cos(two_pi * u1) * rho) * sigma) + mu;
    } else {
      // Reuses the angle and radius of the previous even index and draws nothing.
      r[i] = ((std::sin(two_pi * u1) * rho) * sigma) + mu;
    }
  }
  return r;
}

// Bit-for-bit equality, which also tells NaNs and zeros apart.
template <typename T>
void ExpectSameBits(const std::vector<T>& actual,
                    const std::vector<T>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(Bits(actual[i]), Bits(expected[i]))
        << i << ": " << actual[i] << " vs. " << expected[i];
  }
}

// The calls step the library's engine in lockstep with a local one from the same seed, which is
// the basis for using this call below to check how many draws a fill made.
TEST(MathFunctionsTest, RandReturnsTheEnginesDraws) {
  Kessra::set_random_seed(kSeed);
  std::mt19937 gen(kSeed);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kessra_rng_rand(), static_cast<unsigned int>(gen()));
  }
}

// Covers ordinary bounds, a single value, and bounds at the edge of the type. The narrow case
// works out as follows: upper is 1 + 2 eps, so a fraction f gives 1 + 2f eps. Below 0.25 that
// rounds to 1, up to 0.75 to 1 + eps, and from 0.75 on to upper, which is refused.
TYPED_TEST(MathFunctionsTest, UniformReproducesTheRejectionRule) {
  typedef TypeParam T;
  const T max = std::numeric_limits<T>::max();
  const T inf = std::numeric_limits<T>::infinity();
  const struct {
    T a, b;
    int n;
  } cases[] = {
      {T(-2), T(3), 1000},
      {T(0), T(1), 1000},
      {T(5), T(5), 10},  // a = b fills a
      // Two representable values and a narrow width: a quarter of the draws
      // round up to the excluded bound and are drawn again.
      {T(1), std::nextafter(T(1), T(2)), 400},
      {T(0), max, 200},  // b' = b: b itself never occurs
      {T(0), inf, 200},  // b' = the largest finite value
      {-max / 4, max / 4, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    // Reseeding for each case lets the reference start from a fresh engine and keeps the cases
    // independent.
    Kessra::set_random_seed(kSeed);
    std::vector<T> r(c.n);
    kessra_rng_uniform<T>(c.n, c.a, c.b, r.data());
    std::mt19937 gen(kSeed);
    int rejected = 0;
    ExpectSameBits(r, ExpectedUniform<T>(&gen, c.n, c.a, c.b, &rejected));
    // The thread's engine has made exactly the same draws.
    EXPECT_EQ(kessra_rng_rand(), static_cast<unsigned int>(gen()));
    // Where b is the largest finite value or infinity, upper is not above b, so the strict
    // comparison below says more than v <= b.
    const T upper = std::nextafter(c.b, max);
    for (T v : r) {
      EXPECT_LE(c.a, v);
      EXPECT_LE(v, c.b);
      EXPECT_LT(v, upper);
    }
    // Only the narrow case starts at 1. It proves that the redraw path really ran and the bit
    // comparison covered it.
    if (c.a == T(1)) {
      EXPECT_GT(rejected, 0);
    }
  }
}

TYPED_TEST(MathFunctionsTest, GaussianReproducesPairwiseBoxMuller) {
  typedef TypeParam T;
  Kessra::set_random_seed(kSeed);
  // 1001 values need 501 pairs and so 1002 draws, as long as no fraction rounds to 1.
  std::vector<T> r(1001);
  kessra_rng_gaussian<T>(1001, T(1.5), T(0.25), r.data());
  std::mt19937 gen(kSeed);
  ExpectSameBits(r, ExpectedGaussian<T>(&gen, 1001, T(1.5), T(0.25)));
  // The odd count drops the last sine member: nothing of that pair is kept.
  EXPECT_EQ(kessra_rng_rand(), static_cast<unsigned int>(gen()));
}

// In single precision the draws from 2^32 - 128 up convert to 2^32, a
// fraction of exactly 1: the gaussian fill draws again, and the uniform fill
// lands on the excluded bound and draws again. Such draws are rare, so the
// test finds one in the seeded sequence and starts the fills there.
TEST(MathFunctionsTest, FloatDrawsThatRoundToOneAreDrawnAgain) {
  std::mt19937 search(kSeed);
  uint64_t position = 0;
  // position ends up as the number of draws before the wanted one, so discarding that many makes
  // it the next. A draw qualifies with probability 128 / 2^32, about one in 33.5 million; the
  // assertion keeps the search from running on without end.
  while (static_cast<uint32_t>(search()) < 4294967296u - 128) {
    ++position;
    ASSERT_LT(position, uint64_t(1) << 31);
  }
  // 2^32 - 128 lies halfway between the floats 2^32 - 256 and 2^32, and the tie goes to the even
  // one, 2^32. It is therefore the smallest draw that becomes 1.
  ASSERT_EQ(Fraction<float>(4294967296u - 128), 1.f);

  Kessra::set_random_seed(kSeed);
  kessra_rng()->discard(position);
  std::vector<float> gaussian(2);
  kessra_rng_gaussian<float>(2, 0.f, 1.f, gaussian.data());
  std::mt19937 ref(kSeed);
  ref.discard(position);
  ExpectSameBits(gaussian, ExpectedGaussian<float>(&ref, 2, 0.f, 1.f));
  // Two values took three draws.
  std::mt19937 three(kSeed);
  // The third draw is the replacement for the refused one. Comparing whole engines checks the
  // exact state and not just the next output.
  three.discard(position + 3);
  EXPECT_TRUE(*kessra_rng() == three);

  Kessra::set_random_seed(kSeed);
  kessra_rng()->discard(position);
  std::vector<float> uniform(1);
  kessra_rng_uniform<float>(1, 0.f, 1.f, uniform.data());
  // Reseeds the local engine, which the gaussian part had moved on.
  ref.seed(kSeed);
  ref.discard(position);
  int rejected = 0;
  ExpectSameBits(uniform, ExpectedUniform<float>(&ref, 1, 0.f, 1.f, &rejected));
  // upper is the float after 1, and so is the width, since a is 0. A fraction of 1 gives exactly
  // upper, which is not below it, so one draw is refused.
  EXPECT_EQ(rejected, 1);
  EXPECT_TRUE(*kessra_rng() == ref);
}

// Splitting 4 values into 2 + 2 changes nothing, because both calls end on a whole pair. Splitting
// them into 3 + 1 does: the first call already used four draws, and the last value is the cosine
// member of a new pair from draws 5 and 6, not the sine member that was dropped.
TYPED_TEST(MathFunctionsTest, GaussianPairsDoNotCarryAcrossCalls) {
  typedef TypeParam T;
  std::vector<T> four(4), two(4), odd(4);
  Kessra::set_random_seed(kSeed);
  kessra_rng_gaussian<T>(4, T(0), T(1), four.data());
  Kessra::set_random_seed(kSeed);
  kessra_rng_gaussian<T>(2, T(0), T(1), two.data());
  kessra_rng_gaussian<T>(2, T(0), T(1), two.data() + 2);
  Kessra::set_random_seed(kSeed);
  kessra_rng_gaussian<T>(3, T(0), T(1), odd.data());
  kessra_rng_gaussian<T>(1, T(0), T(1), odd.data() + 3);
  ExpectSameBits(two, four);
  EXPECT_EQ(odd[2], four[2]);
  EXPECT_NE(odd[3], four[3]);
}

TYPED_TEST(MathFunctionsTest, BernoulliComparesDrawsWithTheScaledProbability) {
  typedef TypeParam T;
  // In double this is exactly 2^32 - 1; in float it rounds up to 2^32. Draws are converted the
  // same way, so with p = 1 even the largest draw satisfies the <= comparison.
  const T R = static_cast<T>(4294967295u);
  for (T p : {T(0.3), T(0.5), T(1)}) {
    SCOPED_TRACE(p);
    Kessra::set_random_seed(kSeed);
    std::vector<int> r(500);
    std::vector<unsigned int> ru(500);
    // The int fill takes the first 500 draws and the unsigned fill the next 500. The local engine
    // therefore runs on through both loops below without being reseeded.
    kessra_rng_bernoulli<T>(500, p, r.data());
    kessra_rng_bernoulli<T>(500, p, ru.data());
    std::mt19937 gen(kSeed);
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(r[i],
                static_cast<T>(static_cast<uint32_t>(gen())) <= p * R ? 1 : 0)
          << i;
    }
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(ru[i],
                static_cast<T>(static_cast<uint32_t>(gen())) <= p * R ? 1u : 0u)
          << i;
    }
    if (p == T(1)) {
      EXPECT_EQ(r, std::vector<int>(500, 1));
    }
    EXPECT_EQ(kessra_rng_rand(), static_cast<unsigned int>(gen()));
  }
}

TYPED_TEST(MathFunctionsTest, BernoulliWithZeroProbabilityDrawsNothing) {
  typedef TypeParam T;
  Kessra::set_random_seed(kSeed);
  // The 7s show that the zeros are really written, even though no draw is made for them.
  std::vector<int> r(50, 7);
  kessra_rng_bernoulli<T>(50, T(0), r.data());
  EXPECT_EQ(r, std::vector<int>(50, 0));
  std::mt19937 gen(kSeed);
  EXPECT_EQ(kessra_rng_rand(), static_cast<unsigned int>(gen()));
}

// The fills share one engine, so the sequence of calls after the seed is part of what must be
// repeated; both rounds make the same three calls in the same order.
TYPED_TEST(MathFunctionsTest, SeedingReproducesEveryFillBitForBit) {
  typedef TypeParam T;
  std::vector<T> u1(64), g1(64), u2(64), g2(64);
  std::vector<int> b1(64), b2(64);
  for (auto* run : {&u1, &u2}) {
    const bool first = run == &u1;
    Kessra::set_random_seed(99);
    kessra_rng_uniform<T>(64, T(-1), T(1), run->data());
    kessra_rng_gaussian<T>(64, T(0), T(2), (first ? g1 : g2).data());
    kessra_rng_bernoulli<T>(64, T(0.5), (first ? b1 : b2).data());
  }
  ExpectSameBits(u2, u1);
  ExpectSameBits(g2, g1);
  EXPECT_EQ(b2, b1);
}

TYPED_TEST(MathFunctionsTest, NextafterStepsTowardsTheLargestFiniteValue) {
  typedef TypeParam T;
  const T max = std::numeric_limits<T>::max();
  const T denorm = std::numeric_limits<T>::denorm_min();
  const T inf = std::numeric_limits<T>::infinity();
  EXPECT_EQ(kessra_nextafter<T>(T(0)), denorm);
  EXPECT_EQ(kessra_nextafter<T>(-T(0)), denorm);
  EXPECT_EQ(kessra_nextafter<T>(T(1)),
            T(1) + std::numeric_limits<T>::epsilon());
  // The step from the smallest negative value reaches zero. Since -0 and +0 compare equal, the
  // sign of that zero is not tested.
  EXPECT_EQ(kessra_nextafter<T>(-denorm), -T(0));
  EXPECT_EQ(kessra_nextafter<T>(max), max);
  // Infinity steps down, because the target is the largest finite value and not infinity. The
  // uniform fill relies on the same rule when its upper bound is infinite.
  EXPECT_EQ(kessra_nextafter<T>(inf), max);
  EXPECT_EQ(kessra_nextafter<T>(-inf), -max);
}

// The count check is n >= 0, so an empty fill is allowed here, unlike for the element-wise
// routines. The NaN arguments show that the checks are stated as conditions that must hold: a
// comparison with NaN is false and so fails them.
TEST(MathFunctionsDeathTest, RandomFillsRefuseBadArguments) {
  std::vector<float> f(4);
  std::vector<double> d(4);
  std::vector<int> i(4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_DEATH(kessra_rng_uniform<float>(-1, 0.f, 1.f, f.data()),
               "Check failed: n >= 0 \\(-1 vs\\. 0\\)");
  EXPECT_DEATH(kessra_rng_uniform<float>(4, 0.f, 1.f, nullptr),
               "Check failed: r ");
  EXPECT_DEATH(kessra_rng_uniform<double>(4, 2.0, 1.0, d.data()),
               "Check failed: a <= b \\(2 vs\\. 1\\)");
  EXPECT_DEATH(kessra_rng_uniform<float>(4, nan, 1.f, f.data()),
               "Check failed: a <= b");
  EXPECT_DEATH(kessra_rng_gaussian<float>(-2, 0.f, 1.f, f.data()),
               "Check failed: n >= 0");
  EXPECT_DEATH(kessra_rng_gaussian<double>(4, 0.0, 1.0, nullptr),
               "Check failed: r ");
  EXPECT_DEATH(kessra_rng_gaussian<float>(4, 0.f, 0.f, f.data()),
               "Check failed: sigma > 0 \\(0 vs\\. 0\\)");
  EXPECT_DEATH(kessra_rng_gaussian<float>(4, 0.f, nan, f.data()),
               "Check failed: sigma > 0");
  EXPECT_DEATH(kessra_rng_bernoulli<float>(-1, 0.5f, i.data()),
               "Check failed: n >= 0");
  // The cast picks the int overload; a bare nullptr would fit the unsigned one equally well and
  // not compile.
  EXPECT_DEATH(kessra_rng_bernoulli<double>(4, 0.5, static_cast<int*>(nullptr)),
               "Check failed: r ");
  EXPECT_DEATH(kessra_rng_bernoulli<float>(4, -0.25f, i.data()),
               "Check failed: p >= 0 \\(-0\\.25 vs\\. 0\\)");
  EXPECT_DEATH(kessra_rng_bernoulli<double>(4, 1.5, i.data()),
               "Check failed: p <= 1 \\(1\\.5 vs\\. 1\\)");
  EXPECT_DEATH(kessra_rng_bernoulli<float>(4, nan, i.data()),
               "Check failed: p >= 0");
}

// Bounds whose draw interval [a, nextafter(b)) has an infinite or NaN width,
// or is empty, would reject every draw forever; they stop instead.
TEST(MathFunctionsDeathTest, UniformRefusesBoundsNoDrawCanSatisfy) {
  std::vector<float> f(4);
  std::vector<double> d(4);
  const float fmax = std::numeric_limits<float>::max();
  const double dmax = std::numeric_limits<double>::max();
  const float finf = std::numeric_limits<float>::infinity();
  const double dinf = std::numeric_limits<double>::infinity();
  const char* kInfinite =
      "Check failed: std::isfinite\\(width\\) Uniform bounds must span a "
      "finite range";
  // The width from -fmax to fmax is twice the largest float and overflows to infinity, although
  // both bounds are finite.
  EXPECT_DEATH(kessra_rng_uniform<float>(4, -fmax, fmax, f.data()), kInfinite);
  EXPECT_DEATH(kessra_rng_uniform<double>(4, -dmax, dmax, d.data()), kInfinite);
  EXPECT_DEATH(kessra_rng_uniform<float>(4, -finf, 0.f, f.data()), kInfinite);
  // Equal bounds do not help here: the step from infinity goes down to dmax, and dmax minus
  // infinity is minus infinity.
  EXPECT_DEATH(kessra_rng_uniform<double>(4, dinf, dinf, d.data()), kInfinite);
  EXPECT_DEATH(kessra_rng_uniform<double>(4, -dinf, dinf, d.data()), kInfinite);
  // upper equals fmax, so the width is 0 and passes the finite check. The interval [fmax, fmax) is
  // empty, which needs the second check.
  EXPECT_DEATH(kessra_rng_uniform<float>(4, fmax, fmax, f.data()),
               "Check failed: a < upper .* Uniform bounds leave no value to "
               "draw");
  // The refusal comes before any draw, even for an empty fill.
  EXPECT_DEATH(kessra_rng_uniform<double>(0, -dinf, 0.0, d.data()), kInfinite);
}

// ---- Box overlap ---------------------------------------------------------

TYPED_TEST(MathFunctionsTest, BoxIOUModes) {
  typedef TypeParam T;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const struct {
    const char* name;
    T box1[4], box2[4];
    const char* mode;
    T expected;
  } cases[] = {
      {"identical iou", {1, 2, 4, 3}, {1, 2, 4, 3}, "IOU", T(1)},
      {"identical iomu", {1, 2, 4, 3}, {1, 2, 4, 3}, "IOMU", T(1)},
      {"identical iofu", {1, 2, 4, 3}, {1, 2, 4, 3}, "IOFU", T(1)},
      {"touching", {0, 0, 2, 2}, {2, 0, 2, 2}, "IOU", T(0)},
      {"touching below", {0, 0, 2, 2}, {0, 2, 2, 2}, "IOMU", T(0)},
      {"disjoint", {0, 0, 1, 1}, {5, 5, 1, 1}, "IOFU", T(0)},
      // Half overlap: intersection 4, areas 8 and 8, union 12.
      {"half iou", {0, 0, 4, 2}, {2, 0, 4, 2}, "IOU", T(4) / T(12)},
      {"half iomu", {0, 0, 4, 2}, {2, 0, 4, 2}, "IOMU", T(0.5)},
      // Box 2 (area 4) inside box 1 (area 16).
      {"inner iou", {0, 0, 4, 4}, {1, 1, 2, 2}, "IOU", T(0.25)},
      {"inner iofu", {0, 0, 4, 4}, {1, 1, 2, 2}, "IOFU", T(0.25)},
      {"inner iomu", {0, 0, 4, 4}, {1, 1, 2, 2}, "IOMU", T(1)},
      // Box 1 inside box 2.
      {"outer iofu", {1, 1, 2, 2}, {0, 0, 4, 4}, "IOFU", T(1)},
      {"outer iou", {1, 1, 2, 2}, {0, 0, 4, 4}, "IOU", T(0.25)},
      // Unequal areas: intersection 2 (x 3..4, y 0..2), areas 8 and 6.
      {"unequal iomu", {0, 0, 4, 2}, {3, 0, 2, 3}, "IOMU", T(2) / T(6)},
      {"unequal iofu", {0, 0, 4, 2}, {3, 0, 2, 3}, "IOFU", T(2) / T(8)},
      {"unequal iou", {0, 0, 4, 2}, {3, 0, 2, 3}, "IOU", T(2) / T(12)},
      // Every other mode string is intersection over union.
      {"lower case", {0, 0, 4, 2}, {3, 0, 2, 3}, "iou", T(2) / T(12)},
      {"empty", {0, 0, 4, 2}, {3, 0, 2, 3}, "", T(2) / T(12)},
      {"trailing blank", {0, 0, 4, 2}, {3, 0, 2, 3}, "IOMU ", T(2) / T(12)},
      // Zero denominators are not guarded.
      {"zero areas iou", {1, 1, 0, 0}, {1, 1, 0, 0}, "IOU", nan},
      {"zero area iomu", {0, 0, 4, 4}, {1, 1, 0, 2}, "IOMU", nan},
      {"zero first iofu", {1, 1, 0, 2}, {0, 0, 4, 4}, "IOFU", nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const T result =
        BoxIOU<T>(c.box1[0], c.box1[1], c.box1[2], c.box1[3], c.box2[0],
                  c.box2[1], c.box2[2], c.box2[3], std::string(c.mode));
    // NaN is not equal to itself, so the zero-denominator cases need their own test; the others
    // are compared exactly.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result)) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
}

}  // namespace
}  // namespace kessra
