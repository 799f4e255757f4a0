/*
 * Turns the window settings of convolution and pooling layers into checked kernel, stride and pad
 * values, and computes a convolution's output size from such values. Each setting can come in a
 * general form or as a height and width pair, and mixtures that the checks rule out fail with a
 * message. Kernels and strides must come out above zero before they are handed back. The
 * convolution reader fills one entry per spatial axis in the caller's blobs, while the pooling
 * reader returns a struct for two axes.
 */
#include "kessra/util/conv_settings.hpp"

#include <algorithm>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// The names in both readers are those of the layers' own members and
// locals, so the checks read as theirs.
void ReadConvolutionWindow(const ConvolutionParameter& conv_param,
                           const int num_spatial_axes_, Blob<int>* kernel,
                           Blob<int>* stride, Blob<int>* pad) {
  // The blobs get at least one entry even with no spatial axes; the loops below then write
  // nothing, so that entry is not set here.
  const std::vector<int> spatial_dim_blob_shape(1,
                                                std::max(num_spatial_axes_, 1));
  kernel->Reshape(spatial_dim_blob_shape);
  stride->Reshape(spatial_dim_blob_shape);
  pad->Reshape(spatial_dim_blob_shape);
  int* kernel_shape_data = kernel->mutable_cpu_data();
  int* stride_data = stride->mutable_cpu_data();
  int* pad_data = pad->mutable_cpu_data();

  // Kernel sizes.
  if (conv_param.has_kernel_h() || conv_param.has_kernel_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "kernel_h & kernel_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.kernel_size_size())
        << "Either kernel_size or kernel_h/w should be specified; not both.";
    // Entry 0 is the height and entry 1 the width. One field of the pair is enough to get here;
    // the other is then read at its default.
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
    // A single value serves every axis: with two axes, kernel_size 3 gives 3 and 3, while 3
    // followed by 5 gives 3 and 5.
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
    // Unlike the kernel size, the stride may be left out, which gives 1 on every axis.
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
  // ConvolutionOutputSize divides by the stride, so a zero must be stopped here.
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
    // The pad follows the stride's rule of none, one or one per axis, with 0 as the default. Zero
    // is a valid pad, so no check of the values follows.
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

// Counts the positions of the kernel along one padded axis. Input 224 with kernel 7, stride 2 and
// pad 3 is padded to 230; (230 - 7) / 2 is 111 after rounding down, and adding the first position
// gives 112. The stride must not be zero.
int ConvolutionOutputSize(const int64_t input, const int kernel,
                          const int stride, const int pad,
                          const char* padded_what, const char* output_what) {
  // Widening the pad before doubling it keeps the sum in 64 bits, where two large int values
  // cannot overflow.
  const int64_t padded = input + 2 * int64_t{pad};
  // Called for its check alone: the result is dropped and the division goes on with the 64-bit
  // value.
  SizeAsInt(padded, padded_what);
  return SizeAsInt((padded - kernel) / stride + 1, output_what);
}

template <typename Dtype>
PoolingWindow ReadPoolingWindow(const PoolingParameter& pool_param,
                                const Blob<Dtype>& bottom) {
  if (pool_param.global_pooling()) {
    CHECK(!(pool_param.has_kernel_size() || pool_param.has_kernel_h() ||
            pool_param.has_kernel_w()))
        << "With Global_pooling: true Filter size cannot specified";
  } else {
    // The two negations differ only when exactly one form is present: kernel_size, or kernel_h
    // together with kernel_w. With neither, both sides are true and the check fails.
    CHECK(!pool_param.has_kernel_size() !=
          !(pool_param.has_kernel_h() && pool_param.has_kernel_w()))
        << "Filter size is kernel_size OR kernel_h and kernel_w; not both";
  }
  // Allows pad_h and pad_w together without pad, or neither of them, in which case pad may be
  // given or left at its default. A lone pad_h or pad_w fails, so testing has_pad_h is enough to
  // pick the form further down. The stride check works the same way.
  CHECK((!pool_param.has_pad() && pool_param.has_pad_h() &&
         pool_param.has_pad_w()) ||
        (!pool_param.has_pad_h() && !pool_param.has_pad_w()))
      << "pad is pad OR pad_h and pad_w are required.";
  CHECK((!pool_param.has_stride() && pool_param.has_stride_h() &&
         pool_param.has_stride_w()) ||
        (!pool_param.has_stride_h() && !pool_param.has_stride_w()))
      << "Stride is stride OR stride_h and stride_w are required.";
  const bool global_pooling_ = pool_param.global_pooling();
  int kernel_h_, kernel_w_;
  if (global_pooling_) {
    // The kernel covers the input's whole height and width, so it depends on the shape of bottom
    // at the time of the call and must be read again when that shape changes.
    kernel_h_ = bottom.height();
    kernel_w_ = bottom.width();
  } else if (pool_param.has_kernel_size()) {
    kernel_h_ = kernel_w_ =
        SettingAsInt(pool_param.kernel_size(), "pooling_param.kernel_size");
  } else {
    kernel_h_ = SettingAsInt(pool_param.kernel_h(), "pooling_param.kernel_h");
    kernel_w_ = SettingAsInt(pool_param.kernel_w(), "pooling_param.kernel_w");
  }
  // This also catches global pooling over an input whose height or width is zero.
  CHECK_GT(kernel_h_, 0) << "Filter dimensions cannot be zero.";
  CHECK_GT(kernel_w_, 0) << "Filter dimensions cannot be zero.";
  int pad_h_, pad_w_;
  if (pool_param.has_pad_h()) {
    pad_h_ = SettingAsInt(pool_param.pad_h(), "pooling_param.pad_h");
    pad_w_ = SettingAsInt(pool_param.pad_w(), "pooling_param.pad_w");
  } else {
    pad_h_ = pad_w_ = SettingAsInt(pool_param.pad(), "pooling_param.pad");
  }
  int stride_h_, stride_w_;
  if (pool_param.has_stride_h()) {
    stride_h_ = SettingAsInt(pool_param.stride_h(), "pooling_param.stride_h");
    stride_w_ = SettingAsInt(pool_param.stride_w(), "pooling_param.stride_w");
  } else {
    stride_h_ = stride_w_ =
        SettingAsInt(pool_param.stride(), "pooling_param.stride");
  }
  // The output size divides by the stride, and so do the GPU passes.
  CHECK_GT(stride_h_, 0) << "Stride dimensions cannot be zero.";
  CHECK_GT(stride_w_, 0) << "Stride dimensions cannot be zero.";
  // Tested on the final values, so writing out a pad of 0 or a stride of 1 is accepted.
  if (global_pooling_) {
    CHECK(pad_h_ == 0 && pad_w_ == 0 && stride_h_ == 1 && stride_w_ == 1)
        << "With Global_pooling: true; only pad = 0 and stride = 1";
  }
  PoolingWindow window;
  window.global = global_pooling_;
  window.kernel_h = kernel_h_;
  window.kernel_w = kernel_w_;
  window.stride_h = stride_h_;
  window.stride_w = stride_w_;
  window.pad_h = pad_h_;
  window.pad_w = pad_w_;
  return window;
}

// The template's body is in this source file, so other sources can link only against the element
// types instantiated here.
template PoolingWindow ReadPoolingWindow<float>(const PoolingParameter&,
                                                const Blob<float>&);
template PoolingWindow ReadPoolingWindow<double>(const PoolingParameter&,
                                                 const Blob<double>&);

}  // namespace kessra
