#include <math.h>

#include <cstdint>

#include "kessra/common.hpp"
#include "kessra/util/math_functions.hpp"

// Every kernel here runs one grid-stride pass over its n work items in
// kessra_get_blocks(n) blocks of kCudaNumThreads threads on the default
// stream; the routines do not wait for it. A grid of zero blocks is a launch
// the runtime refuses, and the refusal would stay behind for the thread's next,
// unrelated launch check, so a routine given no work item launches nothing.

namespace kessra {

// ---- cuBLAS routines ------------------------------------------------------

// The row-major product C = op(A) op(B) is the column-major product
// C^T = op(B)^T op(A)^T, so B goes first.
template <>
void kessra_gpu_gemm<float>(const CBLAS_TRANSPOSE TransA,
                            const CBLAS_TRANSPOSE TransB, const int M,
                            const int N, const int K, const float alpha,
                            const float* A, const float* B, const float beta,
                            float* C) {
  const int lda = (TransA == CblasNoTrans) ? K : M;
  const int ldb = (TransB == CblasNoTrans) ? N : K;
  const cublasOperation_t cuTransA =
      (TransA == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  const cublasOperation_t cuTransB =
      (TransB == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  CUBLAS_CHECK(cublasSgemm(Kessra::cublas_handle(), cuTransB, cuTransA, N, M, K,
                           &alpha, B, ldb, A, lda, &beta, C, N));
}

template <>
void kessra_gpu_gemm<double>(const CBLAS_TRANSPOSE TransA,
                             const CBLAS_TRANSPOSE TransB, const int M,
                             const int N, const int K, const double alpha,
                             const double* A, const double* B,
                             const double beta, double* C) {
  const int lda = (TransA == CblasNoTrans) ? K : M;
  const int ldb = (TransB == CblasNoTrans) ? N : K;
  const cublasOperation_t cuTransA =
      (TransA == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  const cublasOperation_t cuTransB =
      (TransB == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  CUBLAS_CHECK(cublasDgemm(Kessra::cublas_handle(), cuTransB, cuTransA, N, M, K,
                           &alpha, B, ldb, A, lda, &beta, C, N));
}

// The row-major M x N matrix is a column-major N x M one, so the operation is
// flipped.
template <>
void kessra_gpu_gemv<float>(const CBLAS_TRANSPOSE TransA, const int M,
                            const int N, const float alpha, const float* A,
                            const float* x, const float beta, float* y) {
  const cublasOperation_t cuTransA =
      (TransA == CblasNoTrans) ? CUBLAS_OP_T : CUBLAS_OP_N;
  CUBLAS_CHECK(cublasSgemv(Kessra::cublas_handle(), cuTransA, N, M, &alpha, A,
                           N, x, 1, &beta, y, 1));
}

template <>
void kessra_gpu_gemv<double>(const CBLAS_TRANSPOSE TransA, const int M,
                             const int N, const double alpha, const double* A,
                             const double* x, const double beta, double* y) {
  const cublasOperation_t cuTransA =
      (TransA == CblasNoTrans) ? CUBLAS_OP_T : CUBLAS_OP_N;
  CUBLAS_CHECK(cublasDgemv(Kessra::cublas_handle(), cuTransA, N, M, &alpha, A,
                           N, x, 1, &beta, y, 1));
}

template <>
void kessra_gpu_axpy<float>(const int N, const float alpha, const float* X,
                            float* Y) {
  CUBLAS_CHECK(cublasSaxpy(Kessra::cublas_handle(), N, &alpha, X, 1, Y, 1));
}

template <>
void kessra_gpu_axpy<double>(const int N, const double alpha, const double* X,
                             double* Y) {
  CUBLAS_CHECK(cublasDaxpy(Kessra::cublas_handle(), N, &alpha, X, 1, Y, 1));
}

template <>
void kessra_gpu_scal<float>(const int N, const float alpha, float* X) {
  CUBLAS_CHECK(cublasSscal(Kessra::cublas_handle(), N, &alpha, X, 1));
}

template <>
void kessra_gpu_scal<double>(const int N, const double alpha, double* X) {
  CUBLAS_CHECK(cublasDscal(Kessra::cublas_handle(), N, &alpha, X, 1));
}

template <typename Dtype>
void kessra_gpu_axpby(const int N, const Dtype alpha, const Dtype* X,
                      const Dtype beta, Dtype* Y) {
  kessra_gpu_scal<Dtype>(N, beta, Y);
  kessra_gpu_axpy<Dtype>(N, alpha, X, Y);
}

template void kessra_gpu_axpby<float>(const int N, const float alpha,
                                      const float* X, const float beta,
                                      float* Y);
template void kessra_gpu_axpby<double>(const int N, const double alpha,
                                       const double* X, const double beta,
                                       double* Y);

template <>
void kessra_gpu_scale<float>(const int n, const float alpha, const float* x,
                             float* y) {
  CUBLAS_CHECK(cublasScopy(Kessra::cublas_handle(), n, x, 1, y, 1));
  CUBLAS_CHECK(cublasSscal(Kessra::cublas_handle(), n, &alpha, y, 1));
}

template <>
void kessra_gpu_scale<double>(const int n, const double alpha, const double* x,
                              double* y) {
  CUBLAS_CHECK(cublasDcopy(Kessra::cublas_handle(), n, x, 1, y, 1));
  CUBLAS_CHECK(cublasDscal(Kessra::cublas_handle(), n, &alpha, y, 1));
}

// The handle keeps cuBLAS's host pointer mode: the result lands in host memory
// before the call returns.
template <>
void kessra_gpu_dot<float>(const int n, const float* x, const float* y,
                           float* out) {
  CUBLAS_CHECK(cublasSdot(Kessra::cublas_handle(), n, x, 1, y, 1, out));
}

template <>
void kessra_gpu_dot<double>(const int n, const double* x, const double* y,
                            double* out) {
  CUBLAS_CHECK(cublasDdot(Kessra::cublas_handle(), n, x, 1, y, 1, out));
}

template <>
void kessra_gpu_asum<float>(const int n, const float* x, float* out) {
  CUBLAS_CHECK(cublasSasum(Kessra::cublas_handle(), n, x, 1, out));
}

template <>
void kessra_gpu_asum<double>(const int n, const double* x, double* out) {
  CUBLAS_CHECK(cublasDasum(Kessra::cublas_handle(), n, x, 1, out));
}

// ---- Memory ---------------------------------------------------------------

void kessra_gpu_memcpy(const size_t N, const void* X, void* Y) {
  if (X != Y) {
    CUDA_CHECK(cudaMemcpy(Y, X, N, cudaMemcpyDefault));
  }
}

template <typename Dtype>
__global__ void set_kernel(const int n, const Dtype alpha, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = alpha; }
}

// Zero (either sign) is one memset of all-zero bytes. A count below one is
// no work for either form: a negative one would size the memset past any
// buffer.
template <typename Dtype>
void kessra_gpu_set(const int N, const Dtype alpha, Dtype* Y) {
  if (N <= 0) return;
  if (alpha == 0) {
    CUDA_CHECK(cudaMemset(Y, 0, sizeof(Dtype) * N));
    return;
  }
  KESSRA_LAUNCH(set_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N,
                alpha, Y);
}

template void kessra_gpu_set<int>(const int N, const int alpha, int* Y);
template void kessra_gpu_set<float>(const int N, const float alpha, float* Y);
template void kessra_gpu_set<double>(const int N, const double alpha,
                                     double* Y);

// ---- Element-wise kernels -------------------------------------------------

template <typename Dtype>
__global__ void add_scalar_kernel(const int n, const Dtype alpha, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] += alpha; }
}

template <typename Dtype>
void kessra_gpu_add_scalar(const int N, const Dtype alpha, Dtype* Y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(add_scalar_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads,
                N, alpha, Y);
}

template void kessra_gpu_add_scalar<float>(const int N, const float alpha,
                                           float* Y);
template void kessra_gpu_add_scalar<double>(const int N, const double alpha,
                                            double* Y);

template <typename Dtype>
__global__ void add_kernel(const int n, const Dtype* a, const Dtype* b,
                           Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = a[index] + b[index]; }
}

template <typename Dtype>
__global__ void sub_kernel(const int n, const Dtype* a, const Dtype* b,
                           Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = a[index] - b[index]; }
}

