// Errors, devices and peer access of the runtime.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kessra_host/cuda_runtime.hpp"
#include "state.hpp"

using kessra_host::internal::current_device;
using kessra_host::internal::result;
using kessra_host::internal::State;
using kessra_host::internal::state;

namespace kessra_host {
namespace internal {

// The error of naming `device`, or cudaSuccess; the caller holds the mutex.
cudaError_t device_error_locked(const State& s, int device) {
  // Tested before the range, so that with no devices even ordinal 0 reports the missing device and
  // not a bad ordinal.
  if (s.device_count == 0) return cudaErrorNoDevice;
  if (device < 0 || device >= s.device_count) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

namespace {

// Attributes are reported as int while some properties are std::size_t. A value such as 49152
// passes unchanged; 2147483648 and above come back as 2147483647 instead of turning negative in
// the cast.
int clamp_to_int(std::size_t value) {
  const auto limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<int>(value < limit ? value : limit);
}

// Reads (`get`) or writes (`set`) one attribute; false for an attribute the
// layer does not know.
bool access_attribute(DeviceInfo& info, cudaDeviceAttr attr, int* get,
                      const int* set) {
  cudaDeviceProp& p = info.prop;
  // The switch sets at most one of these two pointers, and the code after it does the reading or
  // writing once for each width. A new attribute therefore needs just a case that points at its
  // field, with the pointer that matches the field's type.
  int* field = nullptr;
  std::size_t* wide_field = nullptr;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: field = &p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: field = &p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: field = &p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: field = &p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: field = &p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: field = &p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: field = &p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      wide_field = &p.sharedMemPerBlock;
      break;
    case cudaDevAttrTotalConstantMemory: wide_field = &p.totalConstMem; break;
    case cudaDevAttrWarpSize: field = &p.warpSize; break;
    case cudaDevAttrMaxPitch: wide_field = &p.memPitch; break;
    case cudaDevAttrMaxRegistersPerBlock: field = &p.regsPerBlock; break;
    case cudaDevAttrClockRate: field = &info.clock_rate_khz; break;
    case cudaDevAttrTextureAlignment: wide_field = &p.textureAlignment; break;
    case cudaDevAttrGpuOverlap: field = &info.gpu_overlap; break;
    case cudaDevAttrMultiProcessorCount: field = &p.multiProcessorCount; break;
    case cudaDevAttrKernelExecTimeout: field = &info.kernel_exec_timeout; break;
    case cudaDevAttrIntegrated: field = &p.integrated; break;
    case cudaDevAttrCanMapHostMemory: field = &p.canMapHostMemory; break;
    case cudaDevAttrConcurrentKernels: field = &p.concurrentKernels; break;
    case cudaDevAttrPciBusId: field = &p.pciBusID; break;
    case cudaDevAttrPciDeviceId: field = &p.pciDeviceID; break;
    case cudaDevAttrAsyncEngineCount: field = &p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: field = &p.unifiedAddressing; break;
    case cudaDevAttrComputeCapabilityMajor: field = &p.major; break;
    case cudaDevAttrComputeCapabilityMinor: field = &p.minor; break;
    case cudaDevAttrIsMultiGpuBoard: field = &p.isMultiGpuBoard; break;
    case cudaDevAttrMultiGpuBoardGroupID:
      field = &p.multiGpuBoardGroupID;
      break;
  }
  if (field != nullptr) {
    // The write comes before the read, so a call that passes both pointers would get the new value
    // back.
    if (set != nullptr) *field = *set;
    if (get != nullptr) *get = *field;
    return true;
  }
  if (wide_field != nullptr) {
    if (set != nullptr) *wide_field = static_cast<std::size_t>(*set);
    // The property keeps its full width; just the reported copy is clamped.
    if (get != nullptr) *get = clamp_to_int(*wide_field);
    return true;
  }
  // Neither pointer was set, so the attribute has no case above and nothing was read or written.
  return false;
}

}  // namespace

// The caller holds the mutex and has already checked the device, since the index is used here as
// it comes. False means that the attribute is unknown and no property changed.
bool set_attribute_locked(State& s, int device, cudaDeviceAttr attr,
                          int value) {
  return access_attribute(s.devices[device], attr, nullptr, &value);
}

}  // namespace internal
}  // namespace kessra_host

