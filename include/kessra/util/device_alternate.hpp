// The one place that picks the device build. Framework sources include this
// header and write CUDA runtime, cuBLAS and cuRAND calls as they are; in the
// host build those names come from the project's host device layer, in the
// cuda build from the CUDA toolkit.
#ifndef KESSRA_UTIL_DEVICE_ALTERNATE_HPP_
#define KESSRA_UTIL_DEVICE_ALTERNATE_HPP_

#ifdef KESSRA_HOST_DEVICE
#include "kessra_host/cublas.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "kessra_host/curand.hpp"
#include "kessra_host/kernel.hpp"
// Launches `kernel` over `grid` blocks of `block` threads on the default
// stream (KESSRA_LAUNCH) or on `stream` (KESSRA_LAUNCH_STREAM).
#define KESSRA_LAUNCH(kernel, grid, block, ...) \
  ::kessra_host::launch_kernel((grid), (block), 0, nullptr, kernel, __VA_ARGS__)
#define KESSRA_LAUNCH_STREAM(kernel, grid, block, shmem, stream, ...)      \
  ::kessra_host::launch_kernel((grid), (block), (shmem), (stream), kernel, \
                               __VA_ARGS__)
#else
#include <cublas_v2.h>
#include <cuda.h>
#include <cuda_runtime.h>
#include <curand.h>
#include <driver_types.h>
#define KESSRA_LAUNCH(kernel, grid, block, ...) \
  kernel<<<(grid), (block)>>>(__VA_ARGS__)
#define KESSRA_LAUNCH_STREAM(kernel, grid, block, shmem, stream, ...) \
  kernel<<<(grid), (block), (shmem), (stream)>>>(__VA_ARGS__)
#endif

#include "kessra/util/check.hpp"

namespace kessra {
const char* cublasGetErrorString(cublasStatus_t error);
const char* curandGetErrorString(curandStatus_t error);
}  // namespace kessra

// Status checks: each evaluates its call once and stops (or, in throwing
// mode, throws) with the library's name for a failed status.
//
// A failed runtime call is also left behind as the thread's last error. The
// CUDA check takes it when it reports the failure, so that a session that
// goes on after the report does not see the same error again at its next,
// unrelated launch check.
#define CUDA_CHECK(condition)                                         \
  do {                                                                \
    cudaError_t error = condition;                                    \
    if (error != cudaSuccess) static_cast<void>(cudaGetLastError());  \
    CHECK_EQ(error, cudaSuccess) << " " << cudaGetErrorString(error); \
  } while (0)

#define CUBLAS_CHECK(condition)                           \
  do {                                                    \
    cublasStatus_t status = condition;                    \
    CHECK_EQ(status, CUBLAS_STATUS_SUCCESS)               \
        << " " << ::kessra::cublasGetErrorString(status); \
  } while (0)

#define CURAND_CHECK(condition)                           \
  do {                                                    \
    curandStatus_t status = condition;                    \
    CHECK_EQ(status, CURAND_STATUS_SUCCESS)               \
        << " " << ::kessra::curandGetErrorString(status); \
  } while (0)

// Grid-stride loop over n work items.
#define CUDA_KERNEL_LOOP(i, n)                                 \
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < (n); \
       i += blockDim.x * gridDim.x)

// Reports a failed launch (or any failure still pending on the thread) and
// takes the error, so that it is reported once.
#define CUDA_POST_KERNEL_CHECK CUDA_CHECK(cudaGetLastError())

namespace kessra {

// Threads per block of every kernel launch.
const int kCudaNumThreads = 512;

// Blocks needed to give each of N work items a thread.
inline int kessra_get_blocks(const int N) {
  return (N + kCudaNumThreads - 1) / kCudaNumThreads;
}

}  // namespace kessra

#endif  // KESSRA_UTIL_DEVICE_ALTERNATE_HPP_
