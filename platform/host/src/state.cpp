/*
 * Keeps the one State that all threads share, with its devices, allocations and peer tables, and
 * beside it each thread's own current device and last error. Functions ending in _locked rely on
 * the caller holding State's mutex, while take_injected_failure, reachable and is_device_memory
 * lock it themselves and must not be called with it held. Resetting the devices raises a
 * generation counter; each thread compares it with its own copy on its next current_device() call
 * and falls back to device 0 when they differ.
 */
#include "state.hpp"

#include <cstring>

namespace kessra_host {
namespace internal {
namespace {

struct ThreadState {
  int device;
  std::uint64_t generation;
  cudaError_t last_error;
};

thread_local ThreadState thread_state = {0, 0, cudaSuccess};

}  // namespace

DeviceInfo default_device_info(int device) {
  DeviceInfo info;
  std::memset(&info, 0, sizeof(info));
  cudaDeviceProp& p = info.prop;
  // The struct was zeroed above and the last byte is left out here, so the name always ends in a
  // null.
  std::strncpy(p.name, "Kessra host device", sizeof(p.name) - 1);
  p.totalGlobalMem = std::size_t{8} << 30;
  p.sharedMemPerBlock = 48 * 1024;
  p.regsPerBlock = 65536;
  p.warpSize = 32;
  p.memPitch = 2147483647;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 2147483647;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 64 * 1024;
  p.major = 7;
  p.minor = 5;
  p.textureAlignment = 512;
  // Kernels run one thread after the other on the host.
  p.multiProcessorCount = 1;
  p.integrated = 0;
  p.canMapHostMemory = 1;
  p.concurrentKernels = 0;
  p.pciBusID = device;
  p.pciDeviceID = 0;
  p.asyncEngineCount = 0;
  p.unifiedAddressing = 1;
  p.isMultiGpuBoard = 0;
  p.multiGpuBoardGroupID = device;
  info.clock_rate_khz = 1000000;
  // Copies run before the call returns: nothing overlaps.
  info.gpu_overlap = 0;
  info.kernel_exec_timeout = 0;
  return info;
}

void reset_devices_locked(State& s, int count) {
  s.device_count = count;
  // Fills all the slots, not just the first count, so each index below kMaxDevices holds defined
  // values.
  for (int d = 0; d < kMaxDevices; ++d) {
    s.devices[d] = default_device_info(d);
    for (int p = 0; p < kMaxDevices; ++p) {
      s.peer_supported[d][p] = d != p;
      s.peer_enabled[d][p] = false;
    }
  }
  s.generation.fetch_add(1);
}

State::State() { reset_devices_locked(*this, 1); }

State& state() {
  // Never deleted, so it stays usable for calls made while the program's static objects are
  // destroyed.
  static State* const instance = new State();
  return *instance;
}

int current_device() {
  ThreadState& ts = thread_state;
  const std::uint64_t generation = state().generation.load();
  if (ts.generation != generation) {
    ts.device = 0;
    ts.generation = generation;
  }
  return ts.device;
}

void set_current_device(int device) {
  ThreadState& ts = thread_state;
  // Without the current generation, the next current_device() would discard this choice.
  ts.generation = state().generation.load();
  ts.device = device;
}

cudaError_t result(cudaError_t error) {
  // Success leaves an earlier error in place until take_last_error clears it.
  if (error != cudaSuccess) thread_state.last_error = error;
  return error;
}

cudaError_t take_last_error(bool clear) {
  const cudaError_t error = thread_state.last_error;
  if (clear) thread_state.last_error = cudaSuccess;
  return error;
}

bool take_injected_failure(HostCall call) {
  const int kind = static_cast<int>(call);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Failures set for this thread are used up before those any thread may take.
  auto mine = s.thread_failures.find(std::this_thread::get_id());
  if (mine != s.thread_failures.end() && mine->second[kind] > 0) {
    --mine->second[kind];
    return true;
  }
  if (s.any_thread_failures[kind] > 0) {
    --s.any_thread_failures[kind];
    return true;
  }
  return false;
}

const Allocation* find_allocation_locked(const State& s, const void* p,
                                         std::uintptr_t* base) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  // Finds the first allocation starting after the address, then steps back one. With 100 bytes at
  // 1000 and another block at 2000, address 1050 steps back to 1000 and matches; 1100 is past its
  // end and gives null.
  auto it = s.allocations.upper_bound(address);
  if (it == s.allocations.begin()) return nullptr;
  --it;
  if (address >= it->first + it->second.size) return nullptr;
  if (base != nullptr) *base = it->first;
  return &it->second;
}

bool reachable(int device, const void* p, std::size_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::uintptr_t base = 0;
  const Allocation* a = find_allocation_locked(s, p, &base);
  if (a == nullptr) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  if (bytes > a->size - (address - base)) return false;
  if (a->pinned || a->device == device) return true;
  // The row is the device that reaches, the column the owner of the memory.
  return device >= 0 && device < kMaxDevices &&
         s.peer_enabled[device][a->device];
}

bool is_device_memory(const void* p) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const Allocation* a = find_allocation_locked(s, p, nullptr);
  return a != nullptr && !a->pinned;
}

}  // namespace internal
}  // namespace kessra_host
