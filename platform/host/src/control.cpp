// The test controls.
#include "kessra_host/control.hpp"

#include <cstdio>
#include <cstdlib>

#include "state.hpp"

namespace kessra_host {
namespace {

using internal::State;
using internal::state;

// Ends the process instead of returning an error, so a wrong argument to a control stops the run
// at the call that made it.
[[noreturn]] void misuse(const char* reason) {
  std::fprintf(stderr, "kessra_host: %s\n", reason);
  // abort need not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// The caller holds the mutex.
void require_device_locked(const State& s, int device) {
  // With a device count of 0 every index is refused.
  if (device < 0 || device >= s.device_count) {
    misuse("no such device");
  }
}

}  // namespace

void set_device_count(int count) {
  // The 16 in the message is a literal and has to be kept in step with kMaxDevices.
  if (count < 0 || count > kMaxDevices) {
    misuse("the device count must be between 0 and 16");
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  internal::reset_devices_locked(s, count);
}

int device_count() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.device_count;
}

void set_device_properties(int device, const cudaDeviceProp& prop) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  require_device_locked(s, device);
  s.devices[device].prop = prop;
}

void set_device_attribute(int device, cudaDeviceAttr attr, int value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  require_device_locked(s, device);
  // The helper reports an attribute it does not know by returning false, which ends the process
  // here.
  if (!internal::set_attribute_locked(s, device, attr, value)) {
    misuse("unknown device attribute");
  }
}

void set_peer_access_supported(int device, int peer, bool supported) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  require_device_locked(s, device);
  require_device_locked(s, peer);
  if (device == peer) misuse("a device is not its own peer");
  // The setting has a direction: allowing 0 to reach 1 leaves 1 to 0 as it was, so a symmetric
  // pair takes two calls.
  s.peer_supported[device][peer] = supported;
}

// Counts add up: 2 and then 3 for the same call and scope leave 5 if none were used in between.
// Outside kAnyThread the count is filed under the calling thread's id, so the thread that should
// see the failures has to make this call itself.
void inject_failures(HostCall call, int count, FailureScope scope) {
  if (count < 0) misuse("the failure count must not be negative");
  const int kind = static_cast<int>(call);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (scope == FailureScope::kAnyThread) {
    s.any_thread_failures[kind] += count;
  } else {
    s.thread_failures[std::this_thread::get_id()][kind] += count;
  }
}

void clear_injected_failures() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Drops the counts of all threads, not just the caller's.
  s.thread_failures.clear();
  s.any_thread_failures.fill(0);
}

std::size_t live_device_allocations(int device) {
  // The bound is kMaxDevices, not the current count, so a test can still query an index that the
  // current count excludes.
  if (device < 0 || device >= kMaxDevices) misuse("no such device");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live_allocations[device];
}

std::size_t live_device_bytes(int device) {
  if (device < 0 || device >= kMaxDevices) misuse("no such device");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live_bytes[device];
}

std::size_t live_pinned_allocations() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live_pinned_allocations;
}

std::size_t live_pinned_bytes() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live_pinned_bytes;
}

// Read without the mutex, so the value is not a snapshot taken together with the counts that the
// mutex guards.
std::uint64_t cuda_malloc_calls() { return state().malloc_calls.load(); }

std::uint64_t cuda_malloc_host_calls() {
  return state().malloc_host_calls.load();
}

int live_cublas_handles() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.cublas_handles.size());
}

int live_curand_generators() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.curand_generators.size());
}

int cublas_handle_device(cublasHandle_t handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The live set is searched first, so a null or destroyed handle gives -1 without being
  // dereferenced.
  return s.cublas_handles.count(handle) != 0 ? handle->device : -1;
}

int curand_generator_device(curandGenerator_t generator) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.curand_generators.count(generator) != 0 ? generator->device : -1;
}

}  // namespace kessra_host
