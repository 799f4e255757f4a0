// The libraries that carry out single-precision matrix products on the
// host, and the rule that picks one for each product by its shape and
// transposes (kessra_cpu_gemm<float> follows it; double precision and the
// other BLAS routines stay on OpenBLAS).
//
// Matrices are row-major with leading dimensions, as in kessra_cpu_gemm.
#ifndef KESSRA_UTIL_GEMM_ROUTE_HPP_
#define KESSRA_UTIL_GEMM_ROUTE_HPP_

#include <string>

#include "kessra/util/mkl_alternate.hpp"

namespace kessra {

enum class GemmRoute {
  kOpenBlas,  // cblas_sgemm
  kLibxsmm,   // a kernel made for the exact shape (falls back to OpenBLAS)
  kOneDnn,    // dnnl_sgemm, single-threaded on the calling thread
};

// The route the rule takes for C (M x N) = alpha op(A) op(B) + beta C with
// inner size K.
GemmRoute ChooseGemmRoute(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N,
                          int K, float alpha, float beta);

// Carries the product out on one thread through `route`.
void RoutedGemm(GemmRoute route, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M,
                int N, int K, float alpha, const float* A, int lda,
                const float* B, int ldb, float beta, float* C, int ldc);

// The libraries the products run on, with their versions and the
// instruction sets they picked on this processor, on one line.
std::string GemmLibraries();

}  // namespace kessra

#endif  // KESSRA_UTIL_GEMM_ROUTE_HPP_