using kessra_host::internal::device_error_locked;

// The strings are literals, so the caller must not free them and they stay valid for the life of
// the program. The switch has no default: a value without a case drops to the return at the end,
// so the result is never null.
const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorCudartUnloading: return "driver shutting down";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidHostPointer: return "invalid host pointer";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorDevicesUnavailable:
      return "CUDA-capable device(s) is/are busy or unavailable";
    case cudaErrorMissingConfiguration:
      return "__global__ function call is not configured";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorPeerAccessUnsupported:
      return "peer access is not supported between these two devices";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources:
      return "too many resources requested for launch";
    case cudaErrorPeerAccessAlreadyEnabled:
      return "peer access is already enabled";
    case cudaErrorPeerAccessNotEnabled:
      return "peer access has not been enabled";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

// Returns the calling thread's last error and sets it back to cudaSuccess, so a second call in a
// row gives cudaSuccess. Errors of other threads are not seen here.
cudaError_t cudaGetLastError() {
  return kessra_host::internal::take_last_error(true);
}

// Leaves the stored error in place, so a later cudaGetLastError still returns it.
cudaError_t cudaPeekAtLastError() {
  return kessra_host::internal::take_last_error(false);
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return result(cudaErrorInvalidValue);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *count = s.device_count;
  // The count has been written by now, so a caller gets 0 in it together with the error when there
  // are no devices.
  return result(s.device_count == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return result(cudaErrorInvalidValue);
  // current_device() reads the thread's own record and an atomic counter, so it needs no lock. It
  // does not look at the device count, which is why that is tested below before the result is
  // handed out.
  const int current = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.device_count == 0) return result(cudaErrorNoDevice);
  *device = current;
  return cudaSuccess;
}

