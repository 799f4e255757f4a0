// Device memory, pinned host memory and copies between them.
//
// Both kinds live in host RAM; the allocation table tells them apart, and
// from any other host memory, which counts as pageable.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kessra_host/cuda_runtime.hpp"
#include "state.hpp"

using kessra_host::HostCall;
using kessra_host::internal::Allocation;
using kessra_host::internal::current_device;
using kessra_host::internal::find_allocation_locked;
using kessra_host::internal::kAllocationAlignment;
using kessra_host::internal::result;
using kessra_host::internal::State;
using kessra_host::internal::state;
using kessra_host::internal::take_injected_failure;

namespace {

// Rounds the size up to a multiple of the alignment, as std::aligned_alloc expects; with an
// alignment of 64, 100 bytes would become 128. The allocation table records the size asked for, so
// the padding counts as outside the allocation.
void* allocate_aligned(std::size_t size) {
  const std::size_t rounded = (size + kAllocationAlignment - 1) /
                              kAllocationAlignment * kAllocationAlignment;
  return std::aligned_alloc(kAllocationAlignment, rounded);
}

// One side of a copy or fill as the runtime sees it.
struct Region {
  bool tracked;  // inside an allocation of the layer
  bool device;   // inside device memory
  bool fits;     // the whole range lies inside that allocation
};

// The caller holds the mutex. A pointer inside an allocation is accepted as well as its start.
Region classify_locked(const State& s, const void* p, std::size_t count) {
  std::uintptr_t base = 0;
  const Allocation* a = find_allocation_locked(s, p, &base);
  // The size of pageable memory is not known to the layer, so any range there is taken to fit.
  if (a == nullptr) return Region{false, false, true};
  const auto offset = reinterpret_cast<std::uintptr_t>(p) - base;
  // The lookup guarantees offset < size, so the subtraction cannot wrap, while adding count to the
  // offset could. In an allocation of 100 bytes with p at offset 40, a count of 60 fits and 61
  // does not.
  return Region{true, !a->pinned, count <= a->size - offset};
}

// Checks a copy; cudaSuccess when it may run.
cudaError_t check_copy(void* dst, const void* src, std::size_t count,
                       cudaMemcpyKind kind) {
  // The direction is tested before the count, so a bad one fails even for an empty copy.
  const int direction = static_cast<int>(kind);
  if (direction < cudaMemcpyHostToHost || direction > cudaMemcpyDefault) {
    return cudaErrorInvalidMemcpyDirection;
  }
  // An empty copy succeeds whatever the pointers are, null included.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const Region to = classify_locked(s, dst, count);
  const Region from = classify_locked(s, src, count);
  if (!to.fits || !from.fits) return cudaErrorInvalidValue;
  // Starting from the real locations makes cudaMemcpyDefault pass the comparison below, since its
  // case changes nothing. Pinned memory counts as the host side.
  bool dst_device = to.device;
  bool src_device = from.device;
  switch (kind) {
    case cudaMemcpyHostToHost:
      dst_device = false;
      src_device = false;
      break;
    case cudaMemcpyHostToDevice:
      dst_device = true;
      src_device = false;
      break;
    case cudaMemcpyDeviceToHost:
      dst_device = false;
      src_device = true;
      break;
    case cudaMemcpyDeviceToDevice:
      dst_device = true;
      src_device = true;
      break;
    case cudaMemcpyDefault: break;
  }
  // An explicit direction must match where the pointers are.
  if (dst_device != to.device || src_device != from.device) {
    return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaMalloc(void** dev_ptr, size_t size) {
  State& s = state();
  // Counted before any check, so failed and empty requests are included.
  s.malloc_calls.fetch_add(1);
  if (dev_ptr == nullptr) return result(cudaErrorInvalidValue);
  const int device = current_device();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.device_count == 0) return result(cudaErrorNoDevice);
  }
  // The block above has released the mutex because this call locks it too, and std::mutex must not
  // be locked twice by one thread.
  if (take_injected_failure(HostCall::kCudaMalloc)) {
    return result(cudaErrorMemoryAllocation);
  }
  // Comes after the injected failure, so an empty request can use one up. A size of 0 yields null
  // and no table entry.
  if (size == 0) {
    *dev_ptr = nullptr;
    return cudaSuccess;
  }
  // Held from the limit test until the bytes are booked; otherwise two threads could both pass the
  // test and together exceed the device's memory.
  std::lock_guard<std::mutex> lock(s.mutex);
  // Compares with what is left: with 8 GiB in total and 6 GiB live, 3 GiB is refused. A sum of
  // size and live bytes could wrap for a huge size.
  if (size > s.devices[device].prop.totalGlobalMem - s.live_bytes[device]) {
    return result(cudaErrorMemoryAllocation);
  }
  void* p = allocate_aligned(size);
  if (p == nullptr) return result(cudaErrorMemoryAllocation);
  s.allocations[reinterpret_cast<std::uintptr_t>(p)] =
      Allocation{size, device, false};
  ++s.live_allocations[device];
  s.live_bytes[device] += size;
  *dev_ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* dev_ptr) {
  if (dev_ptr == nullptr) return cudaSuccess;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An exact match on the start address: a pointer into the middle of an allocation is refused, as
  // is pinned memory, which cudaFreeHost releases.
  auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(dev_ptr));
  if (it == s.allocations.end() || it->second.pinned) {
    return result(cudaErrorInvalidValue);
  }
  const Allocation& a = it->second;
  --s.live_allocations[a.device];
  s.live_bytes[a.device] -= a.size;
  // The reference a dies with this entry, so the counters are updated first.
  s.allocations.erase(it);
  std::free(dev_ptr);
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  State& s = state();
  s.malloc_host_calls.fetch_add(1);
  if (ptr == nullptr) return result(cudaErrorInvalidValue);
  // Pinned memory is not charged to the device's limit, but the current device is recorded as its
  // owner, so cudaDeviceReset on that device frees it.
  const int device = current_device();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.device_count == 0) return result(cudaErrorNoDevice);
  }
  if (take_injected_failure(HostCall::kCudaMallocHost)) {
    return result(cudaErrorMemoryAllocation);
  }
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  void* p = allocate_aligned(size);
  if (p == nullptr) return result(cudaErrorMemoryAllocation);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.allocations[reinterpret_cast<std::uintptr_t>(p)] =
      Allocation{size, device, true};
  ++s.live_pinned_allocations;
  s.live_pinned_bytes += size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.allocations.end() || !it->second.pinned) {
    return result(cudaErrorInvalidValue);
  }
  --s.live_pinned_allocations;
  s.live_pinned_bytes -= it->second.size;
  s.allocations.erase(it);
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                       cudaMemcpyKind kind) {
  const cudaError_t error = check_copy(dst, src, count, kind);
  if (error != cudaSuccess) return result(error);
  // memmove allows the two ranges to overlap. The mutex is no longer held, so neither buffer may
  // be freed by another thread until the call returns.
  if (count != 0 && dst != src) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream) {
  // The default stream is null and has no entry in the set, so just other handles are looked up.
  if (stream != nullptr) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy may go to a stream of another device than the current one.
    if (s.streams.count(stream) == 0) {
      return result(cudaErrorInvalidResourceHandle);
    }
  }
  // The copy is done before the call returns, which is one of the orders a
  // stream allows.
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* dev_ptr, int value, size_t count) {
  if (count == 0) return cudaSuccess;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Region region = classify_locked(s, dev_ptr, count);
    // Pageable and pinned memory both have device false, so a fill is accepted for device memory
    // alone.
    if (!region.device || !region.fits) return result(cudaErrorInvalidValue);
  }
  std::memset(dev_ptr, value, count);
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes,
                                     const void* ptr) {
  if (attributes == nullptr) return result(cudaErrorInvalidValue);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Finds the allocation for a pointer anywhere inside it. The attributes then carry the pointer
  // as given, not the start of the allocation.
  const Allocation* a = find_allocation_locked(s, ptr, nullptr);
  void* p = const_cast<void*>(ptr);
  if (a == nullptr) {
    *attributes =
        cudaPointerAttributes{cudaMemoryTypeUnregistered, -2, nullptr, nullptr};
  } else if (a->pinned) {
    *attributes = cudaPointerAttributes{cudaMemoryTypeHost, a->device, p, p};
  } else {
    *attributes =
        cudaPointerAttributes{cudaMemoryTypeDevice, a->device, p, nullptr};
  }
  return cudaSuccess;
}
