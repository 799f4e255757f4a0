#include "kessra/util/math_functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/gemm_route.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

namespace {

// Every BLAS call runs single-threaded inside BLAS; large ones are split
// here across the project's workers instead (WorkersByWork). BLAS threads
// that spin after a call of their own would otherwise take the cores from
// the workers of the next pass. A split depends only on the shape and the
// worker count, so a result depends only on the inputs and that count.

// The work of one worker below which another one costs more in waking and
// joining than it saves: a few tens of microseconds of a core's multiply-adds
// for matrix products, and a few hundred kilobytes for the passes that are
// bound by memory.
constexpr double kGemmWorkPerWorker = 1.0 * 1024 * 1024;
constexpr double kStreamWorkPerWorker = 128.0 * 1024;
// The fewest rows or columns of a product a worker gets: thinner blocks run
// the BLAS kernels below their speed.
constexpr int kMinProductBlock = 16;
// Column blocks of a product start on this many elements, so that no two
// workers share a cache line of C.
constexpr int kVectorChunk = 16;

// Runs block(begin, count) over the runs SplitElementwise cuts [0, n) into,
// with BLAS single-threaded in each.
template <typename Block>
void SplitVector(int n, const Block& block) {
  ScopedSingleThreadedBlas single_threaded_blas;
  SplitElementwise(n, [&](int begin, int end) { block(begin, end - begin); });
}

// Single precision goes to the library the rule of gemm_route picks for the
// block's shape.
void BlasGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
              float alpha, const float* A, int lda, const float* B, int ldb,
              float beta, float* C, int ldc) {
  RoutedGemm(ChooseGemmRoute(ta, tb, M, N, K, alpha, beta), ta, tb, M, N, K,
             alpha, A, lda, B, ldb, beta, C, ldc);
}

void BlasGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
              double alpha, const double* A, int lda, const double* B, int ldb,
              double beta, double* C, int ldc) {
  cblas_dgemm(CblasRowMajor, ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

void BlasGemv(CBLAS_TRANSPOSE ta, int M, int N, float alpha, const float* A,
              int lda, const float* x, float beta, float* y) {
  cblas_sgemv(CblasRowMajor, ta, M, N, alpha, A, lda, x, 1, beta, y, 1);
}

void BlasGemv(CBLAS_TRANSPOSE ta, int M, int N, double alpha, const double* A,
              int lda, const double* x, double beta, double* y) {
  cblas_dgemv(CblasRowMajor, ta, M, N, alpha, A, lda, x, 1, beta, y, 1);
}

// The grid of blocks a product of C (M x N, inner size K) is split into
// for up to `workers` workers: rows x columns blocks with at least
// kMinProductBlock rows and columns each (unless C itself is thinner). Each
// block is one product over its rows of op(A) and columns of op(B), whose
// packing costs about kPackCost multiply-adds per element of each: the grid
// whose largest block costs least wins, so that a wide C with few rows is
// split by columns, a square one both ways.
struct ProductGrid {
  int rows = 1, columns = 1;
};

constexpr double kPackCost = 16;

ProductGrid GridFor(int M, int N, int K, int workers) {
  ProductGrid best;
  if (workers <= 1) return best;
  const int max_rows = std::max(1, M / kMinProductBlock);
  const int max_columns = std::max(1, N / kMinProductBlock);
  double best_cost = -1;
  for (int rows = 1; rows <= std::min(workers, max_rows); ++rows) {
    const int columns = std::min(workers / rows, max_columns);
    // Column blocks are whole cache lines (see Gemm).
    const int units = (N + kVectorChunk - 1) / kVectorChunk;
    const double block_m = (M + rows - 1) / rows;
    const double block_n =
        std::min(N, (units + columns - 1) / columns * kVectorChunk);
    const double cost =
        (block_m * block_n + kPackCost * (block_m + block_n)) * K;
    if (best_cost < 0 || cost < best_cost) {
      best_cost = cost;
      best.rows = rows;
      best.columns = columns;
    }
  }
  return best;
}

// C = alpha op(A) op(B) + beta C, row-major with leading dimensions, split
// into the blocks of GridFor across the workers.
template <typename Dtype>
void Gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
          Dtype alpha, const Dtype* A, int lda, const Dtype* B, int ldb,
          Dtype beta, Dtype* C, int ldc) {
  ScopedSingleThreadedBlas single_threaded_blas;
  const int max_blocks =
      std::max(1, M / kMinProductBlock) * std::max(1, N / kMinProductBlock);
  const int workers = WorkersByWork(static_cast<double>(M) * N * K,
                                    kGemmWorkPerWorker, max_blocks);
  const ProductGrid grid = GridFor(M, N, K, workers);
  const int blocks = grid.rows * grid.columns;
  if (blocks <= 1) {
    BlasGemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  RunOnCpuWorkers(blocks, [&](int w) {
    const int r = w / grid.columns, c = w % grid.columns;
    const int row = WorkerFirstItem(r, M, grid.rows);
    const int rows = WorkerFirstItem(r + 1, M, grid.rows) - row;
    // Column blocks start on whole cache lines of C, so that no two
    // workers write one line.
    const int units = (N + kVectorChunk - 1) / kVectorChunk;
    const int column =
        std::min(N, WorkerFirstItem(c, units, grid.columns) * kVectorChunk);
    const int columns =
        std::min(N,
                 WorkerFirstItem(c + 1, units, grid.columns) * kVectorChunk) -
        column;
    if (rows <= 0 || columns <= 0) return;
    // Row i of op(A) is row i of A, or column i of A when transposed;
    // column j of op(B) is column j of B, or row j of B when transposed.
    const std::size_t i = static_cast<std::size_t>(row);
    const std::size_t j = static_cast<std::size_t>(column);
    const Dtype* a = A + (ta == CblasNoTrans ? i * lda : i);
    const Dtype* b = B + (tb == CblasNoTrans ? j : j * ldb);
    BlasGemm(ta, tb, rows, columns, K, alpha, a, lda, b, ldb, beta,
             C + i * ldc + j, ldc);
  });
}

// The entry of both precisions: the flags are read once, here, and reach
// the blocks and every library as CblasNoTrans or CblasTrans.
template <typename Dtype>
void Gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
          Dtype alpha, const Dtype* A, const Dtype* B, Dtype beta, Dtype* C) {
  ta = NormalizedTranspose(ta);
  tb = NormalizedTranspose(tb);
  Gemm(ta, tb, M, N, K, alpha, A, (ta == CblasNoTrans) ? K : M, B,
       (tb == CblasNoTrans) ? N : K, beta, C, N);
}

// y = alpha op(A) x + beta y, split into runs of y: rows of A, or columns
// of A when transposed. The flag is read once, as the products read theirs.
template <typename Dtype>
void Gemv(CBLAS_TRANSPOSE ta, int M, int N, Dtype alpha, const Dtype* A,
          const Dtype* x, Dtype beta, Dtype* y) {
  ta = NormalizedTranspose(ta);
  ScopedSingleThreadedBlas single_threaded_blas;
  const int extent = (ta == CblasNoTrans) ? M : N;
  const int workers =
      WorkersByWork(static_cast<double>(M) * N, kStreamWorkPerWorker,
                    extent / kMinProductBlock);
  SplitAcrossWorkers(workers, extent, [&](int begin, int end) {
    const std::size_t first = static_cast<std::size_t>(begin);
    if (ta == CblasNoTrans) {
      BlasGemv(ta, end - begin, N, alpha, A + first * N, N, x, beta, y + first);
    } else {
      BlasGemv(ta, M, end - begin, alpha, A + first, N, x, beta, y + first);
    }
  });
}

}  // namespace

// ---- BLAS wrappers --------------------------------------------------------

template <>
void kessra_cpu_gemm<float>(const CBLAS_TRANSPOSE TransA,
                            const CBLAS_TRANSPOSE TransB, const int M,
                            const int N, const int K, const float alpha,
                            const float* A, const float* B, const float beta,
                            float* C) {
  Gemm(TransA, TransB, M, N, K, alpha, A, B, beta, C);
}

