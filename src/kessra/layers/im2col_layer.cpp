/*
 * Unfolds images into columns: the values under each kernel position become the channels of one
 * output position, and the backward pass folds column gradients back onto the image. LayerSetUp
 * fixes the channel axis and the window, and Reshape derives the top's shape and the per-item
 * sizes. ForwardOn and BackwardOn step through the items by those sizes and hand each one to the
 * CPU or GPU helper, which chooses between the 2-D and N-D routines.
 */
#include "kessra/layers/im2col_layer.hpp"

#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/conv_settings.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/im2col.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// Axes before the channel axis count as batch axes and those after it as spatial. A 10x3x5x5
// bottom with channel axis 1 has its first spatial axis at 2 and two spatial axes.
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

// Starts from the bottom's shape, so the batch axes carry over unchanged, then replaces the
// channel and spatial sizes. It must run before a pass whenever the bottom's shape changes,
// because the item sizes that the passes step by are set here.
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
    // With 3 channels and a 3x3 kernel the product goes 3, 9, 27. It is checked after every
    // factor, while a product of two ints still fits 64 bits, rather than once at the end.
    column_channels *= kernel_shape_data[i];
    SizeAsInt(column_channels, "the im2col column channels");
    top_shape[channel_axis_ + i + 1] = ConvolutionOutputSize(
        bottom[0]->shape(channel_axis_ + i + 1), kernel_shape_data[i],
        stride_data[i], pad_data[i], "the im2col padded input size",
        "the im2col output size");
  }
  top_shape[channel_axis_] = static_cast<int>(column_channels);
  top[0]->Reshape(top_shape);
  // All axes before the channel axis are merged into one item count: 2x4x3x5x5 with channel axis 2
  // gives 8 items of 75 values each.
  num_items_ = bottom[0]->count(0, channel_axis_);
  bottom_item_size_ = bottom[0]->count(channel_axis_);
  top_item_size_ = top[0]->count(channel_axis_);
  channels_ = bottom[0]->shape(channel_axis_);
}

template <typename Dtype>
template <typename M>
void Im2colLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  // An empty batch, or no output position, leaves nothing to write; an
  // image with no element under output positions gives padding alone.
  if (top[0]->count() == 0) return;
  Dtype* top_data = M::mutable_data(*top[0]);
  // Reached only when a spatial axis of the bottom is 0, since an empty batch or zero channels
  // would have emptied the top as well.
  if (bottom[0]->count() == 0) {
    M::set(top[0]->count(), Dtype(0), top_data);
    return;
  }
  const Dtype* bottom_data = M::data(*bottom[0]);
  for (int n = 0; n < num_items_; ++n) {
    const Dtype* bottom_item = bottom_data + n * bottom_item_size_;
    Dtype* top_item = top_data + n * top_item_size_;
    // M is known at compile time, so each instantiation keeps only the helper that matches the
    // memory its pointers refer to.
    if constexpr (M::kGpu) {
      Unfold_gpu(*bottom[0], *top[0], bottom_item, top_item);
    } else {
      Unfold_cpu(*bottom[0], *top[0], bottom_item, top_item);
    }
  }
}

// Each column value is a copy of an image element, so its gradient returns to that element, and
// overlapping windows add up. Along an unpadded axis of 5 with kernel 3 and stride 1, the middle
// element lies in three windows and each end element in one.
template <typename Dtype>
template <typename M>
void Im2colLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  if (bottom[0]->count() == 0) return;
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  // No output position copied any bottom element.
  if (top[0]->count() == 0) {
    // The gradient is truly zero here, so it is written out instead of leaving whatever the diff
    // held before.
    M::set(bottom[0]->count(), Dtype(0), bottom_diff);
    return;
  }
  const Dtype* top_diff = M::diff(*top[0]);
  for (int n = 0; n < num_items_; ++n) {
    const Dtype* top_item = top_diff + n * top_item_size_;
    Dtype* bottom_item = bottom_diff + n * bottom_item_size_;
    if constexpr (M::kGpu) {
      Fold_gpu(*bottom[0], *top[0], top_item, bottom_item);
    } else {
      Fold_cpu(*bottom[0], *top[0], top_item, bottom_item);
    }
  }
}