template <typename Dtype>
__global__ void mul_kernel(const int n, const Dtype* a, const Dtype* b,
                           Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = a[index] * b[index]; }
}

// IEEE division: the sources are never built with fast approximate math.
template <typename Dtype>
__global__ void div_kernel(const int n, const Dtype* a, const Dtype* b,
                           Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = a[index] / b[index]; }
}

template <typename Dtype>
void kessra_gpu_add(const int N, const Dtype* a, const Dtype* b, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(add_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                b, y);
}

template <typename Dtype>
void kessra_gpu_sub(const int N, const Dtype* a, const Dtype* b, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(sub_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                b, y);
}

template <typename Dtype>
void kessra_gpu_mul(const int N, const Dtype* a, const Dtype* b, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(mul_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                b, y);
}

template <typename Dtype>
void kessra_gpu_div(const int N, const Dtype* a, const Dtype* b, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(div_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                b, y);
}

template <typename Dtype>
__global__ void abs_kernel(const int n, const Dtype* a, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = fabs(a[index]); }
}

template <typename Dtype>
__global__ void exp_kernel(const int n, const Dtype* a, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = exp(a[index]); }
}

template <typename Dtype>
__global__ void log_kernel(const int n, const Dtype* a, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = log(a[index]); }
}

template <typename Dtype>
__global__ void powx_kernel(const int n, const Dtype* a, const Dtype alpha,
                            Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) { y[index] = pow(a[index], alpha); }
}

