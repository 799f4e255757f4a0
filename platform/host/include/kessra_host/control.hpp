// Test controls of the host device layer: the machine's devices, injected
// failures, how launches share out their blocks, and counters that let a
// test see what a path allocated.
//
// A control given an argument outside its range (a device that does not
// exist, a negative count) prints "kessra_host: " and the reason to standard
// error and aborts: it is a fault in the test, not a device condition.
#ifndef KESSRA_HOST_CONTROL_HPP_
#define KESSRA_HOST_CONTROL_HPP_

#include <cstddef>
#include <cstdint>

#include "kessra_host/cublas.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "kessra_host/curand.hpp"

namespace kessra_host {

// The most devices a test can ask for.
constexpr int kMaxDevices = 16;

// ---- Devices ---------------------------------------------------------------

// Makes the machine have `count` devices (0 to kMaxDevices; 1 at start). 0
// means no GPU: cudaGetDeviceCount then fails with cudaErrorNoDevice. Every
// device gets the default properties, no peer access is enabled, peer access
// is supported between any two devices, and every thread's current device
// becomes 0. Live allocations stay valid and are still freed by pointer.
void set_device_count(int count);

// The number of devices set by set_device_count.
int device_count();

// Replaces the properties cudaGetDeviceProperties reports for `device` and
// the launch limits (threads and dimensions of a block, grid dimensions) and
// memory size (totalGlobalMem) that the layer enforces on it.
void set_device_properties(int device, const cudaDeviceProp& prop);

// Sets one attribute of `device` as cudaDeviceGetAttribute reports it; for
// attributes that are also property fields the field changes with it.
void set_device_attribute(int device, cudaDeviceAttr attr, int value);

// Whether `device` can reach the memory of `peer` (cudaDeviceCanAccessPeer);
// true for any two distinct devices unless changed here.
void set_peer_access_supported(int device, int peer, bool supported);

// ---- Launches ---------------------------------------------------------------

// The most host threads one launch runs its blocks on, the calling thread
// included (threads >= 0; 0 restores the default: the processors this
// process may run on, lowered by OMP_NUM_THREADS). 1 runs every launch on
// the calling thread.
void set_launch_threads(int threads);

// Launches of fewer GPU threads than `threads` run whole on the calling
// thread, where waking workers would cost more than they save (0 restores
// the default, 32768). Tests lower it to 1 to share out small grids.
void set_parallel_launch_minimum(std::uint64_t threads);

// ---- Injected failures -----------------------------------------------------

// The calls whose failure Kessra reacts to. An injected failure returns
// the call's own failure status: cudaErrorMemoryAllocation for cudaMalloc and
// cudaMallocHost, CUBLAS_STATUS_NOT_INITIALIZED for cublasCreate_v2,
// CURAND_STATUS_INITIALIZATION_FAILED for curandCreateGenerator.
enum class HostCall {
  kCudaMalloc,
  kCudaMallocHost,
  kCublasCreate,
  kCurandCreateGenerator
};

// Whose calls an injected failure hits: only the injecting thread's, or the
// next ones of any thread. A call first uses up its own thread's failures.
enum class FailureScope { kCallingThread, kAnyThread };

// Makes the next `count` calls of `call` fail (count >= 0; adds to failures
// still pending).
void inject_failures(HostCall call, int count,
                     FailureScope scope = FailureScope::kCallingThread);

// Drops every pending injected failure, of every thread and scope.
void clear_injected_failures();

// ---- Counters --------------------------------------------------------------

// Device allocations of `device` that are not freed yet, and their bytes.
std::size_t live_device_allocations(int device);
std::size_t live_device_bytes(int device);

// Pinned host allocations (cudaMallocHost) not freed yet, and their bytes.
std::size_t live_pinned_allocations();
std::size_t live_pinned_bytes();

// Calls of cudaMalloc and cudaMallocHost since the process started, whether
// they succeeded or not.
std::uint64_t cuda_malloc_calls();
std::uint64_t cuda_malloc_host_calls();

// Handles and generators created and not destroyed yet.
int live_cublas_handles();
int live_curand_generators();

// The device a live handle or generator belongs to; -1 for one that is not
// live.
int cublas_handle_device(cublasHandle_t handle);
int curand_generator_device(curandGenerator_t generator);

}  // namespace kessra_host

#endif  // KESSRA_HOST_CONTROL_HPP_
