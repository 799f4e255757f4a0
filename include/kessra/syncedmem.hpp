// One buffer of a fixed byte size mirrored in host memory and in the memory
// of one GPU.
#ifndef KESSRA_SYNCEDMEM_HPP_
#define KESSRA_SYNCEDMEM_HPP_

#include <cstddef>

#include "kessra/common.hpp"

namespace kessra {

// The head state records which copy is the newest. Each copy is allocated on
// the first request for it, and the first copy ever made is zero-filled;
// values travel to the other side only when that side's pointer is asked for
// and its copy is stale. The head records requests, not writes: writes made
// through a pointer obtained earlier are not tracked.
//
// Host memory is page-locked when the allocating thread is in GPU mode, so
// that transfers run at full speed and async_gpu_push can overlap with
// computation. Device memory lands on the allocating thread's current device
// and is freed on that device.
class SyncedMemory {
 public:
  enum HeadState { HEAD_UNINITIALIZED, HEAD_AT_CPU, HEAD_AT_GPU, HEAD_SYNCED };

  explicit SyncedMemory(size_t size);
  ~SyncedMemory();

  const void* cpu_data();
  void* mutable_cpu_data();
  const void* gpu_data();
  void* mutable_gpu_data();

  // Adopts a caller's array as the host (device) copy, which becomes the
  // newest; the array must hold size() bytes while in use and is never freed
  // here. The other copy stays allocated and is stale.
  void set_cpu_data(void* data);
  void set_gpu_data(void* data);
  // Adopts a host array of `size` bytes, which becomes size(): copies to and
  // from the device move that many bytes and no more. A device copy too
  // small for the new size is let go (freed when it is this buffer's own).
  void set_cpu_data(void* data, size_t size);

  // Starts copying the host copy to the device on `stream`; the head is
  // HEAD_SYNCED at once, and the caller synchronizes the stream before anybody
  // reads the device copy or writes the host copy. Requires HEAD_AT_CPU.
  void async_gpu_push(const cudaStream_t& stream);

  HeadState head() const { return head_; }
  size_t size() const { return byte_size_; }

 private:
  void to_cpu();
  void to_gpu();
  void allocate_host();
  void allocate_device();
  void free_host();
  void free_device();

  void* host_ptr_;
  void* device_ptr_;
  size_t byte_size_;
  HeadState head_;
  bool owns_host_;
  // Meaningful while owns_host_: the host copy came from cudaMallocHost.
  bool host_pinned_;
  bool owns_device_;
  // The device that was current when the device copy was allocated; -1 until
  // then. Adopting a foreign device array leaves it as it was.
  int device_id_;

  DISABLE_COPY_AND_ASSIGN(SyncedMemory);
};

}  // namespace kessra

#endif  // KESSRA_SYNCEDMEM_HPP_
