// The memory checks of the host build: what a GPU would refuse, refused here
// too, so that a host pointer handed to a call fails on this machine as it
// would on a real one.
#include "kessra_cudnn/cudnn.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "kessra_host/kernel.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {
namespace host {

std::size_t SpanBytes(const TensorDescriptor& desc) {
  std::size_t last = 0;
  for (int i = 0; i < 4; ++i) {
    last += static_cast<std::size_t>(desc.dims[i] - 1) *
            static_cast<std::size_t>(desc.strides[i]);
  }
  const std::size_t element =
      desc.data_type == CUDNN_DATA_DOUBLE ? sizeof(double) : sizeof(float);
  return (last + 1) * element;
}

namespace {

bool IsDeviceMemory(const void* p) {
  cudaPointerAttributes attributes;
  if (cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attributes.type == cudaMemoryTypeDevice;
}

}  // namespace

cudnnStatus_t CheckMemory(
    cudnnHandle_t handle, const void* alpha, const void* beta,
    std::initializer_list<std::pair<cudnnTensorDescriptor_t, const void*>>
        tensors) {
  for (const auto& tensor : tensors) {
    const cudnnStatus_t status = CheckMemory(
        handle, alpha, beta, {{tensor.second, SpanBytes(*tensor.first)}});
    if (status != CUDNN_STATUS_SUCCESS) return status;
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t CheckMemory(
    cudnnHandle_t handle, const void* alpha, const void* beta,
    std::initializer_list<std::pair<const void*, std::size_t>> spans) {
  if (IsDeviceMemory(alpha) || IsDeviceMemory(beta)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    // No device any more: nothing can run, and the failed query is the
    // library's business, not the caller's next check.
    cudaGetLastError();
    return CUDNN_STATUS_EXECUTION_FAILED;
  }
  if (device != handle->device) return CUDNN_STATUS_EXECUTION_FAILED;
  for (const auto& span : spans) {
    if (!kessra_host::internal::reachable_from_device(device, span.first,
                                                      span.second)) {
      return CUDNN_STATUS_EXECUTION_FAILED;
    }
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace host
}  // namespace kessra_cudnn