template <>
void kessra_cpu_gemm<double>(const CBLAS_TRANSPOSE TransA,
                             const CBLAS_TRANSPOSE TransB, const int M,
                             const int N, const int K, const double alpha,
                             const double* A, const double* B,
                             const double beta, double* C) {
  Gemm(TransA, TransB, M, N, K, alpha, A, B, beta, C);
}

template <>
void kessra_cpu_gemv<float>(const CBLAS_TRANSPOSE TransA, const int M,
                            const int N, const float alpha, const float* A,
                            const float* x, const float beta, float* y) {
  Gemv(TransA, M, N, alpha, A, x, beta, y);
}

template <>
void kessra_cpu_gemv<double>(const CBLAS_TRANSPOSE TransA, const int M,
                             const int N, const double alpha, const double* A,
                             const double* x, const double beta, double* y) {
  Gemv(TransA, M, N, alpha, A, x, beta, y);
}

template <>
void kessra_axpy<float>(const int N, const float alpha, const float* X,
                        float* Y) {
  SplitVector(N,
              [&](int i, int n) { cblas_saxpy(n, alpha, X + i, 1, Y + i, 1); });
}

template <>
void kessra_axpy<double>(const int N, const double alpha, const double* X,
                         double* Y) {
  SplitVector(N,
              [&](int i, int n) { cblas_daxpy(n, alpha, X + i, 1, Y + i, 1); });
}

template <>
void kessra_scal<float>(const int N, const float alpha, float* X) {
  SplitVector(N, [&](int i, int n) { cblas_sscal(n, alpha, X + i, 1); });
}

template <>
void kessra_scal<double>(const int N, const double alpha, double* X) {
  SplitVector(N, [&](int i, int n) { cblas_dscal(n, alpha, X + i, 1); });
}

// y is scaled before x is read, so x == y gives (1 + alpha) * beta * y.
template <>
void kessra_cpu_axpby<float>(const int N, const float alpha, const float* X,
                             const float beta, float* Y) {
  SplitVector(N, [&](int i, int n) {
    cblas_sscal(n, beta, Y + i, 1);
    cblas_saxpy(n, alpha, X + i, 1, Y + i, 1);
  });
}

template <>
void kessra_cpu_axpby<double>(const int N, const double alpha, const double* X,
                              const double beta, double* Y) {
  SplitVector(N, [&](int i, int n) {
    cblas_dscal(n, beta, Y + i, 1);
    cblas_daxpy(n, alpha, X + i, 1, Y + i, 1);
  });
}

template <>
void kessra_cpu_scale<float>(const int n, const float alpha, const float* x,
                             float* y) {
  SplitVector(n, [&](int i, int m) {
    cblas_scopy(m, x + i, 1, y + i, 1);
    cblas_sscal(m, alpha, y + i, 1);
  });
}

template <>
void kessra_cpu_scale<double>(const int n, const double alpha, const double* x,
                              double* y) {
  SplitVector(n, [&](int i, int m) {
    cblas_dcopy(m, x + i, 1, y + i, 1);
    cblas_dscal(m, alpha, y + i, 1);
  });
}

template <>
float kessra_cpu_strided_dot<float>(const int n, const float* x, const int incx,
                                    const float* y, const int incy) {
  ScopedSingleThreadedBlas single_threaded_blas;
  return cblas_sdot(n, x, incx, y, incy);
}

template <>
double kessra_cpu_strided_dot<double>(const int n, const double* x,
                                      const int incx, const double* y,
                                      const int incy) {
  ScopedSingleThreadedBlas single_threaded_blas;
  return cblas_ddot(n, x, incx, y, incy);
}

template <typename Dtype>
Dtype kessra_cpu_dot(const int n, const Dtype* x, const Dtype* y) {
  return kessra_cpu_strided_dot(n, x, 1, y, 1);
}

template float kessra_cpu_dot<float>(const int n, const float* x,
                                     const float* y);
template double kessra_cpu_dot<double>(const int n, const double* x,
                                       const double* y);

