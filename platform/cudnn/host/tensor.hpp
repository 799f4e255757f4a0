// State behind the host build's handles and tensor descriptors, and the
// operand checks every host operation shares. "Device" memory is host memory
// in this build, so the operations read and write it directly, once the
// checks have made sure that a GPU could too.
#ifndef KESSRA_CUDNN_HOST_TENSOR_HPP_
#define KESSRA_CUDNN_HOST_TENSOR_HPP_

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "kessra_cudnn/cudnn.hpp"

namespace kessra_cudnn {

struct Context {
  int device;
  ::CUstream_st* stream = nullptr;  // the work runs in call order anyway
};

struct TensorDescriptor {
  bool is_set = false;
  cudnnDataType_t data_type = CUDNN_DATA_FLOAT;
  int dims[4] = {0, 0, 0, 0};     // n, c, h, w
  int strides[4] = {0, 0, 0, 0};  // in elements
};

struct FilterDescriptor {
  bool is_set = false;
  cudnnDataType_t data_type = CUDNN_DATA_FLOAT;
  int dims[4] = {0, 0, 0, 0};  // k, c, h, w; dense
};

struct ConvolutionDescriptor {
  bool is_set = false;
  int pad[2] = {0, 0};     // h, w
  int stride[2] = {1, 1};  // h, w
};

struct PoolingDescriptor {
  bool is_set = false;
  cudnnPoolingMode_t mode = CUDNN_POOLING_MAX;
  int window[2] = {1, 1};  // h, w
  int pad[2] = {0, 0};
  int stride[2] = {1, 1};
};

struct LRNDescriptor {
  unsigned n = 5;
  double alpha = 1e-4;
  double beta = 0.75;
  double k = 2;
};

namespace host {

// Element offset of (n, c, h, w) in a tensor.
inline long Offset(const TensorDescriptor& desc, int n, int c, int h, int w) {
  return static_cast<long>(n) * desc.strides[0] +
         static_cast<long>(c) * desc.strides[1] +
         static_cast<long>(h) * desc.strides[2] +
         static_cast<long>(w) * desc.strides[3];
}

// CUDNN_STATUS_BAD_PARAM unless the handle exists and every descriptor is
// set, with the extents and data type of the first.
inline cudnnStatus_t CheckOperands(
    cudnnHandle_t handle,
    std::initializer_list<cudnnTensorDescriptor_t> descs) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  const TensorDescriptor* first = *descs.begin();
  for (const TensorDescriptor* desc : descs) {
    if (desc == nullptr || !desc->is_set) return CUDNN_STATUS_BAD_PARAM;
    if (desc->data_type != first->data_type) return CUDNN_STATUS_BAD_PARAM;
    for (int i = 0; i < 4; ++i) {
      if (desc->dims[i] != first->dims[i]) return CUDNN_STATUS_BAD_PARAM;
    }
  }
  return CUDNN_STATUS_SUCCESS;
}

// The bytes from a tensor's first element to its last, strides included.
std::size_t SpanBytes(const TensorDescriptor& desc);

// Where a GPU would fail on the memory of a call, the status it reports:
// - CUDNN_STATUS_EXECUTION_FAILED when the handle's device is not the calling
//   thread's current device (its kernels cannot run there), or when a tensor
//   does not lie whole in memory a kernel on that device reaches (device
//   memory of it or of a peer it has enabled access to, or pinned host
//   memory): the kernel would fault on it;
// - CUDNN_STATUS_BAD_PARAM when a scaling factor is device memory, which the
//   library reads on the host.
// It leaves no runtime error pending.
cudnnStatus_t CheckMemory(
    cudnnHandle_t handle, const void* alpha, const void* beta,
    std::initializer_list<std::pair<cudnnTensorDescriptor_t, const void*>>
        tensors);

// As above, for operands given as their first byte and span.
cudnnStatus_t CheckMemory(
    cudnnHandle_t handle, const void* alpha, const void* beta,
    std::initializer_list<std::pair<const void*, std::size_t>> spans);

// out = alpha * value + beta * out; beta == 0 leaves the old out unread, so
// that whatever it held (NaN included) does not leak into the result.
template <typename T>
inline void Blend(T alpha, T value, T beta, T* out) {
  *out = beta == T(0) ? alpha * value : alpha * value + beta * *out;
}

}  // namespace host
}  // namespace kessra_cudnn

#endif  // KESSRA_CUDNN_HOST_TENSOR_HPP_
