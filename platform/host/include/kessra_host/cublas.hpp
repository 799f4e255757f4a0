// The cuBLAS subset the framework calls, run through CBLAS on the host.
//
// Matrices are column-major with explicit leading dimensions, exactly as on
// the GPU. Scalars (alpha, beta) are read from, and the results of dot and
// asum written to, host memory or device memory as the handle's pointer mode
// says; a host-mode scalar in device memory, which the host cannot read, is
// refused with CUBLAS_STATUS_INVALID_VALUE. A handle belongs to the device
// current at its creation: its arrays must be memory that device can reach (its
// own, a peer's with peer access enabled, or pinned host memory), else the call
// fails with CUBLAS_STATUS_EXECUTION_FAILED as a faulting kernel would.
#ifndef KESSRA_HOST_CUBLAS_HPP_
#define KESSRA_HOST_CUBLAS_HPP_

#include "kessra_host/cuda_runtime.hpp"

// Gives host-built code the cuBLAS C interface for dense linear algebra in single and double
// precision: status and option enums, entry points with a _v2 suffix that are defined elsewhere,
// and inline functions that forward the plain names to them. A caller creates a handle, may set
// its stream and pointer mode, passes it to the compute calls and finally destroys it. Stream and
// pointer mode are state kept with the handle, so a change made by one piece of code affects later
// calls that others make through the same handle. Outcomes come back as the returned status, while
// results go through pointer arguments.
typedef enum {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
  CUBLAS_STATUS_NOT_SUPPORTED = 15,
  CUBLAS_STATUS_LICENSE_ERROR = 16
} cublasStatus_t;

// Says how a stored matrix is used in a product: as it is, transposed, or conjugate transposed.
// The routines declared here take real numbers, for which the last two mean the same product.
typedef enum {
  CUBLAS_OP_N = 0,
  CUBLAS_OP_T = 1,
  CUBLAS_OP_C = 2
} cublasOperation_t;

// The mode changes how a scalar's address is interpreted, not its C++ type. A host and a device
// scalar are both plain float or double pointers, so the compiler cannot catch a call made in the
// wrong mode.
typedef enum {
  CUBLAS_POINTER_MODE_HOST = 0,
  CUBLAS_POINTER_MODE_DEVICE = 1
} cublasPointerMode_t;

// The struct is left incomplete, so callers can hold and pass the pointer but cannot look inside
// it or allocate one themselves.
typedef struct cublasContext* cublasHandle_t;

// The new handle is returned through the pointer and is the caller's to release with
// cublasDestroy_v2. Tests can make this call fail through HostCall::kCublasCreate, so callers must
// check the status before using the handle.
cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream);
cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream);
// The mode stays in force for later calls on the handle. Code that switches it for a single dot
// should first read the old mode with cublasGetPointerMode_v2 and put it back, or the next
// caller's alpha on the stack would be taken for a device address.
cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle,
                                       cublasPointerMode_t mode);
cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle,
                                       cublasPointerMode_t* mode);

// Computes C = alpha * op(A) * op(B) + beta * C, where op(A) is m by k, op(B) is k by n and C is m
// by n. The sizes describe the operands after transposition: with m = 2 and k = 3, an untransposed
// A is stored 2 by 3 and needs lda of at least 2, while a transposed one is stored 3 by 2 and
// needs at least 3.
cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k,
                              const float* alpha, const float* A, int lda,
                              const float* B, int ldb, const float* beta,
                              float* C, int ldc);
cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k,
                              const double* alpha, const double* A, int lda,
                              const double* B, int ldb, const double* beta,
                              double* C, int ldc);
// Computes y = alpha * op(A) * x + beta * y. Unlike in gemm, m and n are the sizes of A as stored,
// whatever trans is. With m = 2 and n = 3, the untransposed form reads 3 elements of x and updates
// 2 of y; the transposed form reads 2 and updates 3.
cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans,
                              int m, int n, const float* alpha, const float* A,
                              int lda, const float* x, int incx,
                              const float* beta, float* y, int incy);
cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans,
                              int m, int n, const double* alpha,
                              const double* A, int lda, const double* x,
                              int incx, const double* beta, double* y,
                              int incy);
// Adds alpha * x to y in place, so y must hold valid values beforehand. Increments count elements:
// n = 3 with incx = 2 reads x[0], x[2] and x[4].
cublasStatus_t cublasSaxpy_v2(cublasHandle_t handle, int n, const float* alpha,
                              const float* x, int incx, float* y, int incy);
cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha,
                              const double* x, int incx, double* y, int incy);
// Multiplies x by alpha in place; elements skipped by incx keep their values.
cublasStatus_t cublasSscal_v2(cublasHandle_t handle, int n, const float* alpha,
                              float* x, int incx);
cublasStatus_t cublasDscal_v2(cublasHandle_t handle, int n, const double* alpha,
                              double* x, int incx);
cublasStatus_t cublasSdot_v2(cublasHandle_t handle, int n, const float* x,
                             int incx, const float* y, int incy, float* result);
cublasStatus_t cublasDdot_v2(cublasHandle_t handle, int n, const double* x,
                             int incx, const double* y, int incy,
                             double* result);
// Sums absolute values, not the absolute value of the sum: 1, -2, 3 gives 6.
cublasStatus_t cublasSasum_v2(cublasHandle_t handle, int n, const float* x,
                              int incx, float* result);
cublasStatus_t cublasDasum_v2(cublasHandle_t handle, int n, const double* x,
                              int incx, double* result);
