#include "kessra/common.hpp"
#include "kessra/util/im2col.hpp"

// Every kernel here runs one grid-stride pass over its n work items in
// kessra_get_blocks(n) blocks of kCudaNumThreads threads on the default
// stream. A routine with no work item launches nothing: a grid of zero blocks
// is a launch the runtime refuses, and the launch check would stop the process
// over an empty image or column buffer.
//
// Each work item writes only its own outputs, so no atomics are needed; col2im
// is a gather (one thread per image element sums what covers it), with no
// zeroing pass.

namespace kessra {

// Work item: one channel and output position; it writes that position's
// entry in each of the channel's kernel_h * kernel_w rows.
template <typename Dtype>
__global__ void im2col_gpu_kernel(const int n, const Dtype* data_im,
                                  const int height, const int width,
                                  const int kernel_h, const int kernel_w,
                                  const int pad_h, const int pad_w,
                                  const int stride_h, const int stride_w,
                                  const int height_col, const int width_col,
                                  Dtype* data_col) {
  CUDA_KERNEL_LOOP(index, n) {
    const int w_col = index % width_col;
    const int h_index = index / width_col;
    const int h_col = h_index % height_col;
    const int c_im = h_index / height_col;
    const int h_offset = h_col * stride_h - pad_h;
    const int w_offset = w_col * stride_w - pad_w;
    const int positions = height_col * width_col;
    Dtype* col = data_col + (c_im * kernel_h * kernel_w) * positions +
                 h_col * width_col + w_col;
    const Dtype* im = data_im + c_im * height * width;
    for (int i = 0; i < kernel_h; ++i) {
      const int h_im = h_offset + i;
      for (int j = 0; j < kernel_w; ++j) {
        const int w_im = w_offset + j;
        *col = (h_im >= 0 && w_im >= 0 && h_im < height && w_im < width)
                   ? im[h_im * width + w_im]
                   : Dtype(0);
        col += positions;
      }
    }
  }
}

template <typename Dtype>
void im2col_gpu(const Dtype* data_im, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_col) {
  const int height_col = (height + 2 * pad_h - kernel_h) / stride_h + 1;
  const int width_col = (width + 2 * pad_w - kernel_w) / stride_w + 1;
  // No output position (or no channel) means no work item.
  if (channels <= 0 || height_col <= 0 || width_col <= 0) return;
  const int num_kernels = channels * height_col * width_col;
  KESSRA_LAUNCH(im2col_gpu_kernel<Dtype>, kessra_get_blocks(num_kernels),
                kCudaNumThreads, num_kernels, data_im, height, width, kernel_h,
                kernel_w, pad_h, pad_w, stride_h, stride_w, height_col,
                width_col, data_col);
  CUDA_POST_KERNEL_CHECK;
}

template void im2col_gpu<float>(const float* data_im, const int channels,
                                const int height, const int width,
                                const int kernel_h, const int kernel_w,
                                const int pad_h, const int pad_w,
                                const int stride_h, const int stride_w,
                                float* data_col);
template void im2col_gpu<double>(const double* data_im, const int channels,
                                 const int height, const int width,
                                 const int kernel_h, const int kernel_w,
                                 const int pad_h, const int pad_w,
                                 const int stride_h, const int stride_w,
                                 double* data_col);

// Work item: one image element; it sums the column entries of every window
// that covers it, in padded coordinates.
template <typename Dtype>
__global__ void col2im_gpu_kernel(const int n, const Dtype* data_col,
                                  const int height, const int width,
                                  const int /*channels*/, const int kernel_h,
                                  const int kernel_w, const int pad_h,
                                  const int pad_w, const int stride_h,
                                  const int stride_w, const int height_col,
                                  const int width_col, Dtype* data_im) {
  CUDA_KERNEL_LOOP(index, n) {
    Dtype val = 0;
    const int w_im = index % width + pad_w;
    const int h_im = (index / width) % height + pad_h;
    const int c_im = index / (width * height);
    const int w_col_start =
        (w_im < kernel_w) ? 0 : (w_im - kernel_w) / stride_w + 1;
    const int w_col_end = min(w_im / stride_w + 1, width_col);
    const int h_col_start =
        (h_im < kernel_h) ? 0 : (h_im - kernel_h) / stride_h + 1;
    const int h_col_end = min(h_im / stride_h + 1, height_col);
    const int positions = height_col * width_col;
    for (int h_col = h_col_start; h_col < h_col_end; ++h_col) {
      for (int w_col = w_col_start; w_col < w_col_end; ++w_col) {
        const int h_k = h_im - h_col * stride_h;
        const int w_k = w_im - w_col * stride_w;
        const int row = (c_im * kernel_h + h_k) * kernel_w + w_k;
        val += data_col[row * positions + h_col * width_col + w_col];
      }
    }
    data_im[index] = val;
  }
}

template <typename Dtype>
void col2im_gpu(const Dtype* data_col, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_im) {
  const int height_col = (height + 2 * pad_h - kernel_h) / stride_h + 1;
  const int width_col = (width + 2 * pad_w - kernel_w) / stride_w + 1;
  const int num_kernels = channels * height * width;
  if (num_kernels <= 0) return;
  KESSRA_LAUNCH(col2im_gpu_kernel<Dtype>, kessra_get_blocks(num_kernels),
                kCudaNumThreads, num_kernels, data_col, height, width, channels,
                kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                height_col, width_col, data_im);
  CUDA_POST_KERNEL_CHECK;
}

template void col2im_gpu<float>(const float* data_col, const int channels,
                                const int height, const int width,
                                const int kernel_h, const int kernel_w,
                                const int pad_h, const int pad_w,
                                const int stride_h, const int stride_w,
                                float* data_im);
template void col2im_gpu<double>(const double* data_col, const int channels,
                                 const int height, const int width,
                                 const int kernel_h, const int kernel_w,
                                 const int pad_h, const int pad_w,
                                 const int stride_h, const int stride_w,
                                 double* data_im);

// Work item: one channel and output position (the position varies fastest).
// The shape arrays live in device memory and are read as needed; d_iter is
// the odometer over the kernel offsets.
template <typename Dtype, int num_axes>
__global__ void im2col_nd_gpu_kernel(const int n, const Dtype* data_im,
                                     const int* im_shape, const int* col_shape,
                                     const int* kernel_shape, const int* pad,
                                     const int* stride, Dtype* data_col) {
  int d_iter[num_axes];
  CUDA_KERNEL_LOOP(index, n) {
    int positions = 1;
    int kernel_size = 1;
    for (int a = 0; a < num_axes; ++a) {
      positions *= col_shape[a + 1];
      kernel_size *= kernel_shape[a];
      d_iter[a] = 0;
    }
    const int c = index / positions;
    const int position = index % positions;
    Dtype* col = data_col + c * kernel_size * positions + position;
    bool more = true;
    while (more) {
      bool in_range = true;
      int im_index = 0;
      int im_stride = 1;
      int rest = position;
      for (int a = num_axes - 1; a >= 0; --a) {
        const int o = rest % col_shape[a + 1];
        rest /= col_shape[a + 1];
        const int coord = o * stride[a] - pad[a] + d_iter[a];
        in_range &= coord >= 0 && coord < im_shape[a + 1];
        im_index += coord * im_stride;
        im_stride *= im_shape[a + 1];
      }
      *col = in_range ? data_im[c * im_stride + im_index] : Dtype(0);
      col += positions;
      int a = num_axes - 1;
      for (; a >= 0; --a) {
        if (++d_iter[a] < kernel_shape[a]) break;
        d_iter[a] = 0;
      }
      more = a >= 0;
    }
  }
}

// Work item: one image element. d_im is its padded position, [d_col_start,
// d_col_end) the output range covering it on each axis, d_col_iter the
// odometer over that box.
template <typename Dtype, int num_axes>
__global__ void col2im_nd_gpu_kernel(const int n, const Dtype* data_col,
                                     const int* im_shape, const int* col_shape,
                                     const int* kernel_shape, const int* pad,
                                     const int* stride, Dtype* data_im) {
  int d_im[num_axes];
  int d_col_start[num_axes];
  int d_col_end[num_axes];
  int d_col_iter[num_axes];
  CUDA_KERNEL_LOOP(index, n) {
    int c_im = index;
    for (int a = num_axes - 1; a >= 0; --a) {
      d_im[a] = c_im % im_shape[a + 1] + pad[a];
      c_im /= im_shape[a + 1];
    }
    bool uncovered = false;
    int kernel_size = 1;
    int positions = 1;
    for (int a = 0; a < num_axes; ++a) {
      d_col_start[a] = (d_im[a] < kernel_shape[a])
                           ? 0
                           : (d_im[a] - kernel_shape[a]) / stride[a] + 1;
      d_col_end[a] = min(d_im[a] / stride[a] + 1, col_shape[a + 1]);
      d_col_iter[a] = d_col_start[a];
      if (d_col_start[a] >= d_col_end[a]) {
        uncovered = true;
        break;
      }
      kernel_size *= kernel_shape[a];
      positions *= col_shape[a + 1];
    }
    if (uncovered) {
      data_im[index] = 0;
      continue;
    }
    Dtype val = 0;
    bool more = true;
    while (more) {
      int k = 0;
      int position = 0;
      for (int a = 0; a < num_axes; ++a) {
        k = k * kernel_shape[a] + d_im[a] - d_col_iter[a] * stride[a];
        position = position * col_shape[a + 1] + d_col_iter[a];
      }
      val += data_col[(c_im * kernel_size + k) * positions + position];
      int a = num_axes - 1;
      for (; a >= 0; --a) {
        if (++d_col_iter[a] < d_col_end[a]) break;
        d_col_iter[a] = d_col_start[a];
      }
      more = a >= 0;
    }
    data_im[index] = val;
  }
}

namespace {

template <typename Dtype, int num_axes>
void im2col_nd_gpu_launch(const int n, const Dtype* data_im,
                          const int* im_shape, const int* col_shape,
                          const int* kernel_shape, const int* pad,
                          const int* stride, Dtype* data_col) {
  if (n <= 0) return;
  KESSRA_LAUNCH((im2col_nd_gpu_kernel<Dtype, num_axes>), kessra_get_blocks(n),
                kCudaNumThreads, n, data_im, im_shape, col_shape, kernel_shape,
                pad, stride, data_col);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype, int num_axes>
void col2im_nd_gpu_launch(const int n, const Dtype* data_col,
                          const int* im_shape, const int* col_shape,
                          const int* kernel_shape, const int* pad,
                          const int* stride, Dtype* data_im) {
  if (n <= 0) return;
  KESSRA_LAUNCH((col2im_nd_gpu_kernel<Dtype, num_axes>), kessra_get_blocks(n),
                kCudaNumThreads, n, data_col, im_shape, col_shape, kernel_shape,
                pad, stride, data_im);
  CUDA_POST_KERNEL_CHECK;
}

}  // namespace

// One kernel instance per number of spatial axes, so that the per-thread
// counters are arrays of exactly that many ints.
#define KESSRA_ND_CASE(launch, axes, ...) \
  case axes: launch<Dtype, axes>(__VA_ARGS__); break

template <typename Dtype>
void im2col_nd_gpu(const Dtype* data_im, const int num_spatial_axes,
                   const int num_kernels, const int* im_shape,
                   const int* col_shape, const int* kernel_shape,
                   const int* pad, const int* stride, Dtype* data_col) {
  switch (num_spatial_axes) {
#define KESSRA_IM2COL_ND_CASE(axes)                                          \
  KESSRA_ND_CASE(im2col_nd_gpu_launch, axes, num_kernels, data_im, im_shape, \
                 col_shape, kernel_shape, pad, stride, data_col)
    KESSRA_IM2COL_ND_CASE(1);
    KESSRA_IM2COL_ND_CASE(2);
    KESSRA_IM2COL_ND_CASE(3);
    KESSRA_IM2COL_ND_CASE(4);
    KESSRA_IM2COL_ND_CASE(5);
    KESSRA_IM2COL_ND_CASE(6);
    KESSRA_IM2COL_ND_CASE(7);
    KESSRA_IM2COL_ND_CASE(8);
    KESSRA_IM2COL_ND_CASE(9);
    KESSRA_IM2COL_ND_CASE(10);
#undef KESSRA_IM2COL_ND_CASE
    default:
      LOG(FATAL) << "im2col_nd_gpu does not support computation with "
                 << num_spatial_axes << " spatial axes";
  }
}

template void im2col_nd_gpu<float>(const float* data_im,
                                   const int num_spatial_axes,
                                   const int num_kernels, const int* im_shape,
                                   const int* col_shape,
                                   const int* kernel_shape, const int* pad,
                                   const int* stride, float* data_col);
template void im2col_nd_gpu<double>(const double* data_im,
                                    const int num_spatial_axes,
                                    const int num_kernels, const int* im_shape,
                                    const int* col_shape,
                                    const int* kernel_shape, const int* pad,
                                    const int* stride, double* data_col);

template <typename Dtype>
void col2im_nd_gpu(const Dtype* data_col, const int num_spatial_axes,
                   const int im_size, const int* im_shape, const int* col_shape,
                   const int* kernel_shape, const int* pad, const int* stride,
                   Dtype* data_im) {
  switch (num_spatial_axes) {
#define KESSRA_COL2IM_ND_CASE(axes)                                       \
  KESSRA_ND_CASE(col2im_nd_gpu_launch, axes, im_size, data_col, im_shape, \
                 col_shape, kernel_shape, pad, stride, data_im)
    KESSRA_COL2IM_ND_CASE(1);
    KESSRA_COL2IM_ND_CASE(2);
    KESSRA_COL2IM_ND_CASE(3);
    KESSRA_COL2IM_ND_CASE(4);
    KESSRA_COL2IM_ND_CASE(5);
    KESSRA_COL2IM_ND_CASE(6);
    KESSRA_COL2IM_ND_CASE(7);
    KESSRA_COL2IM_ND_CASE(8);
    KESSRA_COL2IM_ND_CASE(9);
    KESSRA_COL2IM_ND_CASE(10);
#undef KESSRA_COL2IM_ND_CASE
    default:
      LOG(FATAL) << "col2im_nd_gpu does not support computation with "
                 << num_spatial_axes << " spatial axes";
  }
}

#undef KESSRA_ND_CASE

template void col2im_nd_gpu<float>(const float* data_col,
                                   const int num_spatial_axes,
                                   const int im_size, const int* im_shape,
                                   const int* col_shape,
                                   const int* kernel_shape, const int* pad,
                                   const int* stride, float* data_im);
template void col2im_nd_gpu<double>(const double* data_col,
                                    const int num_spatial_axes,
                                    const int im_size, const int* im_shape,
                                    const int* col_shape,
                                    const int* kernel_shape, const int* pad,
                                    const int* stride, double* data_im);

}  // namespace kessra
