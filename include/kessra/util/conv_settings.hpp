// The window settings of the layers that slide a kernel over an image: the
// kernel, stride and pad of a convolution_param (the convolution, the
// deconvolution and im2col, per spatial axis) and of a pooling_param
// (height and width). Each layer reads them here and nowhere else, with the
// range checks that every setting held as an int needs.
#ifndef KESSRA_UTIL_CONV_SETTINGS_HPP_
#define KESSRA_UTIL_CONV_SETTINGS_HPP_

#include <cstdint>

#include "kessra/blob.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Shapes kernel, stride and pad to max(num_spatial_axes, 1) entries and fills
// the first num_spatial_axes of each from either the _h/_w pair (2D only) or
// the repeated fields, given once or once per axis; stride defaults to 1 and
// pad to 0. Every value is refused above 2147483647, kernels and strides at
// 0.
void ReadConvolutionWindow(const ConvolutionParameter& conv_param,
                           int num_spatial_axes, Blob<int>* kernel,
                           Blob<int>* stride, Blob<int>* pad);

// The positions a kernel takes along one axis of `input` elements, padded by
// `pad` on both sides: (input + 2 pad - kernel) / stride + 1. The padded
// extent, which the unfolding steps through, and the result must be ints;
// they are refused as "<padded_what> does not fit in an int" and
// "<output_what> does not fit in an int".
int ConvolutionOutputSize(int64_t input, int kernel, int stride, int pad,
                          const char* padded_what, const char* output_what);

// The window of a pooling layer. With global pooling the window is the whole
// plane, which the layer takes again from every bottom.
struct PoolingWindow {
  bool global = false;
  int kernel_h = 0, kernel_w = 0;
  int stride_h = 0, stride_w = 0;
  int pad_h = 0, pad_w = 0;
};

// Reads the window of a pooling_param; a global window is the bottom's plane
// (its legacy height and width, read only then).
// The rules test which fields are given, not only their values: the window
// is kernel_size or both kernel_h and kernel_w (neither with global
// pooling), the pad is pad or both pad_h and pad_w, the stride likewise;
// stride defaults to 1 and pad to 0. Every value is refused above
// 2147483647, windows and strides at 0, and global pooling with a pad or a
// stride other than 1.
template <typename Dtype>
PoolingWindow ReadPoolingWindow(const PoolingParameter& pool_param,
                                const Blob<Dtype>& bottom);

}  // namespace kessra

#endif  // KESSRA_UTIL_CONV_SETTINGS_HPP_
