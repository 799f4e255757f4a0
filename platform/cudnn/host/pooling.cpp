// Pooling descriptors, forward and backward of the host build.
#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <new>
#include <vector>

#include "kessra_cudnn/cudnn.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {
namespace {

// One window of a plane: its extent clipped to the padded input (the
// average's divisor) and to the input (the cells read). The extents are
// formed in 64 bits: a window may be far larger than its input.
struct Window {
  // Half-open ranges of input rows and columns: the start is read, the end is not. A start equal
  // to its end marks a window with no input cell.
  int h_start, h_end, w_start, w_end;
  // Counts padding cells along with input cells, so it can exceed the number of cells read.
  int64_t divisor;
};

// With a 4x4 input, window 3, stride 2 and padding 1, output (0, 0) spans -1 to 2 on each axis:
// the divisor is 9 and the cells read are rows and columns 0 and 1. Output (2, 2) starts at 3 and
// is cut at 5, the end of the padding, so its divisor is 4 and it reads one cell.
Window WindowAt(const PoolingDescriptor& pool, int height, int width, int ph,
                int pw) {
  // Widening the index first makes the product with the stride 64-bit as well.
  const int64_t h_start = int64_t{ph} * pool.stride[0] - pool.pad[0];
  const int64_t w_start = int64_t{pw} * pool.stride[1] - pool.pad[1];
  const int64_t h_end =
      std::min(h_start + pool.window[0], int64_t{height} + pool.pad[0]);
  const int64_t w_end =
      std::min(w_start + pool.window[1], int64_t{width} + pool.pad[1]);
  // A window that starts beyond the padded input has a negative extent. Raising each factor to 0
  // first keeps two negatives, say -1 and -2, from giving a divisor of 2.
  const int64_t divisor = std::max(h_end - h_start, int64_t{0}) *
                          std::max(w_end - w_start, int64_t{0});
  // Clipped to the input, every bound fits an int.
  auto clip = [](int64_t v, int extent) {
    return static_cast<int>(std::min(std::max(v, int64_t{0}), int64_t{extent}));
  };
  return Window{clip(h_start, height), clip(h_end, height),
                clip(w_start, width), clip(w_end, width), divisor};
}

// The first maximum of the window in row-major order, NaN never winning;
// (-1, -1) for a window without input.
template <typename T>
void MaxOf(const TensorDescriptor& xd, const T* x, int n, int c,
           const Window& win, T* value, int* at_h, int* at_w) {
  *value = T(-FLT_MAX);
  *at_h = *at_w = -1;
  for (int h = win.h_start; h < win.h_end; ++h)
    for (int w = win.w_start; w < win.w_end; ++w) {
      const T v = x[host::Offset(xd, n, c, h, w)];
      // The strict test keeps the earliest of equal values and is false for NaN. A window of
      // nothing but NaN therefore ends like an empty one, with the start value and position (-1,
      // -1).
      if (v > *value) {
        *value = v;
        *at_h = h;
        *at_w = w;
      }
    }
}

// The output size comes from yd and is not derived from the window settings. Output cells whose
// window misses the input still get a value: 0 for the average, -FLT_MAX for the maximum. Since x
// is read after earlier outputs are written, y must not overlap it.
template <typename T>
void Forward(const PoolingDescriptor& pool, T alpha, const TensorDescriptor& xd,
             const T* x, T beta, const TensorDescriptor& yd, T* y) {
  const int height = xd.dims[2], width = xd.dims[3];
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c)
      for (int ph = 0; ph < yd.dims[2]; ++ph)
        for (int pw = 0; pw < yd.dims[3]; ++pw) {
          const Window win = WindowAt(pool, height, width, ph, pw);
          T value = 0;
          if (pool.mode == CUDNN_POOLING_MAX) {
            int h, w;
            MaxOf(xd, x, n, c, win, &value, &h, &w);
          } else {
            for (int h = win.h_start; h < win.h_end; ++h)
              for (int w = win.w_start; w < win.w_end; ++w)
                value += x[host::Offset(xd, n, c, h, w)];
            // An empty window may have a divisor of 0, and 0 / 0 would be NaN; skipping the
            // division leaves 0. Where a cell was read, the divisor is at least 1.
            if (win.h_start < win.h_end && win.w_start < win.w_end) {
              value /= static_cast<T>(win.divisor);
            }
          }
          host::Blend(alpha, value, beta, &y[host::Offset(yd, n, c, ph, pw)]);
        }
}