template <>
float kessra_cpu_asum<float>(const int n, const float* x) {
  ScopedSingleThreadedBlas single_threaded_blas;
  return cblas_sasum(n, x, 1);
}

template <>
double kessra_cpu_asum<double>(const int n, const double* x) {
  ScopedSingleThreadedBlas single_threaded_blas;
  return cblas_dasum(n, x, 1);
}

// ---- Fills and copies -----------------------------------------------------

// Zero (either sign) is one memset, so -0.0 leaves +0.0. A count below one
// is no work for either form: a negative one would size the memset past any
// buffer.
template <typename Dtype>
void kessra_set(const int N, const Dtype alpha, Dtype* Y) {
  if (N <= 0) return;
  if (alpha == 0) {
    memset(Y, 0, sizeof(Dtype) * N);
    return;
  }
  for (int i = 0; i < N; ++i) {
    Y[i] = alpha;
  }
}

template void kessra_set<int>(const int N, const int alpha, int* Y);
template void kessra_set<float>(const int N, const float alpha, float* Y);
template void kessra_set<double>(const int N, const double alpha, double* Y);

template <typename Dtype>
void kessra_copy(const int N, const Dtype* X, Dtype* Y) {
  // A negative count would size the copy past any buffer.
  if (X == Y || N <= 0) return;
  if (Kessra::mode() == Kessra::GPU) {
    // Either side may be host or device memory.
    CUDA_CHECK(cudaMemcpy(Y, X, sizeof(Dtype) * N, cudaMemcpyDefault));
  } else {
    memcpy(Y, X, sizeof(Dtype) * N);
  }
}

template void kessra_copy<int>(const int N, const int* X, int* Y);
template void kessra_copy<unsigned int>(const int N, const unsigned int* X,
                                        unsigned int* Y);
template void kessra_copy<float>(const int N, const float* X, float* Y);
template void kessra_copy<double>(const int N, const double* X, double* Y);

template <typename Dtype>
void kessra_add_scalar(const int N, const Dtype alpha, Dtype* Y) {
  for (int i = 0; i < N; ++i) {
    Y[i] += alpha;
  }
}

template void kessra_add_scalar(const int N, const float alpha, float* Y);
template void kessra_add_scalar(const int N, const double alpha, double* Y);

// ---- Element-wise routines ------------------------------------------------

template <typename Dtype>
void kessra_add(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  vAdd(n, a, b, y);
}

template <typename Dtype>
void kessra_sub(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  vSub(n, a, b, y);
}

template <typename Dtype>
void kessra_mul(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  vMul(n, a, b, y);
}

template <typename Dtype>
void kessra_div(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  vDiv(n, a, b, y);
}

template <>
void kessra_powx<float>(const int n, const float* a, const float b, float* y) {
  vPowx(n, a, b, y);
}

// The double exponent is applied as its nearest float value.
template <>
void kessra_powx<double>(const int n, const double* a, const double b,
                         double* y) {
  vPowx(n, a, static_cast<double>(static_cast<float>(b)), y);
}

template <typename Dtype>
void kessra_sqr(const int n, const Dtype* a, Dtype* y) {
  vSqr(n, a, y);
}

template <typename Dtype>
void kessra_exp(const int n, const Dtype* a, Dtype* y) {
  vExp(n, a, y);
}

template <typename Dtype>
void kessra_log(const int n, const Dtype* a, Dtype* y) {
  vLn(n, a, y);
}

template <typename Dtype>
void kessra_abs(const int n, const Dtype* a, Dtype* y) {
  vAbs(n, a, y);
}

#define KESSRA_INSTANTIATE_BINARY(name)                                     \
  template void name<float>(const int n, const float* a, const float* b,    \
                            float* y);                                      \
  template void name<double>(const int n, const double* a, const double* b, \
                             double* y)

#define KESSRA_INSTANTIATE_UNARY(name)                              \
  template void name<float>(const int n, const float* a, float* y); \
  template void name<double>(const int n, const double* a, double* y)