// Changes the device of the calling thread alone; other threads keep theirs. A refused ordinal
// leaves the earlier choice in force.
cudaError_t cudaSetDevice(int device) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const cudaError_t error = device_error_locked(s, device);
    if (error != cudaSuccess) return result(error);
  }
  // The choice is stored per thread, so the mutex, needed just for the device count, is already
  // released.
  kessra_host::internal::set_current_device(device);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return result(cudaErrorInvalidValue);
  State& s = state();
  // Held across the copy of the whole struct, so that a writer of attributes that holds the mutex,
  // as set_attribute_locked requires, cannot change it halfway through.
  std::lock_guard<std::mutex> lock(s.mutex);
  const cudaError_t error = device_error_locked(s, device);
  if (error != cudaSuccess) return result(error);
  *prop = s.devices[device].prop;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr,
                                   int device) {
  if (value == nullptr) return result(cudaErrorInvalidValue);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const cudaError_t error = device_error_locked(s, device);
  if (error != cudaSuccess) return result(error);
  // A null last argument makes this a pure read. For an unknown attribute the caller's value stays
  // as it was.
  if (!kessra_host::internal::access_attribute(s.devices[device], attr, value,
                                               nullptr)) {
    return result(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Streams hold no unfinished work, so there is nothing to wait for and the presence of a device
  // is all that is tested.
  return result(s.device_count == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device,
                                    int peer_device) {
  if (can_access == nullptr) return result(cudaErrorInvalidValue);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  cudaError_t error = device_error_locked(s, device);
  // Both ordinals must pass before they index the peer table; if both are bad, the error of the
  // first one is returned. A device paired with itself is valid input but gives 0, not an error.
  if (error == cudaSuccess) error = device_error_locked(s, peer_device);
  if (error != cudaSuccess) return result(error);
  *can_access = device != peer_device && s.peer_supported[device][peer_device];
  return cudaSuccess;
}

// Access is one way: the current device gains access to the peer's memory, not the reverse. With
// device 0 current and peer 1, peer_enabled[0][1] is set and peer_enabled[1][0] stays as it was,
// so access both ways takes a second call with device 1 current.
cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags) {
  const int device = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.device_count == 0) return result(cudaErrorNoDevice);
  if (flags != 0) return result(cudaErrorInvalidValue);
  const cudaError_t error = device_error_locked(s, peer_device);
  if (error != cudaSuccess) return result(error);
  if (peer_device == device) return result(cudaErrorInvalidDevice);
  if (!s.peer_supported[device][peer_device]) {
    return result(cudaErrorPeerAccessUnsupported);
  }
  // Enabling twice is an error, not a no-op: the table holds a flag and no count, so one disable
  // ends the access however often enabling was tried.
  if (s.peer_enabled[device][peer_device]) {
    return result(cudaErrorPeerAccessAlreadyEnabled);
  }
  s.peer_enabled[device][peer_device] = true;
  return cudaSuccess;
}

// Undoes just the current device's own direction. Access that the peer enabled towards this device
// is kept.
cudaError_t cudaDeviceDisablePeerAccess(int peer_device) {
  const int device = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const cudaError_t error = device_error_locked(s, peer_device);
  if (error != cudaSuccess) return result(error);
  if (peer_device == device) return result(cudaErrorInvalidDevice);
  if (!s.peer_enabled[device][peer_device]) {
    return result(cudaErrorPeerAccessNotEnabled);
  }
  s.peer_enabled[device][peer_device] = false;
  return cudaSuccess;
}

// Acts on the calling thread's current device, but the tables are shared, so pointers, streams and
// events of that device become invalid for all threads. The device's properties, the supported
// peer pairs and the threads' device choices are kept.
cudaError_t cudaDeviceReset() {
  const int device = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.device_count == 0) return result(cudaErrorNoDevice);
  // Everything the device's context owns goes: its memory (device and
  // pinned), its streams and events, and peer access from and to it.
  for (auto it = s.allocations.begin(); it != s.allocations.end();) {
    // A reference into the table entry, so the size must be read for the counters before the entry
    // is erased below.
    const kessra_host::internal::Allocation& a = it->second;
    if (a.device != device) {
      ++it;
      continue;
    }
    // Pinned memory is counted in one total for all devices, device memory per device, so each
    // kind must be taken off its own counters.
    if (a.pinned) {
      --s.live_pinned_allocations;
      s.live_pinned_bytes -= a.size;
    } else {
      --s.live_allocations[device];
      s.live_bytes[device] -= a.size;
    }
    // The table's key is the address of the block itself. It is read before erase() destroys the
    // entry, and erase() then returns the next entry, so the loop does not advance on this path.
    std::free(reinterpret_cast<void*>(it->first));
    it = s.allocations.erase(it);
  }
  for (auto it = s.streams.begin(); it != s.streams.end();) {
    if ((*it)->device == device) {
      // The set holds bare pointers and owns the objects behind them, so each is deleted as its
      // entry goes. The device is read before that, while the object still exists.
      delete *it;
      it = s.streams.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = s.events.begin(); it != s.events.end();) {
    if ((*it)->device == device) {
      delete *it;
      it = s.events.erase(it);
    } else {
      ++it;
    }
  }
  // Clears the row (what this device may reach) and the column (who may reach it). A reset of
  // device 1 clears [1][d] and [d][1] for each d but leaves a pair such as [0][2] alone.
  for (int d = 0; d < kessra_host::kMaxDevices; ++d) {
    s.peer_enabled[device][d] = false;
    s.peer_enabled[d][device] = false;
  }
  return cudaSuccess;
}
