#include "kessra/layers/im2col_layer.hpp"

#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/conv_settings.hpp"
#include "kessra/util/im2col.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void Im2colLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const ConvolutionParameter& conv_param =
      this->layer_param_.convolution_param();
  force_nd_im2col_ = conv_param.force_nd_im2col();
  const int input_num_dims = bottom[0]->shape().size();
  channel_axis_ = bottom[0]->CanonicalAxisIndex(conv_param.axis());
  const int first_spatial_dim = channel_axis_ + 1;
  num_spatial_axes_ = input_num_dims - first_spatial_dim;
  CHECK_GE(num_spatial_axes_, 1);
  ReadConvolutionWindow(conv_param, num_spatial_axes_, &kernel_sizes_,
                        &strides_, &pads_);
}

template <typename Dtype>
void Im2colLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  // The routines unfold items with the axis split of the set-up; a bottom
  // with other axes would be unfolded as if it had those.
  const int first_spatial_axis = channel_axis_ + 1;
  CHECK_EQ(bottom[0]->num_axes(), first_spatial_axis + num_spatial_axes_)
      << "bottom num_axes may not change.";
  std::vector<int> top_shape = bottom[0]->shape();
  const int* kernel_shape_data = kernel_sizes_.cpu_data();
  const int* stride_data = strides_.cpu_data();
  const int* pad_data = pads_.cpu_data();
  // The column channels are the channels times the kernel volume.
  int64_t column_channels = top_shape[channel_axis_];
  for (int i = 0; i < num_spatial_axes_; ++i) {
    column_channels *= kernel_shape_data[i];
    SizeAsInt(column_channels, "the im2col column channels");
    top_shape[channel_axis_ + i + 1] = ConvolutionOutputSize(
        bottom[0]->shape(channel_axis_ + i + 1), kernel_shape_data[i],
        stride_data[i], pad_data[i], "the im2col padded input size",
        "the im2col output size");
  }
  top_shape[channel_axis_] = static_cast<int>(column_channels);
  top[0]->Reshape(top_shape);
  num_items_ = bottom[0]->count(0, channel_axis_);
  bottom_item_size_ = bottom[0]->count(channel_axis_);
  top_item_size_ = top[0]->count(channel_axis_);
  channels_ = bottom[0]->shape(channel_axis_);
}

template <typename Dtype>
void Im2colLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  // An empty batch, or no output position, leaves nothing to write; an
  // image with no element under output positions gives padding alone.
  if (top[0]->count() == 0) return;
  Dtype* top_data = top[0]->mutable_cpu_data();
  if (bottom[0]->count() == 0) {
    kessra_set(top[0]->count(), Dtype(0), top_data);
    return;
  }
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const int* kernel = kernel_sizes_.cpu_data();
  const int* pad = pads_.cpu_data();
  const int* stride = strides_.cpu_data();
  for (int n = 0; n < num_items_; ++n) {
    if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
      im2col_cpu(bottom_data + n * bottom_item_size_, channels_,
                 bottom[0]->shape(channel_axis_ + 1),
                 bottom[0]->shape(channel_axis_ + 2), kernel[0], kernel[1],
                 pad[0], pad[1], stride[0], stride[1],
                 top_data + n * top_item_size_);
    } else {
      im2col_nd_cpu(bottom_data + n * bottom_item_size_, num_spatial_axes_,
                    bottom[0]->shape().data() + channel_axis_,
                    top[0]->shape().data() + channel_axis_, kernel, pad,
                    stride, top_data + n * top_item_size_);
    }
  }
}

template <typename Dtype>
void Im2colLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                      const std::vector<bool>& /*propagate_down*/,
                                      const std::vector<Blob<Dtype>*>& bottom) {
  if (bottom[0]->count() == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  // No output position copied any bottom element.
  if (top[0]->count() == 0) {
    kessra_set(bottom[0]->count(), Dtype(0), bottom_diff);
    return;
  }
  const Dtype* top_diff = top[0]->cpu_diff();
  const int* kernel = kernel_sizes_.cpu_data();
  const int* pad = pads_.cpu_data();
  const int* stride = strides_.cpu_data();
  for (int n = 0; n < num_items_; ++n) {
    if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
      col2im_cpu(top_diff + n * top_item_size_, channels_,
                 bottom[0]->shape(channel_axis_ + 1),
                 bottom[0]->shape(channel_axis_ + 2), kernel[0], kernel[1],
                 pad[0], pad[1], stride[0], stride[1],
                 bottom_diff + n * bottom_item_size_);
    } else {
      col2im_nd_cpu(top_diff + n * top_item_size_, num_spatial_axes_,
                    bottom[0]->shape().data() + channel_axis_,
                    top[0]->shape().data() + channel_axis_, kernel, pad,
                    stride, bottom_diff + n * bottom_item_size_);
    }
  }
}

INSTANTIATE_CLASS(Im2colLayer);
REGISTER_LAYER_CLASS(Im2col);

}  // namespace kessra