KESSRA_INSTANTIATE_BINARY(kessra_add);
KESSRA_INSTANTIATE_BINARY(kessra_sub);
KESSRA_INSTANTIATE_BINARY(kessra_mul);
KESSRA_INSTANTIATE_BINARY(kessra_div);
KESSRA_INSTANTIATE_UNARY(kessra_sqr);
KESSRA_INSTANTIATE_UNARY(kessra_exp);
KESSRA_INSTANTIATE_UNARY(kessra_log);
KESSRA_INSTANTIATE_UNARY(kessra_abs);

#undef KESSRA_INSTANTIATE_BINARY
#undef KESSRA_INSTANTIATE_UNARY

// ---- Reductions -----------------------------------------------------------

// Floats are truncated to 64-bit integers of which the low 32 bits count;
// doubles are truncated to unsigned 64-bit integers.
template <>
int kessra_cpu_hamming_distance<float>(const int n, const float* x,
                                       const float* y) {
  int dist = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t ux = static_cast<uint32_t>(static_cast<int64_t>(x[i]));
    const uint32_t uy = static_cast<uint32_t>(static_cast<int64_t>(y[i]));
    dist += __builtin_popcount(ux ^ uy);
  }
  return dist;
}

template <>
int kessra_cpu_hamming_distance<double>(const int n, const double* x,
                                        const double* y) {
  int dist = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t ux = static_cast<uint64_t>(x[i]);
    const uint64_t uy = static_cast<uint64_t>(y[i]);
    dist += __builtin_popcountll(ux ^ uy);
  }
  return dist;
}

// ---- Random routines ------------------------------------------------------
// One draw is one 32-bit output of the thread's MT19937 engine; every value
// below is computed from draws by the element type's own arithmetic, so a
// seed fixes the results bit for bit.

unsigned int kessra_rng_rand() {
  return static_cast<unsigned int>((*kessra_rng())());
}

template <typename Dtype>
Dtype kessra_nextafter(const Dtype b) {
  return std::nextafter(b, std::numeric_limits<Dtype>::max());
}

template float kessra_nextafter(const float b);
template double kessra_nextafter(const double b);

namespace {

// 2^-32: turns a draw into a fraction of the engine's range.
template <typename Dtype>
Dtype draw_scale() {
  return static_cast<Dtype>(1.0 / 4294967296.0);
}

}  // namespace

template <typename Dtype>
void kessra_rng_uniform(const int n, const Dtype a, const Dtype b, Dtype* r) {
  CHECK_GE(n, 0);
  CHECK(r);
  CHECK_LE(a, b);
  const Dtype upper = kessra_nextafter<Dtype>(b);
  // Values are drawn from [a, upper) by rejection. An infinite (or NaN) width
  // makes every candidate infinite or NaN, and an empty interval (a = b = the
  // largest finite value, where upper is b itself) has no candidate at all:
  // either would reject forever.
  const Dtype width = upper - a;
  CHECK(std::isfinite(width)) << "Uniform bounds must span a finite range";
  CHECK_LT(a, upper) << "Uniform bounds leave no value to draw";
  rng_t* gen = kessra_rng();
  const Dtype scale = draw_scale<Dtype>();
  for (int i = 0; i < n; ++i) {
    Dtype v;
    do {
      const Dtype u = static_cast<Dtype>(static_cast<uint32_t>((*gen)()));
      v = ((u * scale) * width) + a;
    } while (!(v < upper));
    r[i] = v;
  }
}

template void kessra_rng_uniform<float>(const int n, const float a,
                                        const float b, float* r);
template void kessra_rng_uniform<double>(const int n, const double a,
                                         const double b, double* r);