// Runs the windows in reverse, adding each output gradient to the cells it came from. For a row 1,
// 3, 2 with a 1x2 window, stride 1, no padding and dy = 10, 20, the maximum mode gives 0, 30, 0,
// as both windows chose the 3. The average mode gives 5, 15, 10.
template <typename T>
void Backward(const PoolingDescriptor& pool, T alpha,
              const TensorDescriptor& dyd, const T* dy,
              const TensorDescriptor& xd, const T* x, T beta,
              const TensorDescriptor& dxd, T* dx) {
  const int height = xd.dims[2], width = xd.dims[3];
  // One plane's gradient is gathered whole before it is blended into dx.
  std::vector<T> plane(static_cast<std::size_t>(height) * width);
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c) {
      // The buffer is reused, so the previous plane's sums must be cleared.
      std::fill(plane.begin(), plane.end(), T(0));
      for (int ph = 0; ph < dyd.dims[2]; ++ph)
        for (int pw = 0; pw < dyd.dims[3]; ++pw) {
          const Window win = WindowAt(pool, height, width, ph, pw);
          const T g = dy[host::Offset(dyd, n, c, ph, pw)];
          if (pool.mode == CUDNN_POOLING_MAX) {
            T value;
            int h, w;
            // The search of the forward pass is repeated on x, so the gradient goes to the same
            // cell, the first one among equals.
            MaxOf(xd, x, n, c, win, &value, &h, &w);
            // Without a maximum h is -1, and cast to an unsigned type it would index far outside
            // the plane.
            if (h >= 0) plane[static_cast<std::size_t>(h) * width + w] += g;
          } else if (win.h_start < win.h_end && win.w_start < win.w_end) {
            // The forward divisor again, padding included. A window with divisor 9 over 4 input
            // cells passes on 4/9 of its gradient; the part due to padding goes nowhere.
            const T share = g / static_cast<T>(win.divisor);
            for (int h = win.h_start; h < win.h_end; ++h)
              for (int w = win.w_start; w < win.w_end; ++w)
                plane[static_cast<std::size_t>(h) * width + w] += share;
          }
        }
      // Overlapping windows add to one cell several times, but beta must act on the old dx once,
      // so blending waits for the finished sums. Cells no window reached are blended too, with a
      // gradient of 0.
      for (int h = 0; h < height; ++h)
        for (int w = 0; w < width; ++w)
          host::Blend(alpha, plane[static_cast<std::size_t>(h) * width + w],
                      beta, &dx[host::Offset(dxd, n, c, h, w)]);
    }
}

