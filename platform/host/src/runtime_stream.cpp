// Streams and events. Work issued to a stream is done when the call that
// issued it returns, so waiting never blocks and an event's time is the host
// clock at its record.
#include <chrono>

#include "kessra_host/cuda_runtime.hpp"
#include "state.hpp"

using kessra_host::internal::current_device;
using kessra_host::internal::result;
using kessra_host::internal::State;
using kessra_host::internal::state;

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether `stream` is the default stream or a live one; the caller holds the
// mutex.
bool stream_live_locked(const State& s, cudaStream_t stream) {
  return stream == nullptr || s.streams.count(stream) != 0;
}

}  // namespace

namespace kessra_host {
namespace internal {

// The device of `stream` (the current device for the default stream), or -1
// when it is not live; the caller holds the mutex.
int stream_device_locked(const State& s, cudaStream_t stream, int current) {
  if (stream == nullptr) return current;
  return s.streams.count(stream) != 0 ? stream->device : -1;
}

}  // namespace internal
}  // namespace kessra_host

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream,
                                      unsigned int flags) {
  if (stream == nullptr) return result(cudaErrorInvalidValue);
  if (flags != cudaStreamDefault && flags != cudaStreamNonBlocking) {
    return result(cudaErrorInvalidValue);
  }
  const int device = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.device_count == 0) return result(cudaErrorNoDevice);
  cudaStream_t created = new CUstream_st{device, flags};
  s.streams.insert(created);
  *stream = created;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (stream == nullptr || s.streams.erase(stream) == 0) {
    return result(cudaErrorInvalidResourceHandle);
  }
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!stream_live_locked(s, stream))
    return result(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr) return result(cudaErrorInvalidValue);
  constexpr unsigned int kKnownFlags =
      cudaEventBlockingSync | cudaEventDisableTiming;
  if ((flags & ~kKnownFlags) != 0) return result(cudaErrorInvalidValue);
  const int device = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.device_count == 0) return result(cudaErrorNoDevice);
  cudaEvent_t created = new CUevent_st{device, flags, false, 0};
  s.events.insert(created);
  *event = created;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (event == nullptr || s.events.erase(event) == 0) {
    return result(cudaErrorInvalidResourceHandle);
  }
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  const int current = current_device();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (event == nullptr || s.events.count(event) == 0) {
    return result(cudaErrorInvalidResourceHandle);
  }
  // An event is recorded only on a stream of its own device.
  const int stream_device =
      kessra_host::internal::stream_device_locked(s, stream, current);
  if (stream_device != event->device) {
    return result(cudaErrorInvalidResourceHandle);
  }
  event->recorded = true;
  event->recorded_ns = steady_now_ns();
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (event == nullptr || s.events.count(event) == 0) {
    return result(cudaErrorInvalidResourceHandle);
  }
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start,
                                 cudaEvent_t end) {
  if (ms == nullptr) return result(cudaErrorInvalidValue);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (start == nullptr || end == nullptr || s.events.count(start) == 0 ||
      s.events.count(end) == 0) {
    return result(cudaErrorInvalidResourceHandle);
  }
  // Both must be recorded, keep timing, and belong to one device.
  if (!start->recorded || !end->recorded ||
      ((start->flags | end->flags) & cudaEventDisableTiming) != 0 ||
      start->device != end->device) {
    return result(cudaErrorInvalidResourceHandle);
  }
  *ms = static_cast<float>(
      static_cast<double>(end->recorded_ns - start->recorded_ns) / 1e6);
  return cudaSuccess;
}
