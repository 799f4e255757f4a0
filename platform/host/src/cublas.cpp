// cuBLAS on CBLAS. Arguments are checked as cuBLAS checks them, in the same
// order, before CBLAS sees them, so CBLAS never reports a parameter error of
// its own.
#include "kessra_host/cublas.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "state.hpp"

using kessra_host::HostCall;
using kessra_host::internal::current_device;
using kessra_host::internal::is_device_memory;
using kessra_host::internal::reachable;
using kessra_host::internal::State;
using kessra_host::internal::state;

namespace {

// A copy of a live handle's settings, or false for a handle that is null or
// destroyed.
bool lookup(cublasHandle_t handle, cublasContext* context) {
  if (handle == nullptr) return false;
  State& s = state();
  // The settings are copied under the lock and used after it is released. A routine therefore runs
  // to its end with the pointer mode it started with, even if another thread changes the handle
  // meanwhile.
  std::lock_guard<std::mutex> lock(s.mutex);
  // Membership is tested by pointer value before the handle is dereferenced, so the memory of a
  // destroyed handle is not read. cublasDestroy_v2 takes the same mutex, so the handle cannot be
  // deleted between this test and the copy.
  if (s.cublas_handles.count(handle) == 0) return false;
  *context = *handle;
  return true;
}

bool valid_operation(cublasOperation_t op) {
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

// Real matrices: the conjugate transpose is the transpose.
CBLAS_TRANSPOSE to_cblas(cublasOperation_t op) {
  // Relies on the operation having passed valid_operation, since any value other than CUBLAS_OP_N
  // ends up as a transpose.
  return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;
}

// Bytes spanned by a strided vector of n elements.
template <typename T>
std::size_t vector_bytes(int n, int inc) {
  // A negative increment walks the same memory backwards from the far end, so only its size
  // matters and the span still starts at the pointer passed in.
  const std::size_t stride = static_cast<std::size_t>(std::abs(inc));
  // Needs n of at least 1, because n - 1 would otherwise turn into a huge unsigned value; callers
  // deal with empty vectors first. For 4 floats with increment -2 the span is (1 + 3 * 2) * 4 = 28
  // bytes.
  return (1 + static_cast<std::size_t>(n - 1) * stride) * sizeof(T);
}

// Bytes spanned by a column-major rows x cols matrix with leading dimension
// ld.
template <typename T>
std::size_t matrix_bytes(int rows, int cols, int ld) {
  // The last column counts only its rows, not the padding up to ld, so a matrix that ends exactly
  // at the end of its allocation is accepted. With 3 rows, 2 columns, ld 5 and doubles this is (1
  // * 5 + 3) * 8 = 64 bytes. Both dimensions must be at least 1. The casts come before the
  // multiplication so that large matrices do not overflow int.
  return (static_cast<std::size_t>(cols - 1) * static_cast<std::size_t>(ld) +
          static_cast<std::size_t>(rows)) *
         sizeof(T);
}

// Reads a scalar argument from where the pointer mode says it is. A host
// scalar must not be device memory (the host would fault reading it), a
// device scalar must be memory the handle's device reaches.
template <typename T>
cublasStatus_t read_scalar(const cublasContext& context, const T* p, T* value) {
  // Null is refused in both pointer modes, before any question of where the memory lies.
  if (p == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (context.pointer_mode == CUBLAS_POINTER_MODE_HOST) {
    // The two modes fail differently: a device pointer in host mode is an invalid value, while an
    // unreachable pointer in device mode is an execution failure.
    if (is_device_memory(p)) return CUBLAS_STATUS_INVALID_VALUE;
  } else if (!reachable(context.device, p, sizeof(T))) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  *value = *p;
  return CUBLAS_STATUS_SUCCESS;
}

// Checks where a result will be written, by the same rule.
template <typename T>
cublasStatus_t check_result(const cublasContext& context, T* p) {
  // Only checks the pointer and writes nothing, so dot and asum can call it before they compute
  // and store the result last.
  if (p == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (context.pointer_mode == CUBLAS_POINTER_MODE_HOST) {
    return is_device_memory(p) ? CUBLAS_STATUS_INVALID_VALUE
                               : CUBLAS_STATUS_SUCCESS;
  }
  return reachable(context.device, p, sizeof(T))
             ? CUBLAS_STATUS_SUCCESS
             : CUBLAS_STATUS_EXECUTION_FAILED;
}

bool arrays_reachable(
    int device,
    std::initializer_list<std::pair<const void*, std::size_t>> arrays) {
  // Stops at the first array that is out of reach. The sizes are worked out by the caller before
  // this runs, so each array in the list must already be known to be non-empty.
  for (const auto& array : arrays) {
    if (!reachable(device, array.first, array.second)) return false;
  }
  return true;
}

// Maps an element type to its CBLAS routines so that each routine below is written once. The
// general template has no definition, so using a type other than float or double fails to compile.
template <typename T>
struct Blas;

template <>
struct Blas<float> {
  static constexpr auto gemm = cblas_sgemm;
  static constexpr auto gemv = cblas_sgemv;
  static constexpr auto axpy = cblas_saxpy;
  static constexpr auto scal = cblas_sscal;
  static constexpr auto dot = cblas_sdot;
  static constexpr auto asum = cblas_sasum;
  static constexpr auto copy = cblas_scopy;
};

template <>
struct Blas<double> {
  static constexpr auto gemm = cblas_dgemm;
  static constexpr auto gemv = cblas_dgemv;
  static constexpr auto axpy = cblas_daxpy;
  static constexpr auto scal = cblas_dscal;
  static constexpr auto dot = cblas_ddot;
  static constexpr auto asum = cblas_dasum;
  static constexpr auto copy = cblas_dcopy;
};

// Evaluates the call once and returns its status from the enclosing function if it failed. The
// do-while wrapper makes it a single statement, so it also works as the body of an if without
// braces.
#define RETURN_IF_FAILED(call)                            \
  do {                                                    \
    const cublasStatus_t status_ = (call);                \
    if (status_ != CUBLAS_STATUS_SUCCESS) return status_; \
  } while (0)

template <typename T>
cublasStatus_t gemm(cublasHandle_t handle, cublasOperation_t transa,
                    cublasOperation_t transb, int m, int n, int k,
                    const T* alpha, const T* A, int lda, const T* B, int ldb,
                    const T* beta, T* C, int ldc) {
  cublasContext context;
  // The order of checks decides which status a call with several mistakes returns: first the
  // handle, then operations and sizes, then leading dimensions, then scalars, and the arrays last.
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!valid_operation(transa) || !valid_operation(transb) || m < 0 || n < 0 ||
      k < 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // These are the shapes as stored, before the operation is applied. The product needs op(A) to be
  // m x k and op(B) to be k x n, so a transposed A is stored as k x m. With m = 2 and k = 3, a
  // transposed A has 3 rows and needs lda of at least 3.
  const int rows_a = transa == CUBLAS_OP_N ? m : k;
  const int cols_a = transa == CUBLAS_OP_N ? k : m;
  const int rows_b = transb == CUBLAS_OP_N ? k : n;
  const int cols_b = transb == CUBLAS_OP_N ? n : k;
  // A leading dimension must be at least 1 even when the matrix has no rows, which is also what
  // CBLAS demands.
  if (lda < std::max(1, rows_a) || ldb < std::max(1, rows_b) ||
      ldc < std::max(1, m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // An empty result returns before the scalars are read, so null alpha, beta or array pointers are
  // accepted here. Bad sizes and leading dimensions have been refused by this point.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  T a = 0;
  T b = 0;
  // CBLAS takes scalars by value, so both are fetched into locals whichever pointer mode is set.
  RETURN_IF_FAILED(read_scalar(context, alpha, &a));
  RETURN_IF_FAILED(read_scalar(context, beta, &b));
  // With k == 0 the product is empty and the call only scales C by beta. A and B are then not
  // touched, so they may be null, and matrix_bytes must not be called for them because one of
  // their dimensions is 0.
  if (!reachable(context.device, C, matrix_bytes<T>(m, n, ldc)) ||
      (k > 0 &&
       !arrays_reachable(context.device,
                         {{A, matrix_bytes<T>(rows_a, cols_a, lda)},
                          {B, matrix_bytes<T>(rows_b, cols_b, ldb)}}))) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  Blas<T>::gemm(CblasColMajor, to_cblas(transa), to_cblas(transb), m, n, k, a,
                A, lda, B, ldb, b, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t gemv(cublasHandle_t handle, cublasOperation_t trans, int m,
                    int n, const T* alpha, const T* A, int lda, const T* x,
                    int incx, const T* beta, T* y, int incy) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // m and n describe A as stored whatever the operation, so lda is compared with m even for a
  // transpose. Zero increments are refused here, unlike in axpy and copy.
  if (!valid_operation(trans) || m < 0 || n < 0 || lda < std::max(1, m) ||
      incx == 0 || incy == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // If either dimension is 0, y is left as it is and is not scaled by beta, even when y itself has
  // elements.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  T a = 0;
  T b = 0;
  RETURN_IF_FAILED(read_scalar(context, alpha, &a));
  RETURN_IF_FAILED(read_scalar(context, beta, &b));
  // The operation swaps the vector lengths. For a 2 x 3 matrix, x has 3 elements and y has 2
  // without a transpose; with one, x has 2 and y has 3.
  const int x_length = trans == CUBLAS_OP_N ? n : m;
  const int y_length = trans == CUBLAS_OP_N ? m : n;
  if (!arrays_reachable(context.device,
                        {{A, matrix_bytes<T>(m, n, lda)},
                         {x, vector_bytes<T>(x_length, incx)},
                         {y, vector_bytes<T>(y_length, incy)}})) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  Blas<T>::gemv(CblasColMajor, to_cblas(trans), m, n, a, A, lda, x, incx, b, y,
                incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t axpy(cublasHandle_t handle, int n, const T* alpha, const T* x,
                    int incx, T* y, int incy) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // A zero or negative n succeeds without looking at alpha or the vectors. It also guarantees that
  // vector_bytes gets an n of at least 1.
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  T a = 0;
  RETURN_IF_FAILED(read_scalar(context, alpha, &a));
  // Increments are not checked in this routine; an increment of 0 counts as a span of one element.
  if (!arrays_reachable(context.device, {{x, vector_bytes<T>(n, incx)},
                                         {y, vector_bytes<T>(n, incy)}})) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  Blas<T>::axpy(n, a, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t scal(cublasHandle_t handle, int n, const T* alpha, T* x,
                    int incx) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // A zero or negative increment makes this a successful no-op too, whereas axpy and copy go on to
  // use it.
  if (n <= 0 || incx <= 0) return CUBLAS_STATUS_SUCCESS;
  T a = 0;
  RETURN_IF_FAILED(read_scalar(context, alpha, &a));
  // x is both read and written, so a single span covers the whole operation.
  if (!reachable(context.device, x, vector_bytes<T>(n, incx))) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  Blas<T>::scal(n, a, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t copy(cublasHandle_t handle, int n, const T* x, int incx, T* y,
                    int incy) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // There is no scalar argument, so the pointer mode has no effect on a copy.
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  if (!arrays_reachable(context.device, {{x, vector_bytes<T>(n, incx)},
                                         {y, vector_bytes<T>(n, incy)}})) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  Blas<T>::copy(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t dot(cublasHandle_t handle, int n, const T* x, int incx,
                   const T* y, int incy, T* result) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Checked even when n is 0 or less, because a result is still written in that case.
  RETURN_IF_FAILED(check_result(context, result));
  // Stays 0 for an empty input, and the vectors are then not checked, so they may be null.
  T value = 0;
  if (n > 0) {
    if (!arrays_reachable(context.device, {{x, vector_bytes<T>(n, incx)},
                                           {y, vector_bytes<T>(n, incy)}})) {
      return CUBLAS_STATUS_EXECUTION_FAILED;
    }
    // The sum is kept in a local and stored after the last check, so a call that fails leaves the
    // caller's result unchanged.
    value = Blas<T>::dot(n, x, incx, y, incy);
  }
  *result = value;
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t asum(cublasHandle_t handle, int n, const T* x, int incx,
                    T* result) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  RETURN_IF_FAILED(check_result(context, result));
  T value = 0;
  // A non-positive increment counts as empty input and gives 0, while dot accepts negative
  // increments.
  if (n > 0 && incx > 0) {
    if (!reachable(context.device, x, vector_bytes<T>(n, incx))) {
      return CUBLAS_STATUS_EXECUTION_FAILED;
    }
    value = Blas<T>::asum(n, x, incx);
  }
  *result = value;
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // The handle stays tied to the device that is current now. Later calls check their pointers
  // against this device, even if the thread has switched to another one.
  const int device = current_device();
  {
    State& s = state();
    // The inner block releases the mutex before the steps that follow. It is locked again further
    // down, and a std::mutex must not be locked twice by the same thread.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.device_count == 0) return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  // Reached only after the null and device checks, so a call refused by those does not ask for an
  // injected failure.
  if (kessra_host::internal::take_injected_failure(HostCall::kCublasCreate)) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  cublasHandle_t created =
      new cublasContext{device, nullptr, CUBLAS_POINTER_MODE_HOST};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Being in this set is what makes a handle live: the other entry points refuse a handle that is
  // not found here. The caller's variable is written only on success.
  s.cublas_handles.insert(created);
  *handle = created;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // erase tests for the handle and removes it in one step, so a second destroy of the same handle
  // finds nothing and does not delete it again.
  if (handle == nullptr || s.cublas_handles.erase(handle) == 0) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  State& s = state();
  // Looks the handle up directly because lookup returns a copy, and the change has to reach the
  // handle itself.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (handle == nullptr || s.cublas_handles.count(handle) == 0) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  // The stream is only remembered for cublasGetStream_v2. The routines in this file do not consult
  // it and have finished their work when they return.
  handle->stream = stream;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // The handle is checked before the output pointer, so a call with both wrong reports the handle.
  if (stream == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *stream = context.stream;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle,
                                       cublasPointerMode_t mode) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (handle == nullptr || s.cublas_handles.count(handle) == 0) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  // read_scalar and check_result treat any mode other than host as device, so other values must be
  // kept out here. The old mode stays in force after a refusal.
  if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  handle->pointer_mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle,
                                       cublasPointerMode_t* mode) {
  cublasContext context;
  if (!lookup(handle, &context)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = context.pointer_mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k,
                              const float* alpha, const float* A, int lda,
                              const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  // The pointer types make T float, which selects the single-precision CBLAS routine; the other
  // typed entry points work the same way.
  return gemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k,
                              const double* alpha, const double* A, int lda,
                              const double* B, int ldb, const double* beta,
                              double* C, int ldc) {
  return gemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans,
                              int m, int n, const float* alpha, const float* A,
                              int lda, const float* x, int incx,
                              const float* beta, float* y, int incy) {
  return gemv(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans,
                              int m, int n, const double* alpha,
                              const double* A, int lda, const double* x,
                              int incx, const double* beta, double* y,
                              int incy) {
  return gemv(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasSaxpy_v2(cublasHandle_t handle, int n, const float* alpha,
                              const float* x, int incx, float* y, int incy) {
  return axpy(handle, n, alpha, x, incx, y, incy);
}

cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha,
                              const double* x, int incx, double* y, int incy) {
  // With alpha 2, x = {1, 2} and y = {10, 20}, y becomes {12, 24}.
  return axpy(handle, n, alpha, x, incx, y, incy);
}

cublasStatus_t cublasSscal_v2(cublasHandle_t handle, int n, const float* alpha,
                              float* x, int incx) {
  return scal(handle, n, alpha, x, incx);
}

cublasStatus_t cublasDscal_v2(cublasHandle_t handle, int n, const double* alpha,
                              double* x, int incx) {
  return scal(handle, n, alpha, x, incx);
}

cublasStatus_t cublasSdot_v2(cublasHandle_t handle, int n, const float* x,
                             int incx, const float* y, int incy,
                             float* result) {
  return dot(handle, n, x, incx, y, incy, result);
}

cublasStatus_t cublasDdot_v2(cublasHandle_t handle, int n, const double* x,
                             int incx, const double* y, int incy,
                             double* result) {
  // For x = {1, 2} and y = {3, 4} the result is 1 * 3 + 2 * 4 = 11.
  return dot(handle, n, x, incx, y, incy, result);
}

cublasStatus_t cublasSasum_v2(cublasHandle_t handle, int n, const float* x,
                              int incx, float* result) {
  return asum(handle, n, x, incx, result);
}

cublasStatus_t cublasDasum_v2(cublasHandle_t handle, int n, const double* x,
                              int incx, double* result) {
  // Sums absolute values, so {-1, 2, -3} gives 6.
  return asum(handle, n, x, incx, result);
}

cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x,
                              int incx, float* y, int incy) {
  return copy(handle, n, x, incx, y, incy);
}

cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x,
                              int incx, double* y, int incy) {
  return copy(handle, n, x, incx, y, incy);
}
