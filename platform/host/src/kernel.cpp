// The checks a launch passes before its threads run.
#include "kessra_host/kernel.hpp"

#include "state.hpp"

namespace kessra_host {
namespace internal {

// The first check that fails decides the error: no device, then the launch shape, then shared
// memory, then the stream. result() makes that error the calling thread's last error, and false
// tells the caller not to start the launch.
bool begin_launch(const dim3& grid, const dim3& block, std::size_t shared_mem,
                  cudaStream_t stream) {
  const int device = current_device();
  cudaError_t error = cudaSuccess;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const cudaDeviceProp& p = s.devices[device].prop;
    // Widening block.x first keeps the product out of 32-bit arithmetic, where a block of 65536 x
    // 65536 x 1 would wrap to 0 threads.
    const unsigned long long threads =
        static_cast<unsigned long long>(block.x) * block.y * block.z;
    if (s.device_count == 0) {
      error = cudaErrorNoDevice;
    } else if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 ||
               threads >
                   static_cast<unsigned long long>(p.maxThreadsPerBlock) ||
               block.x > static_cast<unsigned int>(p.maxThreadsDim[0]) ||
               block.y > static_cast<unsigned int>(p.maxThreadsDim[1]) ||
               block.z > static_cast<unsigned int>(p.maxThreadsDim[2]) ||
               grid.x > static_cast<unsigned int>(p.maxGridSize[0]) ||
               grid.y > static_cast<unsigned int>(p.maxGridSize[1]) ||
               grid.z > static_cast<unsigned int>(p.maxGridSize[2])) {
      error = cudaErrorInvalidConfiguration;
    } else if (shared_mem > p.sharedMemPerBlock) {
      error = cudaErrorInvalidValue;
    } else if (stream_device_locked(s, stream, device) != device) {
      // A kernel goes only to a stream of the current device.
      error = cudaErrorInvalidResourceHandle;
    }
  }
  if (error == cudaSuccess) return true;
  result(error);
  return false;
}

// Null counts as reachable here, and for other pointers just the one byte at p is looked up.
bool reachable_from_current_device(const void* p) {
  return p == nullptr || reachable(current_device(), p, 1);
}

bool reachable_from_device(int device, const void* p, std::size_t bytes) {
  return reachable(device, p, bytes);
}

// Gives -1 for a stream that is not live; the default stream yields the calling thread's current
// device.
int stream_device(cudaStream_t stream) {
  const int current = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return stream_device_locked(s, stream, current);
}

void record_launch_error(cudaError_t error) { result(error); }

}  // namespace internal
}  // namespace kessra_host
