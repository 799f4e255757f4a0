#include "kessra/util/conv_settings.hpp"

#include "kessra/util/check.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// The names are those of the layers' own members, so the checks read as
// theirs.
void ReadConvolutionWindow(const ConvolutionParameter& conv_param,
                           const int num_spatial_axes_, int* kernel_shape_data,
                           int* stride_data, int* pad_data) {
  // Kernel sizes.
  if (conv_param.has_kernel_h() || conv_param.has_kernel_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "kernel_h & kernel_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.kernel_size_size())
        << "Either kernel_size or kernel_h/w should be specified; not both.";
    kernel_shape_data[0] =
        SettingAsInt(conv_param.kernel_h(), "convolution_param.kernel_h");
    kernel_shape_data[1] =
        SettingAsInt(conv_param.kernel_w(), "convolution_param.kernel_w");
  } else {
    const int num_kernel_dims = conv_param.kernel_size_size();
    CHECK(num_kernel_dims == 1 || num_kernel_dims == num_spatial_axes_)
        << "kernel_size must be specified once, or once per spatial dimension "
        << "(kernel_size specified " << num_kernel_dims << " times; "
        << num_spatial_axes_ << " spatial dims);";
    for (int i = 0; i < num_spatial_axes_; ++i) {
      kernel_shape_data[i] =
          SettingAsInt(conv_param.kernel_size((num_kernel_dims == 1) ? 0 : i),
                       "convolution_param.kernel_size");
    }
  }
  for (int i = 0; i < num_spatial_axes_; ++i) {
    CHECK_GT(kernel_shape_data[i], 0) << "Filter dimensions must be nonzero.";
  }

  // Strides.
  if (conv_param.has_stride_h() || conv_param.has_stride_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "stride_h & stride_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.stride_size())
        << "Either stride or stride_h/w should be specified; not both.";
    stride_data[0] =
        SettingAsInt(conv_param.stride_h(), "convolution_param.stride_h");
    stride_data[1] =
        SettingAsInt(conv_param.stride_w(), "convolution_param.stride_w");
  } else {
    const int num_stride_dims = conv_param.stride_size();
    CHECK(num_stride_dims == 0 || num_stride_dims == 1 ||
          num_stride_dims == num_spatial_axes_)
        << "stride must be specified once, or once per spatial dimension "
        << "(stride specified " << num_stride_dims << " times; "
        << num_spatial_axes_ << " spatial dims);";
    const int kDefaultStride = 1;
    for (int i = 0; i < num_spatial_axes_; ++i) {
      stride_data[i] =
          (num_stride_dims == 0)
              ? kDefaultStride
              : SettingAsInt(conv_param.stride((num_stride_dims == 1) ? 0 : i),
                             "convolution_param.stride");
    }
  }
  for (int i = 0; i < num_spatial_axes_; ++i) {
    CHECK_GT(stride_data[i], 0) << "Stride dimensions must be nonzero.";
  }

  // Pads.
  if (conv_param.has_pad_h() || conv_param.has_pad_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "pad_h & pad_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.pad_size())
        << "Either pad or pad_h/w should be specified; not both.";
    pad_data[0] = SettingAsInt(conv_param.pad_h(), "convolution_param.pad_h");
    pad_data[1] = SettingAsInt(conv_param.pad_w(), "convolution_param.pad_w");
  } else {
    const int num_pad_dims = conv_param.pad_size();
    CHECK(num_pad_dims == 0 || num_pad_dims == 1 ||
          num_pad_dims == num_spatial_axes_)
        << "pad must be specified once, or once per spatial dimension "
        << "(pad specified " << num_pad_dims << " times; " << num_spatial_axes_
        << " spatial dims);";
    const int kDefaultPad = 0;
    for (int i = 0; i < num_spatial_axes_; ++i) {
      pad_data[i] =
          (num_pad_dims == 0)
              ? kDefaultPad
              : SettingAsInt(conv_param.pad((num_pad_dims == 1) ? 0 : i),
                             "convolution_param.pad");
    }
  }
}

}  // namespace kessra
