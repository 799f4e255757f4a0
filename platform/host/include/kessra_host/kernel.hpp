// What GPU sources need to compile as C++ and run on the host: the function
// qualifiers, the thread built-ins, the launcher and the device math
// functions kernels call.
//
// A launch runs every thread of every block of the grid before launch_kernel
// returns. A kernel may therefore test only `i < n`, or loop with a grid
// stride. Threads of a block cannot meet at a barrier, so block-wide
// synchronisation is not offered (a kernel that calls __syncthreads does not
// compile here), and shared memory is private to each thread. Blocks are thus
// independent, as a GPU lets them be: the threads of one block run one after
// the other on one host thread (x, then y, then z order), and the blocks of a
// large launch are shared out among the calling thread and a pool of worker
// threads, in no fixed order. Blocks that write disjoint outputs give the same
// results as on one thread; blocks that add with atomics add in an order that
// varies, as on a GPU.
#ifndef KESSRA_HOST_KERNEL_HPP_
#define KESSRA_HOST_KERNEL_HPP_

#include <math.h>

#include <cstddef>
#include <type_traits>

#include "kessra_host/cuda_runtime.hpp"

#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __forceinline__
#define __forceinline__ inline
#endif
#ifndef __shared__
#define __shared__
#endif

// The running thread's coordinates, set by the launcher before each call of
// the kernel. Per host thread, so that several host threads may launch at
// once.
inline thread_local uint3 threadIdx = {0, 0, 0};
inline thread_local uint3 blockIdx = {0, 0, 0};
inline thread_local dim3 blockDim = {1, 1, 1};
inline thread_local dim3 gridDim = {1, 1, 1};

namespace kessra_host {
namespace internal {

// Checks a launch against the calling thread's current device (a device
// exists, grid and block are not empty and within the device's limits, the
// dynamic shared memory fits, the stream is live and belongs to the current
// device). On failure it makes the error the thread's last error and returns
// false.
bool begin_launch(const dim3& grid, const dim3& block, std::size_t shared_mem,
                  cudaStream_t stream);

// Whether a kernel running on the current device can reach `p`: null, or in
// memory of that device, of a peer with access enabled, or pinned host
// memory. A GPU kernel that dereferences anything else faults.
bool reachable_from_current_device(const void* p);

// Whether [p, p + bytes) lies in memory a kernel on `device` can reach, as
// above. For the libraries built on this layer (the host cuDNN), whose calls
// run kernels on their handle's device.
bool reachable_from_device(int device, const void* p, std::size_t bytes);

// The device a stream belongs to: that of a live stream, the calling
// thread's current device for the null stream, -1 for a stream that is not
// live. For the libraries built on this layer, whose handles take streams.
int stream_device(cudaStream_t stream);

// Makes `error` the calling thread's last error.
void record_launch_error(cudaError_t error);

// Pointers to numbers are what kernels dereference; other arguments are
// passed through unchecked.
template <typename T>
bool argument_reachable(const T& argument) {
  using Decayed = std::decay_t<T>;
  if constexpr (std::is_pointer_v<Decayed>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<Decayed>>;
    if constexpr (std::is_arithmetic_v<Pointee>) {
      return reachable_from_current_device(argument);
    }
  }
  return true;
}

// Runs run(launch, first, last) for the blocks [first, last) of a launch of
// `blocks` blocks of `threads_per_block` threads each (blocks numbered with x
// fastest), over ranges that cover every block once. A small launch runs
// whole on the calling thread; a large one on the calling thread and the
// launch pool's workers, which sleep between launches. The first exception a
// range throws is rethrown on the calling thread after every range has ended.
using BlockRange = void (*)(const void* launch, unsigned long long first,
                            unsigned long long last);
void run_blocks(unsigned long long blocks, unsigned long long threads_per_block,
                BlockRange run, const void* launch);

// Runs every thread of blocks [first, last) of a launch on this thread.
template <typename Run>
void run_block_range(const void* launch, unsigned long long first,
                     unsigned long long last) {
  (*static_cast<const Run*>(launch))(first, last);
}

}  // namespace internal

// Runs `kernel(args...)` for every thread of a `grid` of `block`s. A launch
// the runtime refuses runs nothing and leaves its error as the thread's last
// error: cudaErrorInvalidConfiguration for an empty grid or block or one over
// the device's limits (1024 threads a block by default), and
// cudaErrorIllegalAddress for a pointer argument the device cannot reach.
template <typename Kernel, typename... Args>
void launch_kernel(dim3 grid, dim3 block, std::size_t shared_mem,
                   cudaStream_t stream, Kernel kernel, Args&&... args) {
  if (!internal::begin_launch(grid, block, shared_mem, stream)) return;
  if (!(internal::argument_reachable(args) && ...)) {
    internal::record_launch_error(cudaErrorIllegalAddress);
    return;
  }
  const unsigned long long plane =
      static_cast<unsigned long long>(grid.x) * grid.y;
  // Every host thread that runs blocks sets its own built-ins; the arguments
  // are only read, and each call of the kernel takes its own copies.
  const auto run = [&](unsigned long long first, unsigned long long last) {
    gridDim = grid;
    blockDim = block;
    uint3& block_index = blockIdx;
    uint3& thread_index = threadIdx;
    for (unsigned long long b = first; b < last; ++b) {
      const unsigned long long in_plane = b % plane;
      block_index = uint3{static_cast<unsigned int>(in_plane % grid.x),
                          static_cast<unsigned int>(in_plane / grid.x),
                          static_cast<unsigned int>(b / plane)};
      for (unsigned int tz = 0; tz < block.z; ++tz) {
        for (unsigned int ty = 0; ty < block.y; ++ty) {
          for (unsigned int tx = 0; tx < block.x; ++tx) {
            thread_index = uint3{tx, ty, tz};
            kernel(args...);
          }
        }
      }
    }
  };
  internal::run_blocks(
      plane * grid.z,
      static_cast<unsigned long long>(block.x) * block.y * block.z,
      &internal::run_block_range<decltype(run)>, &run);
}

}  // namespace kessra_host

