// The numerical toolkit: BLAS and element-wise routines, reductions and
// random fills, for host arrays (cpu) and device arrays (gpu), and the box
// overlap measure.
//
// Counts are 32-bit signed ints, matrices are dense and row-major, scalars
// come before the arrays they apply to, and the output array comes last.
#ifndef KESSRA_UTIL_MATH_FUNCTIONS_HPP_
#define KESSRA_UTIL_MATH_FUNCTIONS_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kessra/common.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/mkl_alternate.hpp"

namespace kessra {

// ---- Host routines --------------------------------------------------------

// C = alpha * op(A) * op(B) + beta * C, with C M x N, op(A) M x K, op(B) K x N.
template <typename Dtype>
void kessra_cpu_gemm(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB,
                     const int M, const int N, const int K, const Dtype alpha,
                     const Dtype* A, const Dtype* B, const Dtype beta,
                     Dtype* C);

// y = alpha * op(A) * x + beta * y, with A M x N.
template <typename Dtype>
void kessra_cpu_gemv(const CBLAS_TRANSPOSE TransA, const int M, const int N,
                     const Dtype alpha, const Dtype* A, const Dtype* x,
                     const Dtype beta, Dtype* y);

template <typename Dtype>
void kessra_axpy(const int N, const Dtype alpha, const Dtype* X, Dtype* Y);

template <typename Dtype>
void kessra_cpu_axpby(const int N, const Dtype alpha, const Dtype* X,
                      const Dtype beta, Dtype* Y);

// Copies between any two of host and device memory in GPU mode; nothing when
// X and Y are the same address.
template <typename Dtype>
void kessra_copy(const int N, const Dtype* X, Dtype* Y);

template <typename Dtype>
void kessra_set(const int N, const Dtype alpha, Dtype* Y);

template <typename Dtype>
void kessra_add_scalar(const int N, const Dtype alpha, Dtype* X);

template <typename Dtype>
void kessra_scal(const int N, const Dtype alpha, Dtype* X);

template <typename Dtype>
void kessra_sqr(const int N, const Dtype* a, Dtype* y);

template <typename Dtype>
void kessra_add(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_sub(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_mul(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_div(const int N, const Dtype* a, const Dtype* b, Dtype* y);

// The double variant applies the exponent rounded to float.
template <typename Dtype>
void kessra_powx(const int n, const Dtype* a, const Dtype b, Dtype* y);

// One 32-bit draw of the calling thread's host engine.
unsigned int kessra_rng_rand();

// The next representable value above b towards the largest finite value.
template <typename Dtype>
Dtype kessra_nextafter(const Dtype b);

// r[i] uniform on [a, b].
template <typename Dtype>
void kessra_rng_uniform(const int n, const Dtype a, const Dtype b, Dtype* r);

// r[i] normal with mean mu and standard deviation sigma.
template <typename Dtype>
void kessra_rng_gaussian(const int n, const Dtype mu, const Dtype sigma,
                         Dtype* r);

// r[i] = 1 with probability p, else 0.
template <typename Dtype>
void kessra_rng_bernoulli(const int n, const Dtype p, int* r);

template <typename Dtype>
void kessra_rng_bernoulli(const int n, const Dtype p, unsigned int* r);

template <typename Dtype>
void kessra_exp(const int n, const Dtype* a, Dtype* y);

template <typename Dtype>
void kessra_log(const int n, const Dtype* a, Dtype* y);

template <typename Dtype>
void kessra_abs(const int n, const Dtype* a, Dtype* y);

template <typename Dtype>
Dtype kessra_cpu_dot(const int n, const Dtype* x, const Dtype* y);

template <typename Dtype>
Dtype kessra_cpu_strided_dot(const int n, const Dtype* x, const int incx,
                             const Dtype* y, const int incy);

template <typename Dtype>
int kessra_cpu_hamming_distance(const int n, const Dtype* x, const Dtype* y);

template <typename Dtype>
Dtype kessra_cpu_asum(const int n, const Dtype* x);

// y[i] = 1, 0 or -1 by the sign of x[i]; 0 for both zeros and for NaN.
template <typename Dtype>
inline void kessra_cpu_sign(const int n, const Dtype* x, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(x);
  CHECK(y);
  for (int i = 0; i < n; ++i) {
    y[i] = static_cast<Dtype>((Dtype(0) < x[i]) - (x[i] < Dtype(0)));
  }
}

// y = alpha * x.
template <typename Dtype>
void kessra_cpu_scale(const int n, const Dtype alpha, const Dtype* x, Dtype* y);

// Overlap of the boxes (x1, y1, w1, h1) and (x2, y2, w2, h2), each covering
// [x, x + w) x [y, y + h): the intersection divided by the smaller area under
// "IOMU", by the first box's area under "IOFU", and by the area of the union
// under any other mode. A zero denominator gives the IEEE result.
template <typename Dtype>
Dtype BoxIOU(const Dtype x1, const Dtype y1, const Dtype w1, const Dtype h1,
             const Dtype x2, const Dtype y2, const Dtype w2, const Dtype h2,
             const std::string mode);

// ---- Device routines ------------------------------------------------------
// They run on the calling thread's current device with its cuBLAS handle and
// cuRAND generator, on the default stream, and check no argument.

template <typename Dtype>
void kessra_gpu_gemm(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB,
                     const int M, const int N, const int K, const Dtype alpha,
                     const Dtype* A, const Dtype* B, const Dtype beta,
                     Dtype* C);

template <typename Dtype>
void kessra_gpu_gemv(const CBLAS_TRANSPOSE TransA, const int M, const int N,
                     const Dtype alpha, const Dtype* A, const Dtype* x,
                     const Dtype beta, Dtype* y);

template <typename Dtype>
void kessra_gpu_axpy(const int N, const Dtype alpha, const Dtype* X, Dtype* Y);

template <typename Dtype>
void kessra_gpu_axpby(const int N, const Dtype alpha, const Dtype* X,
                      const Dtype beta, Dtype* Y);

// Copies N bytes between any two of host and device memory; nothing when X
// and Y are the same address.
void kessra_gpu_memcpy(const size_t N, const void* X, void* Y);

template <typename Dtype>
void kessra_gpu_set(const int N, const Dtype alpha, Dtype* Y);

// Sets N bytes of X to the byte value alpha.
inline void kessra_gpu_memset(const size_t N, const int alpha, void* X) {
  CUDA_CHECK(cudaMemset(X, alpha, N));
}

template <typename Dtype>
void kessra_gpu_add_scalar(const int N, const Dtype alpha, Dtype* X);

template <typename Dtype>
void kessra_gpu_scal(const int N, const Dtype alpha, Dtype* X);

template <typename Dtype>
void kessra_gpu_add(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_gpu_sub(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_gpu_mul(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_gpu_div(const int N, const Dtype* a, const Dtype* b, Dtype* y);

template <typename Dtype>
void kessra_gpu_abs(const int n, const Dtype* a, Dtype* y);

template <typename Dtype>
void kessra_gpu_exp(const int n, const Dtype* a, Dtype* y);

template <typename Dtype>
void kessra_gpu_log(const int n, const Dtype* a, Dtype* y);

template <typename Dtype>
void kessra_gpu_powx(const int n, const Dtype* a, const Dtype b, Dtype* y);

// r[i] = a raw 32-bit value of the thread's cuRAND generator.
void kessra_gpu_rng_uniform(const int n, unsigned int* r);

// r[i] uniform on (a, b], from cuRAND's uniform values on (0, 1].
template <typename Dtype>
void kessra_gpu_rng_uniform(const int n, const Dtype a, const Dtype b,
                            Dtype* r);

template <typename Dtype>
void kessra_gpu_rng_gaussian(const int n, const Dtype mu, const Dtype sigma,
                             Dtype* r);

// *out (host memory) = the dot product of x and y.
template <typename Dtype>
void kessra_gpu_dot(const int n, const Dtype* x, const Dtype* y, Dtype* out);

// Not available on the device: stops with "Not Implemented Yet".
template <typename Dtype>
uint32_t kessra_gpu_hamming_distance(const int n, const Dtype* x,
                                     const Dtype* y);

// *out (host memory) = the sum of the absolute values of x.
template <typename Dtype>
void kessra_gpu_asum(const int n, const Dtype* x, Dtype* out);

// y[i] = 1, 0 or -1 by the sign of x[i]; 0 for both zeros and for NaN.
template <typename Dtype>
void kessra_gpu_sign(const int n, const Dtype* x, Dtype* y);

// y[i] = 1 when the sign bit of x[i] is set (also for -0 and a negative NaN).
template <typename Dtype>
void kessra_gpu_sgnbit(const int n, const Dtype* x, Dtype* y);

template <typename Dtype>
void kessra_gpu_scale(const int n, const Dtype alpha, const Dtype* x, Dtype* y);

}  // namespace kessra

#endif  // KESSRA_UTIL_MATH_FUNCTIONS_HPP_
