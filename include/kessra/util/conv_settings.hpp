// The kernel, stride and pad of a convolution_param, per spatial axis: the one
// reader of the convolution and im2col layers.
#ifndef KESSRA_UTIL_CONV_SETTINGS_HPP_
#define KESSRA_UTIL_CONV_SETTINGS_HPP_

#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Fills kernel[i], stride[i] and pad[i] for the `num_spatial_axes` axes from
// either the _h/_w pair (2D only) or the repeated fields, given once or once
// per axis; stride defaults to 1 and pad to 0. Every value is refused above
// 2147483647, kernels and strides at 0.
void ReadConvolutionWindow(const ConvolutionParameter& conv_param,
                           int num_spatial_axes, int* kernel, int* stride,
                           int* pad);

}  // namespace kessra

#endif  // KESSRA_UTIL_CONV_SETTINGS_HPP_
