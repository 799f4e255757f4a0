// Activation forward and backward of the host build.
#include <cmath>

#include "kessra_cudnn/cudnn.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {
namespace {

// Works on one element and keeps no state, so Forward can call it in any order. The switch has no
// default; a mode outside the three cases falls through to the return below it.
template <typename T>
T Activate(cudnnActivationMode_t mode, T x) {
  switch (mode) {
    // A very negative x makes exp(-x) overflow to infinity, and the quotient then becomes 0, the
    // right limit.
    case CUDNN_ACTIVATION_SIGMOID: return T(1) / (T(1) + std::exp(-x));
    case CUDNN_ACTIVATION_RELU: return x < T(0) ? T(0) : x;  // NaN stays NaN
    case CUDNN_ACTIVATION_TANH: return std::tanh(x);
  }
  // Acts as the identity, but the entry point turns such modes away through KnownMode first.
  return x;
}

// The gradient with respect to x of one element, from its output y, its
// output gradient dy and its input x.
template <typename T>
T Differentiate(cudnnActivationMode_t mode, T y, T dy, T x) {
  // Sigmoid and tanh need only y, which spares another exp or tanh: with y = 0.5 and dy = 2,
  // sigmoid gives 2 * 0.5 * 0.5 = 0.5 and tanh gives 2 * (1 - 0.25) = 1.5.
  switch (mode) {
    case CUDNN_ACTIVATION_SIGMOID: return dy * y * (T(1) - y);
    // The test is strict, so the gradient at x = 0 is 0. A NaN x also fails it and yields 0,
    // unlike in the forward direction.
    case CUDNN_ACTIVATION_RELU: return x > T(0) ? dy : T(0);
    case CUDNN_ACTIVATION_TANH: return dy * (T(1) - y * y);
  }
  return dy;
}

// A mode added to the two switches must be added here too, or both entry points keep answering
// CUDNN_STATUS_BAD_PARAM for it.
bool KnownMode(cudnnActivationMode_t mode) {
  return mode == CUDNN_ACTIVATION_SIGMOID || mode == CUDNN_ACTIVATION_RELU ||
         mode == CUDNN_ACTIVATION_TANH;
}

// The loop bounds come from xd alone, so yd must cover the same four extents. A zero extent leaves
// y untouched.
template <typename T>
void Forward(cudnnActivationMode_t mode, T alpha, const TensorDescriptor& xd,
             const T* x, T beta, const TensorDescriptor& yd, T* y) {
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c)
      for (int h = 0; h < xd.dims[2]; ++h)
        for (int w = 0; w < xd.dims[3]; ++w) {
          // Each tensor is indexed through its own descriptor, so x and y may be laid out
          // differently. The input is read before its output is written, which lets x and y be one
          // buffer when their layouts agree.
          const T value = Activate(mode, x[host::Offset(xd, n, c, h, w)]);
          host::Blend(alpha, value, beta, &y[host::Offset(yd, n, c, h, w)]);
        }
}

// Here yd sets the bounds, and the other three descriptors must cover the same extents.
template <typename T>
void Backward(cudnnActivationMode_t mode, T alpha, const TensorDescriptor& yd,
              const T* y, const TensorDescriptor& dyd, const T* dy,
              const TensorDescriptor& xd, const T* x, T beta,
              const TensorDescriptor& dxd, T* dx) {
  for (int n = 0; n < yd.dims[0]; ++n)
    for (int c = 0; c < yd.dims[1]; ++c)
      for (int h = 0; h < yd.dims[2]; ++h)
        for (int w = 0; w < yd.dims[3]; ++w) {
          // All three inputs are loaded whatever the mode, so even sigmoid, which ignores x, needs
          // a readable x buffer.
          const T value = Differentiate(mode, y[host::Offset(yd, n, c, h, w)],
                                        dy[host::Offset(dyd, n, c, h, w)],
                                        x[host::Offset(xd, n, c, h, w)]);
          host::Blend(alpha, value, beta, &dx[host::Offset(dxd, n, c, h, w)]);
        }
}

}  // namespace

cudnnStatus_t cudnnActivationForward(cudnnHandle_t handle,
                                     cudnnActivationMode_t mode,
                                     const void* alpha,
                                     const cudnnTensorDescriptor_t src_desc,
                                     const void* src_data, const void* beta,
                                     const cudnnTensorDescriptor_t dest_desc,
                                     void* dest_data) {
  // Runs first because the descriptors are dereferenced further down.
  const cudnnStatus_t status =
      host::CheckOperands(handle, {src_desc, dest_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // Both scalars are required even when their value would be 0 or 1, since they are dereferenced
  // below.
  if (!KnownMode(mode) || alpha == nullptr || beta == nullptr ||
      src_data == nullptr || dest_data == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t memory = host::CheckMemory(
      handle, alpha, beta, {{src_desc, src_data}, {dest_desc, dest_data}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  // The source type decides how the scalars and both buffers are read: float tensors take float
  // alpha and beta, anything else is read as double.
  if (src_desc->data_type == CUDNN_DATA_FLOAT) {
    Forward(mode, *static_cast<const float*>(alpha), *src_desc,
            static_cast<const float*>(src_data),
            *static_cast<const float*>(beta), *dest_desc,
            static_cast<float*>(dest_data));
  } else {
    Forward(mode, *static_cast<const double*>(alpha), *src_desc,
            static_cast<const double*>(src_data),
            *static_cast<const double*>(beta), *dest_desc,
            static_cast<double*>(dest_data));
  }
  return CUDNN_STATUS_SUCCESS;
}

// The src tensor is the forward output y and dest is the forward input x; src_diff holds dy, and
// dest_diff receives dx. Swapping src and dest would still compile but give wrong gradients.
cudnnStatus_t cudnnActivationBackward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const cudnnTensorDescriptor_t src_diff_desc, const void* src_diff_data,
    const cudnnTensorDescriptor_t dest_desc, const void* dest_data,
    const void* beta, const cudnnTensorDescriptor_t dest_diff_desc,
    void* dest_diff_data) {
  const cudnnStatus_t status = host::CheckOperands(
      handle, {src_desc, src_diff_desc, dest_desc, dest_diff_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (!KnownMode(mode) || alpha == nullptr || beta == nullptr ||
      src_data == nullptr || src_diff_data == nullptr || dest_data == nullptr ||
      dest_diff_data == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t memory =
      host::CheckMemory(handle, alpha, beta,
                        {{src_desc, src_data},
                         {src_diff_desc, src_diff_data},
                         {dest_desc, dest_data},
                         {dest_diff_desc, dest_diff_data}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  // Arguments go on in the order y, dy, x, dx, and the type of y is applied to all four buffers
  // and both scalars.
  if (src_desc->data_type == CUDNN_DATA_FLOAT) {
    Backward(mode, *static_cast<const float*>(alpha), *src_desc,
             static_cast<const float*>(src_data), *src_diff_desc,
             static_cast<const float*>(src_diff_data), *dest_desc,
             static_cast<const float*>(dest_data),
             *static_cast<const float*>(beta), *dest_diff_desc,
             static_cast<float*>(dest_diff_data));
  } else {
    Backward(mode, *static_cast<const double*>(alpha), *src_desc,
             static_cast<const double*>(src_data), *src_diff_desc,
             static_cast<const double*>(src_diff_data), *dest_desc,
             static_cast<const double*>(dest_data),
             *static_cast<const double*>(beta), *dest_diff_desc,
             static_cast<double*>(dest_diff_data));
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace kessra_cudnn