// Box-Muller in pairs: the cosine member uses two draws, the sine member of
// the same pair none. The pair starts empty at every call, so an odd n drops
// the last sine member.
template <typename Dtype>
void kessra_rng_gaussian(const int n, const Dtype mu, const Dtype sigma,
                         Dtype* r) {
  CHECK_GE(n, 0);
  CHECK(r);
  CHECK_GT(sigma, 0);
  rng_t* gen = kessra_rng();
  const Dtype scale = draw_scale<Dtype>();
  const Dtype two_pi = static_cast<Dtype>(6.283185307179586);
  // A fraction in [0, 1): float draws near 2^32 round up to 1 and are drawn
  // again.
  auto unit = [gen, scale]() {
    Dtype u;
    do {
      u = static_cast<Dtype>(static_cast<uint32_t>((*gen)())) * scale;
    } while (!(u < Dtype(1)));
    return u;
  };
  bool pair_held = false;
  Dtype u1 = 0, rho = 0;
  for (int i = 0; i < n; ++i) {
    if (!pair_held) {
      u1 = unit();
      const Dtype u2 = unit();
      rho = std::sqrt(Dtype(-2) * std::log(Dtype(1) - u2));
      r[i] = ((std::cos(two_pi * u1) * rho) * sigma) + mu;
      pair_held = true;
    } else {
      r[i] = ((std::sin(two_pi * u1) * rho) * sigma) + mu;
      pair_held = false;
    }
  }
}

template void kessra_rng_gaussian<float>(const int n, const float mu,
                                         const float sigma, float* r);
template void kessra_rng_gaussian<double>(const int n, const double mu,
                                          const double sigma, double* r);

namespace {

// r[i] = 1 when a draw, in the probability's type, is at most p times the
// engine's largest output in that type; p = 0 draws nothing.
template <typename Dtype, typename Itype>
void rng_bernoulli(const int n, const Dtype p, Itype* r) {
  CHECK_GE(n, 0);
  CHECK(r);
  CHECK_GE(p, 0);
  CHECK_LE(p, 1);
  rng_t* gen = kessra_rng();
  const Dtype limit = p * static_cast<Dtype>(4294967295u);
  for (int i = 0; i < n; ++i) {
    if (p == 0) {
      r[i] = 0;
      continue;
    }
    const Dtype u = static_cast<Dtype>(static_cast<uint32_t>((*gen)()));
    r[i] = (u <= limit) ? 1 : 0;
  }
}

}  // namespace

template <typename Dtype>
void kessra_rng_bernoulli(const int n, const Dtype p, int* r) {
  rng_bernoulli(n, p, r);
}

template <typename Dtype>
void kessra_rng_bernoulli(const int n, const Dtype p, unsigned int* r) {
  rng_bernoulli(n, p, r);
}

template void kessra_rng_bernoulli<float>(const int n, const float p, int* r);
template void kessra_rng_bernoulli<double>(const int n, const double p, int* r);
template void kessra_rng_bernoulli<float>(const int n, const float p,
                                          unsigned int* r);
template void kessra_rng_bernoulli<double>(const int n, const double p,
                                           unsigned int* r);

// ---- Box overlap ----------------------------------------------------------

template <typename Dtype>
Dtype BoxIOU(const Dtype x1, const Dtype y1, const Dtype w1, const Dtype h1,
             const Dtype x2, const Dtype y2, const Dtype w2, const Dtype h2,
             const std::string mode) {
  const Dtype left = std::max(x1, x2);
  const Dtype right = std::min(x1 + w1, x2 + w2);
  const Dtype top = std::max(y1, y2);
  const Dtype bottom = std::min(y1 + h1, y2 + h2);
  // Boxes are half-open: boxes that only touch share nothing.
  const Dtype intersection = (left >= right || top >= bottom)
                                 ? Dtype(0)
                                 : (right - left) * (bottom - top);
  const Dtype area1 = w1 * h1;
  if (mode == "IOMU") {
    const Dtype area2 = w2 * h2;
    return intersection / std::min(area2, area1);
  }
  if (mode == "IOFU") {
    return intersection / area1;
  }
  const Dtype area2 = w2 * h2;
  return intersection / ((area1 + area2) - intersection);
}

template float BoxIOU(const float x1, const float y1, const float w1,
                      const float h1, const float x2, const float y2,
                      const float w2, const float h2, const std::string mode);
template double BoxIOU(const double x1, const double y1, const double w1,
                       const double h1, const double x2, const double y2,
                       const double w2, const double h2,
                       const std::string mode);

}  // namespace kessra
