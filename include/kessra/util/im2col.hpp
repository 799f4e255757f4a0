// Unfolding of image windows into the columns of a matrix (im2col) and the
// reverse fold that sums overlapping windows (col2im), which turn convolution
// and its gradient into matrix products.
//
// 2-D layout: the image is channels x height x width, row-major; the output
// size on an axis is (size + 2 * pad - kernel) / stride + 1. The column buffer
// is a row-major matrix of channels * kernel_h * kernel_w rows, row
// (c * kernel_h + i) * kernel_w + j for channel c and kernel offset (i, j),
// and output_h * output_w columns, column y * output_w + x. Padding reads as 0
// and is never read from the image.
//
// N-D layout: image shape is {channels, D1 ... DN}; column shape is
// {channels * K, O1 ... ON}, K the product of the kernel dims, and the N-D
// routines take the output dims from it. Row c * K + k holds kernel offset k
// (row-major over the kernel dims); the source coordinate on axis a is
// o_a * stride[a] - pad[a] + k_a. With N = 2 this is the 2-D layout.
//
// The caller owns and sizes the buffers and guarantees positive kernel sizes
// and strides. The gpu forms take device pointers (the N-D shape arrays too),
// run on the default stream of the current device and do not wait.
#ifndef KESSRA_UTIL_IM2COL_HPP_
#define KESSRA_UTIL_IM2COL_HPP_

namespace kessra {

template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_col);

// Overwrites the whole image.
template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_im);

template <typename Dtype>
void im2col_nd_cpu(const Dtype* data_im, const int num_spatial_axes,
                   const int* im_shape, const int* col_shape,
                   const int* kernel_shape, const int* pad, const int* stride,
                   Dtype* data_col);

// Overwrites the whole image.
template <typename Dtype>
void col2im_nd_cpu(const Dtype* data_col, const int num_spatial_axes,
                   const int* im_shape, const int* col_shape,
                   const int* kernel_shape, const int* pad, const int* stride,
                   Dtype* data_im);

template <typename Dtype>
void im2col_gpu(const Dtype* data_im, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_col);

// Overwrites the whole image.
template <typename Dtype>
void col2im_gpu(const Dtype* data_col, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_im);

// num_kernels: channels times the number of output positions. 1 to 10
// spatial axes.
template <typename Dtype>
void im2col_nd_gpu(const Dtype* data_im, const int num_spatial_axes,
                   const int num_kernels, const int* im_shape,
                   const int* col_shape, const int* kernel_shape,
                   const int* pad, const int* stride, Dtype* data_col);

// im_size: the element count of the image. Overwrites the whole image. 1 to
// 10 spatial axes.
template <typename Dtype>
void col2im_nd_gpu(const Dtype* data_col, const int num_spatial_axes,
                   const int im_size, const int* im_shape, const int* col_shape,
                   const int* kernel_shape, const int* pad, const int* stride,
                   Dtype* data_im);

}  // namespace kessra

#endif  // KESSRA_UTIL_IM2COL_HPP_
