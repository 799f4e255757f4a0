#include <vector>

#include "kessra/layers/softmax_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Per-position kernels: work item p is position (p / spatial_dim,
// p % spatial_dim) and visits its `channels` values in order.

template <typename Dtype>
__global__ void kernel_channel_max(const int num, const int channels,
                                   const int spatial_dim, const Dtype* data,
                                   Dtype* out) {
  CUDA_KERNEL_LOOP(index, num * spatial_dim) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    Dtype maxval = -3.4028235e38;  // the lowest finite float, in both types
    for (int c = 0; c < channels; ++c) {
      maxval = max(data[(n * channels + c) * spatial_dim + s], maxval);
    }
    out[index] = maxval;
  }
}

template <typename Dtype>
__global__ void kernel_channel_subtract(const int count, const int num,
                                        const int channels,
                                        const int spatial_dim,
                                        const Dtype* channel_max, Dtype* data) {
  CUDA_KERNEL_LOOP(index, count) {
    const int n = index / channels / spatial_dim;
    const int s = index % spatial_dim;
    data[index] -= channel_max[n * spatial_dim + s];
  }
}

template <typename Dtype>
__global__ void kernel_exp(const int count, const Dtype* data, Dtype* out) {
  CUDA_KERNEL_LOOP(index, count) { out[index] = exp(data[index]); }
}

template <typename Dtype>
__global__ void kernel_channel_sum(const int num, const int channels,
                                   const int spatial_dim, const Dtype* data,
                                   Dtype* channel_sum) {
  CUDA_KERNEL_LOOP(index, num * spatial_dim) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    Dtype sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += data[(n * channels + c) * spatial_dim + s];
    }
    channel_sum[index] = sum;
  }
}

template <typename Dtype>
__global__ void kernel_channel_div(const int count, const int num,
                                   const int channels, const int spatial_dim,
                                   const Dtype* channel_sum, Dtype* data) {
  CUDA_KERNEL_LOOP(index, count) {
    const int n = index / channels / spatial_dim;
    const int s = index % spatial_dim;
    data[index] /= channel_sum[n * spatial_dim + s];
  }
}

template <typename Dtype>
__global__ void kernel_channel_dot(const int num, const int channels,
                                   const int spatial_dim, const Dtype* data_1,
                                   const Dtype* data_2, Dtype* channel_dot) {
  CUDA_KERNEL_LOOP(index, num * spatial_dim) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    Dtype dot = 0;
    for (int c = 0; c < channels; ++c) {
      const int i = (n * channels + c) * spatial_dim + s;
      dot = fma(data_1[i], data_2[i], dot);
    }
    channel_dot[index] = dot;
  }
}

template <typename Dtype>
void SoftmaxLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  // A grid of no blocks is a launch error on the device, and an empty blob
  // has nothing to normalize.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  Dtype* scale_data = position_scratch_.mutable_gpu_data();
  const int count = bottom[0]->count();
  const int channels = top[0]->shape(softmax_axis_);
  const int positions = outer_num_ * inner_num_;
  kessra_copy(count, bottom_data, top_data);
  KESSRA_LAUNCH(kernel_channel_max<Dtype>, kessra_get_blocks(positions),
                kCudaNumThreads, outer_num_, channels, inner_num_, top_data,
                scale_data);
  KESSRA_LAUNCH(kernel_channel_subtract<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, outer_num_, channels, inner_num_,
                scale_data, top_data);
  KESSRA_LAUNCH(kernel_exp<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, top_data, top_data);
  KESSRA_LAUNCH(kernel_channel_sum<Dtype>, kessra_get_blocks(positions),
                kCudaNumThreads, outer_num_, channels, inner_num_, top_data,
                scale_data);
  KESSRA_LAUNCH(kernel_channel_div<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, outer_num_, channels, inner_num_,
                scale_data, top_data);
}

template <typename Dtype>
void SoftmaxLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (top[0]->count() == 0) return;
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* top_data = top[0]->gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  Dtype* scale_data = position_scratch_.mutable_gpu_data();
  const int count = top[0]->count();
  const int channels = top[0]->shape(softmax_axis_);
  const int positions = outer_num_ * inner_num_;
  kessra_copy(count, top_diff, bottom_diff);
  KESSRA_LAUNCH(kernel_channel_dot<Dtype>, kessra_get_blocks(positions),
                kCudaNumThreads, outer_num_, channels, inner_num_, top_diff,
                top_data, scale_data);
  KESSRA_LAUNCH(kernel_channel_subtract<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, outer_num_, channels, inner_num_,
                scale_data, bottom_diff);
  kessra_gpu_mul<Dtype>(count, bottom_diff, top_data, bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(SoftmaxLayer);

}  // namespace kessra
