#include "kessra/syncedmem.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {
// The alignment of the host memory allocated here: one cache line.
constexpr size_t kHostAlignment = 64;
}  // namespace

SyncedMemory::SyncedMemory(size_t size)
    : host_ptr_(nullptr),
      device_ptr_(nullptr),
      byte_size_(size),
      head_(HEAD_UNINITIALIZED),
      owns_host_(false),
      host_pinned_(false),
      owns_device_(false),
      device_id_(-1) {}

SyncedMemory::~SyncedMemory() {
  ScopedLoggingChecks logging;
  if (host_ptr_ && owns_host_) {
    free_host();
  }
  if (device_ptr_ && owns_device_) {
    free_device();
  }
}

// The kind of host memory follows the thread's mode at allocation time and is
// remembered, so that freeing matches it whatever the mode is later.
void SyncedMemory::allocate_host() {
  if (Kessra::mode() == Kessra::GPU) {
    CUDA_CHECK(cudaMallocHost(&host_ptr_, byte_size_));
    host_pinned_ = true;
  } else {
    // Vector loads and the products' packing run fastest on whole cache
    // lines; plain malloc leaves the data 16 bytes off one.
    void** ptr = &host_ptr_;
    if (posix_memalign(ptr, kHostAlignment, std::max<size_t>(byte_size_, 1)) !=
        0) {
      *ptr = nullptr;
    }
    host_pinned_ = false;
    CHECK(*ptr) << "host allocation of size " << byte_size_ << " failed";
  }
}

void SyncedMemory::free_host() {
  if (host_pinned_) {
    CUDA_CHECK(cudaFreeHost(host_ptr_));
  } else {
    free(host_ptr_);
  }
  host_ptr_ = nullptr;
}

void SyncedMemory::allocate_device() {
  CUDA_CHECK(cudaGetDevice(&device_id_));
  CUDA_CHECK(cudaMalloc(&device_ptr_, byte_size_));
  owns_device_ = true;
}

// Frees the device copy on the device it was allocated on and leaves the
// caller's current device as it was.
void SyncedMemory::free_device() {
  // The calls whose results are ignored take the error they may leave, so
  // that a later launch check of the thread does not report it.
  int initial_device = -1;
  if (cudaGetDevice(&initial_device) != cudaSuccess) {
    static_cast<void>(cudaGetLastError());
  }
  if (device_id_ != -1) {
    CUDA_CHECK(cudaSetDevice(device_id_));
  }
  CUDA_CHECK(cudaFree(device_ptr_));
  if (cudaSetDevice(initial_device) != cudaSuccess) {
    static_cast<void>(cudaGetLastError());
  }
  device_ptr_ = nullptr;
}

void SyncedMemory::to_cpu() {
  switch (head_) {
    case HEAD_UNINITIALIZED:
      allocate_host();
      // A buffer of no bytes may come back as no pointer at all, which
      // memset must not be given even for a length of 0.
      if (byte_size_ > 0) memset(host_ptr_, 0, byte_size_);
      head_ = HEAD_AT_CPU;
      owns_host_ = true;
      break;
    case HEAD_AT_GPU:
      if (host_ptr_ == nullptr) {
        allocate_host();
        owns_host_ = true;
      }
      kessra_gpu_memcpy(byte_size_, device_ptr_, host_ptr_);
      head_ = HEAD_SYNCED;
      break;
    case HEAD_AT_CPU:
    case HEAD_SYNCED: break;
  }
}

void SyncedMemory::to_gpu() {
  switch (head_) {
    case HEAD_UNINITIALIZED:
      allocate_device();
      kessra_gpu_memset(byte_size_, 0, device_ptr_);
      head_ = HEAD_AT_GPU;
      break;
    case HEAD_AT_CPU:
      if (device_ptr_ == nullptr) {
        allocate_device();
      }
      kessra_gpu_memcpy(byte_size_, host_ptr_, device_ptr_);
      head_ = HEAD_SYNCED;
      break;
    case HEAD_AT_GPU:
    case HEAD_SYNCED: break;
  }
}

const void* SyncedMemory::cpu_data() {
  to_cpu();
  return host_ptr_;
}

void* SyncedMemory::mutable_cpu_data() {
  to_cpu();
  head_ = HEAD_AT_CPU;
  return host_ptr_;
}

const void* SyncedMemory::gpu_data() {
  to_gpu();
  return device_ptr_;
}

void* SyncedMemory::mutable_gpu_data() {
  to_gpu();
  head_ = HEAD_AT_GPU;
  return device_ptr_;
}

void SyncedMemory::set_cpu_data(void* data) {
  CHECK(data);
  if (owns_host_) {
    free_host();
  }
  host_ptr_ = data;
  head_ = HEAD_AT_CPU;
  owns_host_ = false;
}

void SyncedMemory::set_cpu_data(void* data, size_t size) {
  CHECK(data);
  // The device copy holds byte_size_ bytes: enough for a smaller size, too
  // few for a larger one, which gets a device copy of its own when asked.
  if (size > byte_size_ && device_ptr_ != nullptr) {
    if (owns_device_) free_device();
    device_ptr_ = nullptr;
    owns_device_ = false;
  }
  set_cpu_data(data);
  byte_size_ = size;
}

void SyncedMemory::set_gpu_data(void* data) {
  CHECK(data);
  if (owns_device_) {
    free_device();
  }
  device_ptr_ = data;
  head_ = HEAD_AT_GPU;
  owns_device_ = false;
}

void SyncedMemory::async_gpu_push(const cudaStream_t& stream) {
  CHECK(head_ == HEAD_AT_CPU);
  if (device_ptr_ == nullptr) {
    allocate_device();
  }
  CUDA_CHECK(cudaMemcpyAsync(device_ptr_, host_ptr_, byte_size_,
                             cudaMemcpyHostToDevice, stream));
  head_ = HEAD_SYNCED;
}

}  // namespace kessra
