#include <vector>

#include "kessra/layers/im2col_layer.hpp"
#include "kessra/util/im2col.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void Im2colLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  if (top[0]->count() == 0) return;
  Dtype* top_data = top[0]->mutable_gpu_data();
  if (bottom[0]->count() == 0) {
    kessra_gpu_set(top[0]->count(), Dtype(0), top_data);
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  const int num_kernels = channels_ * top[0]->count(channel_axis_ + 1);
  for (int n = 0; n < num_items_; ++n) {
    if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
      const int* kernel = kernel_sizes_.cpu_data();
      const int* pad = pads_.cpu_data();
      const int* stride = strides_.cpu_data();
      im2col_gpu(bottom_data + n * bottom_item_size_, channels_,
                 bottom[0]->shape(channel_axis_ + 1),
                 bottom[0]->shape(channel_axis_ + 2), kernel[0], kernel[1],
                 pad[0], pad[1], stride[0], stride[1],
                 top_data + n * top_item_size_);
    } else {
      im2col_nd_gpu(bottom_data + n * bottom_item_size_, num_spatial_axes_,
                    num_kernels, bottom[0]->gpu_shape() + channel_axis_,
                    top[0]->gpu_shape() + channel_axis_,
                    kernel_sizes_.gpu_data(), pads_.gpu_data(),
                    strides_.gpu_data(), top_data + n * top_item_size_);
    }
  }
}

template <typename Dtype>
void Im2colLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                      const std::vector<bool>& /*propagate_down*/,
                                      const std::vector<Blob<Dtype>*>& bottom) {
  if (bottom[0]->count() == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  if (top[0]->count() == 0) {
    kessra_gpu_set(bottom[0]->count(), Dtype(0), bottom_diff);
    return;
  }
  const Dtype* top_diff = top[0]->gpu_diff();
  for (int n = 0; n < num_items_; ++n) {
    if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
      const int* kernel = kernel_sizes_.cpu_data();
      const int* pad = pads_.cpu_data();
      const int* stride = strides_.cpu_data();
      col2im_gpu(top_diff + n * top_item_size_, channels_,
                 bottom[0]->shape(channel_axis_ + 1),
                 bottom[0]->shape(channel_axis_ + 2), kernel[0], kernel[1],
                 pad[0], pad[1], stride[0], stride[1],
                 bottom_diff + n * bottom_item_size_);
    } else {
      col2im_nd_gpu(top_diff + n * top_item_size_, num_spatial_axes_,
                    bottom_item_size_, bottom[0]->gpu_shape() + channel_axis_,
                    top[0]->gpu_shape() + channel_axis_,
                    kernel_sizes_.gpu_data(), pads_.gpu_data(),
                    strides_.gpu_data(), bottom_diff + n * bottom_item_size_);
    }
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(Im2colLayer);

}  // namespace kessra