// ---- Device math -----------------------------------------------------------
// The C library's expf, logf, powf, sqrtf, fabsf, fmaxf, fminf, tanhf and
// their double forms come from <math.h>, which also gives the float overloads
// of exp, log, pow, sqrt, fabs, fmax, fmin and tanh. The functions below are
// the device library's additions. min and max are plain overloads in the
// global namespace: next to std::min and std::max a call with matching
// argument types picks these, as the non-template match.

inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }
inline float rsqrt(float x) { return rsqrtf(x); }

inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) {
  return a > b ? a : b;
}
inline unsigned int max(int a, unsigned int b) {
  return max(static_cast<unsigned int>(a), b);
}
inline unsigned int max(unsigned int a, int b) {
  return max(a, static_cast<unsigned int>(b));
}
inline float max(float a, float b) { return fmaxf(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double max(double a, float b) { return fmax(a, b); }

inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) {
  return a < b ? a : b;
}
inline unsigned int min(int a, unsigned int b) {
  return min(static_cast<unsigned int>(a), b);
}
inline unsigned int min(unsigned int a, int b) {
  return min(a, static_cast<unsigned int>(b));
}
inline float min(float a, float b) { return fminf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double min(float a, double b) { return fmin(a, b); }
inline double min(double a, float b) { return fmin(a, b); }

// Atomic additions return the value before the addition. They are real host
// atomics, so kernels launched by several host threads at once stay correct.
inline int atomicAdd(int* address, int value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

namespace kessra_host {
namespace internal {

template <typename T>
T atomic_add_floating(T* address, T value) {
  T old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  T sum;
  do {
    sum = old + value;
  } while (!__atomic_compare_exchange(address, &old, &sum, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return old;
}

}  // namespace internal
}  // namespace kessra_host

inline float atomicAdd(float* address, float value) {
  return kessra_host::internal::atomic_add_floating(address, value);
}
inline double atomicAdd(double* address, double value) {
  return kessra_host::internal::atomic_add_floating(address, value);
}

#endif  // KESSRA_HOST_KERNEL_HPP_