template <typename Dtype>
void kessra_gpu_abs(const int N, const Dtype* a, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(abs_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                y);
}

template <typename Dtype>
void kessra_gpu_exp(const int N, const Dtype* a, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(exp_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                y);
}

template <typename Dtype>
void kessra_gpu_log(const int N, const Dtype* a, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(log_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                y);
}

// The exponent is used at the element type's full precision.
template <typename Dtype>
void kessra_gpu_powx(const int N, const Dtype* a, const Dtype alpha, Dtype* y) {
  if (N <= 0) return;
  KESSRA_LAUNCH(powx_kernel<Dtype>, kessra_get_blocks(N), kCudaNumThreads, N, a,
                alpha, y);
}

template <typename Dtype>
__global__ void sign_kernel(const int n, const Dtype* x, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) {
    y[index] = (Dtype(0) < x[index]) - (x[index] < Dtype(0));
  }
}

template <typename Dtype>
__global__ void sgnbit_kernel(const int n, const Dtype* x, Dtype* y) {
  CUDA_KERNEL_LOOP(index, n) {
    y[index] = signbit(x[index]) ? Dtype(1) : Dtype(0);
  }
}

template <typename Dtype>
void kessra_gpu_sign(const int n, const Dtype* x, Dtype* y) {
  if (n <= 0) return;
  KESSRA_LAUNCH(sign_kernel<Dtype>, kessra_get_blocks(n), kCudaNumThreads, n, x,
                y);
}

template <typename Dtype>
void kessra_gpu_sgnbit(const int n, const Dtype* x, Dtype* y) {
  if (n <= 0) return;
  KESSRA_LAUNCH(sgnbit_kernel<Dtype>, kessra_get_blocks(n), kCudaNumThreads, n,
                x, y);
}

#define KESSRA_INSTANTIATE_GPU_BINARY(name)                                 \
  template void name<float>(const int n, const float* a, const float* b,    \
                            float* y);                                      \
  template void name<double>(const int n, const double* a, const double* b, \
                             double* y)

#define KESSRA_INSTANTIATE_GPU_UNARY(name)                          \
  template void name<float>(const int n, const float* a, float* y); \
  template void name<double>(const int n, const double* a, double* y)

