#include "kessra/util/gemm_route.hpp"

#include <libxsmm.h>
#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl_debug.h>

#include <cstdint>
#include <sstream>

#include "kessra/util/check.hpp"

// GNU OpenMP's thread count of the calling thread (oneDNN runs on it),
// declared here so that no compiler's own OpenMP header is needed.
extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int count);

namespace kessra {

namespace {

// The rule, measured with bench/gemm_route_bench.cpp (the routes alternated
// in every iteration, one calling thread, operands on cache lines; a 15-core
// AVX2 host under load, GFLOP/s OpenBLAS / libxsmm / oneDNN, "-" where
// libxsmm has no kernel and falls back to OpenBLAS):
//
//   product (row-major)  OpenBLAS libxsmm oneDNN
//   per image of the convolutions
//   NN  20 x 576 x  25      47      68      54   conv1 forward
//   NN  50 x  64 x 500      54      73      70   conv2 forward
//   TN 500 x  64 x  50      54      83      79   conv2 data gradient
//   NT  20 x  25 x 576      31       -      31   conv1 weight gradient
//   NT  50 x 500 x  64      52       -      58   conv2 weight gradient
//   inner products over a batch, small
//   NN  64 x 500 x  10      25      66      50
//   TN  10 x 500 x  64      31      58      53
//   NN 100 x 256 x  10      29      78      61
//   large
//   NT  64 x 500 x 800      73       -      79
//   NT 100 x 512 x 784      68       -      73
//   NT 100 x 256 x 512      65       -      72
//   NN  64 x 800 x 500      57      55      65
//   TN 500 x 800 x  64      78      72      82
//   NN 100 x 512 x 256      70      58      52
//   TN 256 x 512 x 100      70      55      46
//
// With four threads calling at once (as the workers of a pass do) libxsmm
// and oneDNN stay ahead of OpenBLAS on the small ones (oneDNN then ahead of
// libxsmm on the TN one, within the spread of those runs). libxsmm makes
// kernels for C = op(A) B with alpha 1 and beta 0 or 1 only (none for a
// transposed B in row-major) and is the fastest on small ones; oneDNN is
// the fastest on a small transposed B. The large products stay on OpenBLAS:
// per call oneDNN is ahead on a transposed B and on the convolution net's
// inner products, but whole perceptron runs on one thread were 0.88-0.96 of
// the landed speed with its large products on oneDNN, and the untransposed
// ones split between the two. Small is up to 2^21 multiply-adds: the
// reference networks' whole products are either below 1.7M or above 13M
// (the workers' blocks of a split product fall on either side by their own
// size).
constexpr double kSmallProduct = 2.0 * 1024 * 1024;  // M N K

// libxsmm's kernels exist for these scalars only.
bool KernelScalars(float alpha, float beta) {
  return alpha == 1.0f && (beta == 0.0f || beta == 1.0f);
}

// oneDNN runs on OpenMP: the calling thread's team stays one thread, since
// the products are split across the framework's workers above this. The
// workers set their count once when they start; any other thread has it
// set for the call and restored after, so that its own OpenMP code keeps
// its setting.
class SingleThreadedOpenMp {
 public:
  SingleThreadedOpenMp() : saved_(omp_get_max_threads()) {
    if (saved_ != 1) omp_set_num_threads(1);
  }
  ~SingleThreadedOpenMp() {
    if (saved_ != 1) omp_set_num_threads(saved_);
  }
  SingleThreadedOpenMp(const SingleThreadedOpenMp&) = delete;
  SingleThreadedOpenMp& operator=(const SingleThreadedOpenMp&) = delete;

 private:
  const int saved_;
};

void OpenBlasGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
                  float alpha, const float* A, int lda, const float* B, int ldb,
                  float beta, float* C, int ldc) {
  cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

// libxsmm is column-major: row-major C (M x N) is column-major C^T, and
// C^T = op(B)^T op(A)^T, so B goes first with the transposes swapped.
bool LibxsmmGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
                 float alpha, const float* A, int lda, const float* B, int ldb,
                 float beta, float* C, int ldc) {
  if (!KernelScalars(alpha, beta)) return false;
  const int flags = (tb == CblasTrans ? LIBXSMM_GEMM_FLAG_TRANS_A : 0) |
                    (ta == CblasTrans ? LIBXSMM_GEMM_FLAG_TRANS_B : 0) |
                    (beta == 0.0f ? LIBXSMM_GEMM_FLAG_BETA_0 : 0);
  const libxsmm_blasint m = N, n = M, k = K;
  const libxsmm_blasint first_ld = ldb, second_ld = lda, c_ld = ldc;
  // Without prefetches the kernel takes the three operands alone, as it is
  // called (the default strategy would expect three more pointers).
  const int prefetch = LIBXSMM_PREFETCH_NONE;
  const libxsmm_smmfunction kernel = libxsmm_smmdispatch(
      m, n, k, &first_ld, &second_ld, &c_ld, &alpha, &beta, &flags, &prefetch);
  if (kernel == nullptr) return false;
  kernel(B, A, C);
  return true;
}

void OneDnnGemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
                float alpha, const float* A, int lda, const float* B, int ldb,
                float beta, float* C, int ldc) {
  SingleThreadedOpenMp single_threaded;
  const dnnl_status_t status =
      dnnl_sgemm(ta == CblasTrans ? 'T' : 'N', tb == CblasTrans ? 'T' : 'N', M,
                 N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  CHECK(status == dnnl_success)
      << "oneDNN's product of " << M << " x " << N << " x " << K
      << " failed: " << dnnl_status2str(status);
}

}  // namespace

GemmRoute ChooseGemmRoute(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N,
                          int K, float alpha, float beta) {
  static_cast<void>(ta);
  if (M <= 0 || N <= 0 || K <= 0) return GemmRoute::kOpenBlas;
  const double work = static_cast<double>(M) * N * K;
  if (work > kSmallProduct) return GemmRoute::kOpenBlas;
  if (NormalizedTranspose(tb) == CblasTrans) return GemmRoute::kOneDnn;
  return KernelScalars(alpha, beta) ? GemmRoute::kLibxsmm : GemmRoute::kOneDnn;
}

void RoutedGemm(GemmRoute route, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M,
                int N, int K, float alpha, const float* A, int lda,
                const float* B, int ldb, float beta, float* C, int ldc) {
  // libxsmm and oneDNN are told of a transposition by a comparison with
  // CblasTrans, OpenBLAS takes the flag as it is: each gets one of the two.
  ta = NormalizedTranspose(ta);
  tb = NormalizedTranspose(tb);
  switch (route) {
    case GemmRoute::kLibxsmm:
      if (LibxsmmGemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc))
        return;
      break;
    case GemmRoute::kOneDnn:
      OneDnnGemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
      return;
    case GemmRoute::kOpenBlas: break;
  }
  OpenBlasGemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

std::string GemmLibraries() {
  const dnnl_version_t* dnnl = dnnl_version();
  std::ostringstream out;
  out << "openblas " << openblas_get_config() << " (core "
      << openblas_get_corename() << "), libxsmm " << LIBXSMM_VERSION
      << " (target " << libxsmm_get_target_arch() << "), onednn " << dnnl->major
      << '.' << dnnl->minor << '.' << dnnl->patch << " (isa "
      << dnnl_cpu_isa2str(dnnl_get_effective_cpu_isa()) << ')';
  return out.str();
}

}  // namespace kessra