// Here n counts elements, not bytes as in cudaMemcpy. The separate strides allow a row of a
// column-major matrix to be gathered into a packed vector, with incx set to the leading dimension
// and incy to 1.
cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x,
                              int incx, float* y, int incy);
cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x,
                              int incx, double* y, int incy);

// The unversioned names are the same calls.
inline cublasStatus_t cublasCreate(cublasHandle_t* handle) {
  // Both names work on the same kind of handle, so one created here may be destroyed through
  // cublasDestroy_v2 and the reverse.
  return cublasCreate_v2(handle);
}
inline cublasStatus_t cublasDestroy(cublasHandle_t handle) {
  return cublasDestroy_v2(handle);
}
inline cublasStatus_t cublasSetStream(cublasHandle_t handle,
                                      cudaStream_t stream) {
  return cublasSetStream_v2(handle, stream);
}
inline cublasStatus_t cublasGetStream(cublasHandle_t handle,
                                      cudaStream_t* stream) {
  return cublasGetStream_v2(handle, stream);
}
inline cublasStatus_t cublasSetPointerMode(cublasHandle_t handle,
                                           cublasPointerMode_t mode) {
  return cublasSetPointerMode_v2(handle, mode);
}
inline cublasStatus_t cublasGetPointerMode(cublasHandle_t handle,
                                           cublasPointerMode_t* mode) {
  return cublasGetPointerMode_v2(handle, mode);
}
inline cublasStatus_t cublasSgemm(cublasHandle_t handle,
                                  cublasOperation_t transa,
                                  cublasOperation_t transb, int m, int n, int k,
                                  const float* alpha, const float* A, int lda,
                                  const float* B, int ldb, const float* beta,
                                  float* C, int ldc) {
  // Neighbouring parameters share types (m, n and k; alpha and A), so two arguments swapped here
  // would still compile and give wrong products. Keep the order identical to the declaration.
  return cublasSgemm_v2(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb,
                        beta, C, ldc);
}
inline cublasStatus_t cublasDgemm(cublasHandle_t handle,
                                  cublasOperation_t transa,
                                  cublasOperation_t transb, int m, int n, int k,
                                  const double* alpha, const double* A, int lda,
                                  const double* B, int ldb, const double* beta,
                                  double* C, int ldc) {
  return cublasDgemm_v2(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb,
                        beta, C, ldc);
}
inline cublasStatus_t cublasSgemv(cublasHandle_t handle,
                                  cublasOperation_t trans, int m, int n,
                                  const float* alpha, const float* A, int lda,
                                  const float* x, int incx, const float* beta,
                                  float* y, int incy) {
  return cublasSgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y,
                        incy);
}
inline cublasStatus_t cublasDgemv(cublasHandle_t handle,
                                  cublasOperation_t trans, int m, int n,
                                  const double* alpha, const double* A, int lda,
                                  const double* x, int incx, const double* beta,
                                  double* y, int incy) {
  return cublasDgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y,
                        incy);
}
inline cublasStatus_t cublasSaxpy(cublasHandle_t handle, int n,
                                  const float* alpha, const float* x, int incx,
                                  float* y, int incy) {
  // alpha is forwarded as a pointer and not read here, because in device mode it may be an address
  // the host must not dereference.
  return cublasSaxpy_v2(handle, n, alpha, x, incx, y, incy);
}
inline cublasStatus_t cublasDaxpy(cublasHandle_t handle, int n,
                                  const double* alpha, const double* x,
                                  int incx, double* y, int incy) {
  return cublasDaxpy_v2(handle, n, alpha, x, incx, y, incy);
}
inline cublasStatus_t cublasSscal(cublasHandle_t handle, int n,
                                  const float* alpha, float* x, int incx) {
  return cublasSscal_v2(handle, n, alpha, x, incx);
}
inline cublasStatus_t cublasDscal(cublasHandle_t handle, int n,
                                  const double* alpha, double* x, int incx) {
  return cublasDscal_v2(handle, n, alpha, x, incx);
}
inline cublasStatus_t cublasSdot(cublasHandle_t handle, int n, const float* x,
                                 int incx, const float* y, int incy,
                                 float* result) {
  // The dot product arrives through result; the return value is just the status, so check it
  // before using the number.
  return cublasSdot_v2(handle, n, x, incx, y, incy, result);
}
inline cublasStatus_t cublasDdot(cublasHandle_t handle, int n, const double* x,
                                 int incx, const double* y, int incy,
                                 double* result) {
  return cublasDdot_v2(handle, n, x, incx, y, incy, result);
}
inline cublasStatus_t cublasSasum(cublasHandle_t handle, int n, const float* x,
                                  int incx, float* result) {
  return cublasSasum_v2(handle, n, x, incx, result);
}
inline cublasStatus_t cublasDasum(cublasHandle_t handle, int n, const double* x,
                                  int incx, double* result) {
  return cublasDasum_v2(handle, n, x, incx, result);
}
inline cublasStatus_t cublasScopy(cublasHandle_t handle, int n, const float* x,
                                  int incx, float* y, int incy) {
  // The source x comes before the destination y, the opposite of cudaMemcpy, which takes its
  // destination first.
  return cublasScopy_v2(handle, n, x, incx, y, incy);
}
inline cublasStatus_t cublasDcopy(cublasHandle_t handle, int n, const double* x,
                                  int incx, double* y, int incy) {
  // Precision is chosen by the letter in the name, not by overloading, so passing float arrays to
  // this double form fails to compile.
  return cublasDcopy_v2(handle, n, x, incx, y, incy);
}

#endif  // KESSRA_HOST_CUBLAS_HPP_
