// Softmax forward and backward of the host build: over C at every (n, h, w).
#include <cmath>
#include <vector>

#include "kessra_cudnn/cudnn.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {
namespace {

// Computes softmax over the channels of a 4-D tensor, and its gradient, directly in host memory.
// Both entry points work alike: they check descriptors, variant, pointers and memory, in that
// order, then read the scaling factors and run a float or double template. A failed check returns
// its status before any output is written. The templates check nothing themselves and rely on
// equal extents and data types, while each tensor keeps its own strides. Backward takes the output
// of the forward pass, not its input.
bool KnownVariant(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode) {
  return algorithm == CUDNN_SOFTMAX_ACCURATE &&
         mode == CUDNN_SOFTMAX_MODE_CHANNEL;
}

template <typename T>
void Forward(T alpha, const TensorDescriptor& xd, const T* x, T beta,
             const TensorDescriptor& yd, T* y) {
  // The source's extents serve for both tensors, since the caller has checked that they match;
  // strides may differ, so each access goes through Offset with its own descriptor.
  const int channels = xd.dims[1];
  // The column is read whole before any of it is written, so source and
  // destination may be the same memory.
  std::vector<T> column(channels);
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int h = 0; h < xd.dims[2]; ++h)
      for (int w = 0; w < xd.dims[3]; ++w) {
        // Starting from channel 0 rather than from zero keeps the maximum right when every value
        // is negative.
        T max = x[host::Offset(xd, n, 0, h, w)];
        for (int c = 0; c < channels; ++c) {
          column[c] = x[host::Offset(xd, n, c, h, w)];
          if (column[c] > max) max = column[c];
        }
        T sum = 0;
        for (int c = 0; c < channels; ++c) {
          // With finite input the largest element becomes exp(0) = 1, so nothing overflows and the
          // sum is at least 1. For (1000, 1001), where plain exp would overflow, this gives about
          // (0.368, 1), sum 1.368 and results (0.269, 0.731).
          column[c] = std::exp(column[c] - max);
          sum += column[c];
        }
        for (int c = 0; c < channels; ++c) {
          host::Blend(alpha, column[c] / sum, beta,
                      &y[host::Offset(yd, n, c, h, w)]);
        }
      }
}

template <typename T>
void Backward(T alpha, const TensorDescriptor& yd, const T* y,
              const TensorDescriptor& dyd, const T* dy, T beta,
              const TensorDescriptor& dxd, T* dx) {
  for (int n = 0; n < yd.dims[0]; ++n)
    for (int h = 0; h < yd.dims[2]; ++h)
      for (int w = 0; w < yd.dims[3]; ++w) {
        // The dot product stands in for the full Jacobian of the softmax. It needs every channel
        // of dy, so it must be finished before the second loop writes, which may overwrite dy.
        T dot = 0;
        for (int c = 0; c < yd.dims[1]; ++c) {
          dot += dy[host::Offset(dyd, n, c, h, w)] *
                 y[host::Offset(yd, n, c, h, w)];
        }
        // Each element's gradient reads only its own dy, so dx may be dy.
        for (int c = 0; c < yd.dims[1]; ++c) {
          // For y = (0.25, 0.75) and dy = (1, 0), dot is 0.25 and the values are 0.1875 and
          // -0.1875. They cancel because the y of a column sum to 1.
          const T value = y[host::Offset(yd, n, c, h, w)] *
                          (dy[host::Offset(dyd, n, c, h, w)] - dot);
          host::Blend(alpha, value, beta, &dx[host::Offset(dxd, n, c, h, w)]);
        }
      }
}

}  // namespace

cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle,
                                  cudnnSoftmaxAlgorithm_t algorithm,
                                  cudnnSoftmaxMode_t mode, const void* alpha,
                                  const cudnnTensorDescriptor_t src_desc,
                                  const void* src_data, const void* beta,
                                  const cudnnTensorDescriptor_t dest_desc,
                                  void* dest_data) {
  // This comes first because the later steps dereference the descriptors.
  const cudnnStatus_t status =
      host::CheckOperands(handle, {src_desc, dest_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (!KnownVariant(algorithm, mode) || alpha == nullptr || beta == nullptr ||
      src_data == nullptr || dest_data == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Must pass before alpha and beta are dereferenced below, as it refuses scaling factors that lie
  // in device memory.
  const cudnnStatus_t memory = host::CheckMemory(
      handle, alpha, beta, {{src_desc, src_data}, {dest_desc, dest_data}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  // One descriptor's type decides every cast, as the types were found equal. The scaling factors
  // are read in that type too, so double tensors need pointers to double.
  if (src_desc->data_type == CUDNN_DATA_FLOAT) {
    Forward(*static_cast<const float*>(alpha), *src_desc,
            static_cast<const float*>(src_data),
            *static_cast<const float*>(beta), *dest_desc,
            static_cast<float*>(dest_data));
  } else {
    Forward(*static_cast<const double*>(alpha), *src_desc,
            static_cast<const double*>(src_data),
            *static_cast<const double*>(beta), *dest_desc,
            static_cast<double*>(dest_data));
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSoftmaxBackward(cudnnHandle_t handle,
                                   cudnnSoftmaxAlgorithm_t algorithm,
                                   cudnnSoftmaxMode_t mode, const void* alpha,
                                   const cudnnTensorDescriptor_t src_desc,
                                   const void* src_data,
                                   const cudnnTensorDescriptor_t src_diff_desc,
                                   const void* src_diff_data, const void* beta,
                                   const cudnnTensorDescriptor_t dest_diff_desc,
                                   void* dest_diff_data) {
  const cudnnStatus_t status =
      host::CheckOperands(handle, {src_desc, src_diff_desc, dest_diff_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // All three data pointers are required, even when beta is 0 and the old gradient goes unread.
  if (!KnownVariant(algorithm, mode) || alpha == nullptr || beta == nullptr ||
      src_data == nullptr || src_diff_data == nullptr ||
      dest_diff_data == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t memory =
      host::CheckMemory(handle, alpha, beta,
                        {{src_desc, src_data},
                         {src_diff_desc, src_diff_data},
                         {dest_diff_desc, dest_diff_data}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  if (src_desc->data_type == CUDNN_DATA_FLOAT) {
    // The source goes in as y, the forward result, so no exponentials are computed again.
    Backward(*static_cast<const float*>(alpha), *src_desc,
             static_cast<const float*>(src_data), *src_diff_desc,
             static_cast<const float*>(src_diff_data),
             *static_cast<const float*>(beta), *dest_diff_desc,
             static_cast<float*>(dest_diff_data));
  } else {
    Backward(*static_cast<const double*>(alpha), *src_desc,
             static_cast<const double*>(src_data), *src_diff_desc,
             static_cast<const double*>(src_diff_data),
             *static_cast<const double*>(beta), *dest_diff_desc,
             static_cast<double*>(dest_diff_data));
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace kessra_cudnn