KESSRA_INSTANTIATE_GPU_BINARY(kessra_gpu_add);
KESSRA_INSTANTIATE_GPU_BINARY(kessra_gpu_sub);
KESSRA_INSTANTIATE_GPU_BINARY(kessra_gpu_mul);
KESSRA_INSTANTIATE_GPU_BINARY(kessra_gpu_div);
KESSRA_INSTANTIATE_GPU_UNARY(kessra_gpu_abs);
KESSRA_INSTANTIATE_GPU_UNARY(kessra_gpu_exp);
KESSRA_INSTANTIATE_GPU_UNARY(kessra_gpu_log);
KESSRA_INSTANTIATE_GPU_UNARY(kessra_gpu_sign);
KESSRA_INSTANTIATE_GPU_UNARY(kessra_gpu_sgnbit);

#undef KESSRA_INSTANTIATE_GPU_BINARY
#undef KESSRA_INSTANTIATE_GPU_UNARY

template void kessra_gpu_powx<float>(const int n, const float* a, const float b,
                                     float* y);
template void kessra_gpu_powx<double>(const int n, const double* a,
                                      const double b, double* y);

// ---- Hamming distance -----------------------------------------------------

// The number of one bits of v.
__device__ inline uint8_t bit_count(uint64_t v) {
  uint8_t count = 0;
  for (; v != 0; v &= v - 1) ++count;
  return count;
}

// Bit counts of the XOR of the elements truncated to unsigned integers, one
// byte per element. The device distance is not available, so nothing
// launches these.
__global__ void popc_kernel(const int n, const float* a, const float* b,
                            uint8_t* y) {
  CUDA_KERNEL_LOOP(index, n) {
    y[index] = bit_count(static_cast<uint32_t>(a[index]) ^
                         static_cast<uint32_t>(b[index]));
  }
}

__global__ void popcll_kernel(const int n, const double* a, const double* b,
                              uint8_t* y) {
  CUDA_KERNEL_LOOP(index, n) {
    y[index] = bit_count(static_cast<uint64_t>(a[index]) ^
                         static_cast<uint64_t>(b[index]));
  }
}

template <>
uint32_t kessra_gpu_hamming_distance<float>(const int n, const float* x,
                                            const float* y) {
  NOT_IMPLEMENTED;
  return 0;
}

template <>
uint32_t kessra_gpu_hamming_distance<double>(const int n, const double* x,
                                             const double* y) {
  NOT_IMPLEMENTED;
  return 0;
}

// ---- Random fills ---------------------------------------------------------

// cuRAND takes the count unsigned: a negative one would be a fill far past
// the buffer, so a count below one draws nothing.

void kessra_gpu_rng_uniform(const int n, unsigned int* r) {
  if (n <= 0) return;
  CURAND_CHECK(curandGenerate(Kessra::curand_generator(), r, n));
}

// cuRAND's values lie in (0, 1]; the scaling and the shift are skipped when
// they would change nothing.
template <>
void kessra_gpu_rng_uniform<float>(const int n, const float a, const float b,
                                   float* r) {
  if (n <= 0) return;
  CURAND_CHECK(curandGenerateUniform(Kessra::curand_generator(), r, n));
  const float range = b - a;
  if (range != static_cast<float>(1)) {
    kessra_gpu_scal(n, range, r);
  }
  if (a != static_cast<float>(0)) {
    kessra_gpu_add_scalar(n, a, r);
  }
}

template <>
void kessra_gpu_rng_uniform<double>(const int n, const double a, const double b,
                                    double* r) {
  if (n <= 0) return;
  CURAND_CHECK(curandGenerateUniformDouble(Kessra::curand_generator(), r, n));
  const double range = b - a;
  if (range != static_cast<double>(1)) {
    kessra_gpu_scal(n, range, r);
  }
  if (a != static_cast<double>(0)) {
    kessra_gpu_add_scalar(n, a, r);
  }
}

template <>
void kessra_gpu_rng_gaussian(const int n, const float mu, const float sigma,
                             float* r) {
  if (n <= 0) return;
  CURAND_CHECK(
      curandGenerateNormal(Kessra::curand_generator(), r, n, mu, sigma));
}

template <>
void kessra_gpu_rng_gaussian(const int n, const double mu, const double sigma,
                             double* r) {
  if (n <= 0) return;
  CURAND_CHECK(
      curandGenerateNormalDouble(Kessra::curand_generator(), r, n, mu, sigma));
}

}  // namespace kessra
