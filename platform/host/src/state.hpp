// The process-wide state of the host device layer and the per-thread state of
// the runtime (current device, last error).
#ifndef KESSRA_HOST_SRC_STATE_HPP_
#define KESSRA_HOST_SRC_STATE_HPP_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kessra_host/control.hpp"
#include "kessra_host/cublas.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "kessra_host/curand.hpp"

struct CUstream_st {
  int device;
  unsigned int flags;
};

struct CUevent_st {
  int device;
  unsigned int flags;
  bool recorded;
  std::int64_t recorded_ns;  // host steady clock at the last record
};

struct cublasContext {
  int device;
  cudaStream_t stream;
  cublasPointerMode_t pointer_mode;
};

struct curandGenerator_st {
  int device;
  cudaStream_t stream;
  unsigned long long seed;
  unsigned long long offset;
  // Index of the next 32-bit word of the sequence fixed by seed.
  unsigned long long position;
};

namespace kessra_host {
namespace internal {

// Device memory and pinned host memory are aligned as the runtime aligns
// its allocations.
constexpr std::size_t kAllocationAlignment = 256;

struct DeviceInfo {
  cudaDeviceProp prop;
  // Attributes that are not property fields.
  int clock_rate_khz;
  int gpu_overlap;
  int kernel_exec_timeout;
};

struct Allocation {
  std::size_t size;
  int device;   // for pinned memory: the device current at its allocation
  bool pinned;  // cudaMallocHost memory rather than device memory
};

constexpr int kCallKinds = 4;
using FailureCounts = std::array<int, kCallKinds>;

struct State {
  std::mutex mutex;
  int device_count = 1;
  // Bumped by set_device_count; a thread whose copy differs starts over on
  // device 0.
  std::atomic<std::uint64_t> generation{0};
  std::array<DeviceInfo, kMaxDevices> devices;
  std::array<std::array<bool, kMaxDevices>, kMaxDevices> peer_supported;
  std::array<std::array<bool, kMaxDevices>, kMaxDevices> peer_enabled;

  std::map<std::uintptr_t, Allocation> allocations;
  std::array<std::size_t, kMaxDevices> live_allocations{};
  std::array<std::size_t, kMaxDevices> live_bytes{};
  std::size_t live_pinned_allocations = 0;
  std::size_t live_pinned_bytes = 0;
  std::atomic<std::uint64_t> malloc_calls{0};
  std::atomic<std::uint64_t> malloc_host_calls{0};

  std::set<cudaStream_t> streams;
  std::set<cudaEvent_t> events;
  std::set<cublasHandle_t> cublas_handles;
  std::set<curandGenerator_t> curand_generators;

  std::map<std::thread::id, FailureCounts> thread_failures;
  FailureCounts any_thread_failures{};

  State();
};

// The one state object. Built on first use and never destroyed, so that it
// serves load-time initializers and thread-exit clean-ups alike.
State& state();

// Resets devices, properties and peer tables; the caller holds the mutex.
void reset_devices_locked(State& s, int count);

DeviceInfo default_device_info(int device);

// The calling thread's current device (0 until it sets one, and again after
// set_device_count).
int current_device();
void set_current_device(int device);

// Sets the calling thread's last error when `error` is one, and returns it.
cudaError_t result(cudaError_t error);

// The calling thread's last error; cleared to cudaSuccess when `clear`.
cudaError_t take_last_error(bool clear);

// Uses up one injected failure of `call` for the calling thread, if any.
bool take_injected_failure(HostCall call);

// The allocation containing `p`, or null; the caller holds the mutex.
const Allocation* find_allocation_locked(const State& s, const void* p,
                                         std::uintptr_t* base);

// Whether [p, p + bytes) lies in memory a kernel on `device` can reach:
// memory of that device, of a device it has enabled peer access to, or
// pinned host memory.
bool reachable(int device, const void* p, std::size_t bytes);

// The error of naming `device` (cudaErrorNoDevice without devices,
// cudaErrorInvalidDevice out of range) or cudaSuccess; the caller holds the
// mutex.
cudaError_t device_error_locked(const State& s, int device);

// Sets an attribute of `device`; false for an attribute the layer does not
// know. The caller holds the mutex.
bool set_attribute_locked(State& s, int device, cudaDeviceAttr attr, int value);

// The device of `stream` (`current` for the default stream), or -1 when the
// stream is not live; the caller holds the mutex.
int stream_device_locked(const State& s, cudaStream_t stream, int current);

// Whether `p` lies in device memory (of any device).
bool is_device_memory(const void* p);

}  // namespace internal
}  // namespace kessra_host

#endif  // KESSRA_HOST_SRC_STATE_HPP_
