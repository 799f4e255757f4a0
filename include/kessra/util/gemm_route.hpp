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

// The one reading of a transposition flag: CblasNoTrans stays, every other
// value (CblasConjTrans, or any value at all) becomes CblasTrans. The host
// products read their flags through it once on entry, so that the leading
// dimensions and blocks chosen above the libraries and every library below
// them take a flag alike (each library reads the values it does not know in
// its own way, or refuses them).
inline CBLAS_TRANSPOSE NormalizedTranspose(CBLAS_TRANSPOSE t) {
  return t == CblasNoTrans ? CblasNoTrans : CblasTrans;
}

// The route the rule takes for C (M x N) = alpha op(A) op(B) + beta C with
// inner size K, the flags read through NormalizedTranspose.
GemmRoute ChooseGemmRoute(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N,
                          int K, float alpha, float beta);

// Carries the product out on one thread through `route`; as the rule, it
// reads the flags through NormalizedTranspose.
void RoutedGemm(GemmRoute route, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M,
                int N, int K, float alpha, const float* A, int lda,
                const float* B, int ldb, float beta, float* C, int ldc);

// The libraries the products run on, with their versions and the
// instruction sets they picked on this processor, on one line.
std::string GemmLibraries();

}  // namespace kessra

#endif  // KESSRA_UTIL_GEMM_ROUTE_HPP_