// The 2-D routines serve unless the layer is N-D or forced to the N-D ones,
// which on the GPU read the shapes' device copies.
template <typename Dtype>
void Im2colLayer<Dtype>::Unfold_cpu(const Blob<Dtype>& bottom,
                                    const Blob<Dtype>& top, const Dtype* image,
                                    Dtype* columns) {
  const int* kernel = kernel_sizes_.cpu_data();
  const int* pad = pads_.cpu_data();
  const int* stride = strides_.cpu_data();
  // The 2-D routine takes sizes by value, with index 0 for the first spatial axis and 1 for the
  // second.
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    im2col_cpu(image, channels_, bottom.shape(channel_axis_ + 1),
               bottom.shape(channel_axis_ + 2), kernel[0], kernel[1], pad[0],
               pad[1], stride[0], stride[1], columns);
  } else {
    // Both shapes are passed from the channel axis on, so entry 0 is the channel count and the
    // spatial sizes follow. The kernel, pad and stride arrays have no channel entry and start at
    // the first spatial axis.
    im2col_nd_cpu(
        image, num_spatial_axes_, bottom.shape().data() + channel_axis_,
        top.shape().data() + channel_axis_, kernel, pad, stride, columns);
  }
}

template <typename Dtype>
void Im2colLayer<Dtype>::Unfold_gpu(const Blob<Dtype>& bottom,
                                    const Blob<Dtype>& top, const Dtype* image,
                                    Dtype* columns) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    // Host copies suffice for this branch because the sizes are passed as plain ints; only the
    // image and column pointers refer to device memory.
    const int* kernel = kernel_sizes_.cpu_data();
    const int* pad = pads_.cpu_data();
    const int* stride = strides_.cpu_data();
    im2col_gpu(image, channels_, bottom.shape(channel_axis_ + 1),
               bottom.shape(channel_axis_ + 2), kernel[0], kernel[1], pad[0],
               pad[1], stride[0], stride[1], columns);
  } else {
    // Counts the output positions once per bottom channel, leaving out the kernel volume: 3
    // channels and 3x3 positions make 27.
    const int num_kernels = channels_ * top.count(channel_axis_ + 1);
    im2col_nd_gpu(image, num_spatial_axes_, num_kernels,
                  bottom.gpu_shape() + channel_axis_,
                  top.gpu_shape() + channel_axis_, kernel_sizes_.gpu_data(),
                  pads_.gpu_data(), strides_.gpu_data(), columns);
  }
}

// Reverses Unfold_cpu and must choose its routine by the same condition. The bottom still
// describes the image and the top the columns, although the data now flows from columns to image.
template <typename Dtype>
void Im2colLayer<Dtype>::Fold_cpu(const Blob<Dtype>& bottom,
                                  const Blob<Dtype>& top, const Dtype* columns,
                                  Dtype* image) {
  const int* kernel = kernel_sizes_.cpu_data();
  const int* pad = pads_.cpu_data();
  const int* stride = strides_.cpu_data();
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    col2im_cpu(columns, channels_, bottom.shape(channel_axis_ + 1),
               bottom.shape(channel_axis_ + 2), kernel[0], kernel[1], pad[0],
               pad[1], stride[0], stride[1], image);
  } else {
    col2im_nd_cpu(
        columns, num_spatial_axes_, bottom.shape().data() + channel_axis_,
        top.shape().data() + channel_axis_, kernel, pad, stride, image);
  }
}

// Reverses Unfold_gpu for one item, with the same choice of routine and the same use of host and
// device copies of the window settings.
template <typename Dtype>
void Im2colLayer<Dtype>::Fold_gpu(const Blob<Dtype>& bottom,
                                  const Blob<Dtype>& top, const Dtype* columns,
                                  Dtype* image) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    const int* kernel = kernel_sizes_.cpu_data();
    const int* pad = pads_.cpu_data();
    const int* stride = strides_.cpu_data();
    col2im_gpu(columns, channels_, bottom.shape(channel_axis_ + 1),
               bottom.shape(channel_axis_ + 2), kernel[0], kernel[1], pad[0],
               pad[1], stride[0], stride[1], image);
  } else {
    // The size passed here is that of the whole image item, channels included, where Unfold_gpu
    // passes a count of kernel positions: for a 3x5x5 item it is 75.
    col2im_nd_gpu(columns, num_spatial_axes_, bottom_item_size_,
                  bottom.gpu_shape() + channel_axis_,
                  top.gpu_shape() + channel_axis_, kernel_sizes_.gpu_data(),
                  pads_.gpu_data(), strides_.gpu_data(), image);
  }
}

KESSRA_DEFINE_DEVICE_PASSES(Im2colLayer);

INSTANTIATE_CLASS(Im2colLayer);
REGISTER_LAYER_CLASS(Im2col);

}  // namespace kessra