// x and y: each set, of one data type, with the same items and channels.
cudnnStatus_t CheckPair(cudnnHandle_t handle, cudnnPoolingDescriptor_t pool,
                        cudnnTensorDescriptor_t y, cudnnTensorDescriptor_t x) {
  // A pooling descriptor that was created but never set has no usable window, so is_set is tested
  // along with null.
  if (pool == nullptr || !pool->is_set) return CUDNN_STATUS_BAD_PARAM;
  cudnnStatus_t status = host::CheckOperands(handle, {y});
  if (status == CUDNN_STATUS_SUCCESS) status = host::CheckOperands(handle, {x});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // Heights and widths are left out, since pooling changes them; neither is the output size
  // compared with what the window settings would give.
  if (x->data_type != y->data_type || x->dims[0] != y->dims[0] ||
      x->dims[1] != y->dims[1]) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace

cudnnStatus_t cudnnCreatePoolingDescriptor(cudnnPoolingDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  PoolingDescriptor* created = new (std::nothrow) PoolingDescriptor();
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetPooling2dDescriptor(
    cudnnPoolingDescriptor_t desc, cudnnPoolingMode_t mode, int window_height,
    int window_width, int vertical_padding, int horizontal_padding,
    int vertical_stride, int horizontal_stride) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  if (mode != CUDNN_POOLING_MAX &&
      mode != CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Padding smaller than the window ensures that the first window reaches the input: with window 3
  // and padding 2 it spans -2 to 0 and still holds cell 0.
  if (window_height <= 0 || window_width <= 0 || vertical_padding < 0 ||
      horizontal_padding < 0 || vertical_padding >= window_height ||
      horizontal_padding >= window_width || vertical_stride <= 0 ||
      horizontal_stride <= 0) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Index 0 is vertical and 1 horizontal, the order WindowAt reads them in.
  desc->mode = mode;
  desc->window[0] = window_height;
  desc->window[1] = window_width;
  desc->pad[0] = vertical_padding;
  desc->pad[1] = horizontal_padding;
  desc->stride[0] = vertical_stride;
  desc->stride[1] = horizontal_stride;
  desc->is_set = true;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyPoolingDescriptor(cudnnPoolingDescriptor_t desc) {
  delete desc;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnPoolingForward(
    cudnnHandle_t handle, const cudnnPoolingDescriptor_t pooling_desc,
    const void* alpha, const cudnnTensorDescriptor_t x_desc, const void* x,
    const void* beta, const cudnnTensorDescriptor_t y_desc, void* y) {
  // Both descriptors must pass before their types and spans are read below.
  const cudnnStatus_t status = CheckPair(handle, pooling_desc, y_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (alpha == nullptr || beta == nullptr || x == nullptr || y == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t memory =
      host::CheckMemory(handle, alpha, beta, {{x_desc, x}, {y_desc, y}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  // One branch fixes the element type for the tensors and for alpha and beta.
  if (x_desc->data_type == CUDNN_DATA_FLOAT) {
    Forward(*pooling_desc, *static_cast<const float*>(alpha), *x_desc,
            static_cast<const float*>(x), *static_cast<const float*>(beta),
            *y_desc, static_cast<float*>(y));
  } else {
    Forward(*pooling_desc, *static_cast<const double*>(alpha), *x_desc,
            static_cast<const double*>(x), *static_cast<const double*>(beta),
            *y_desc, static_cast<double*>(y));
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnPoolingBackward(
    cudnnHandle_t handle, const cudnnPoolingDescriptor_t pooling_desc,
    const void* alpha, const cudnnTensorDescriptor_t y_desc, const void* y,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx) {
  // y is held against x loosely, since their planes differ in size; then each gradient is checked
  // together with the tensor it belongs to.
  cudnnStatus_t status = CheckPair(handle, pooling_desc, y_desc, x_desc);
  if (status == CUDNN_STATUS_SUCCESS) {
    status = host::CheckOperands(handle, {y_desc, dy_desc});
  }
  if (status == CUDNN_STATUS_SUCCESS) {
    status = host::CheckOperands(handle, {x_desc, dx_desc});
  }
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // y is required and its memory checked, but Backward does not receive it: the maxima are found
  // again in x.
  if (alpha == nullptr || beta == nullptr || y == nullptr || dy == nullptr ||
      x == nullptr || dx == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t memory = host::CheckMemory(
      handle, alpha, beta,
      {{y_desc, y}, {dy_desc, dy}, {x_desc, x}, {dx_desc, dx}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  if (x_desc->data_type == CUDNN_DATA_FLOAT) {
    Backward(*pooling_desc, *static_cast<const float*>(alpha), *dy_desc,
             static_cast<const float*>(dy), *x_desc,
             static_cast<const float*>(x), *static_cast<const float*>(beta),
             *dx_desc, static_cast<float*>(dx));
  } else {
    Backward(*pooling_desc, *static_cast<const double*>(alpha), *dy_desc,
             static_cast<const double*>(dy), *x_desc,
             static_cast<const double*>(x), *static_cast<const double*>(beta),
             *dx_desc, static_cast<double*>(dx));
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace kessra_cudnn
