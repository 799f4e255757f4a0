#include <vector>

#include "kessra/layers/prelu_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
__global__ void PReLUForward(const int n, const int channels, const int dim,
                             const Dtype* in, Dtype* out,
                             const Dtype* slope_data, const int div_factor) {
  CUDA_KERNEL_LOOP(index, n) {
    const int c = (index / dim) % channels / div_factor;
    out[index] = in[index] > 0 ? in[index] : in[index] * slope_data[c];
  }
}

// One thread per position within an item sums that position over the items,
// so the slope gradient needs no atomic updates.
template <typename Dtype>
__global__ void PReLUParamBackward(const int n, const int items,
                                   const int item_stride, const Dtype* in_diff,
                                   const Dtype* in_data, Dtype* out_diff) {
  CUDA_KERNEL_LOOP(index, n) {
    Dtype sum = 0;
    for (int r = 0; r < items; ++r) {
      const int i = index + r * item_stride;
      sum += in_data[i] <= 0 ? in_diff[i] * in_data[i] : Dtype(0);
    }
    out_diff[index] = sum;
  }
}

template <typename Dtype>
__global__ void PReLUBackward(const int n, const int channels, const int dim,
                              const Dtype* in_diff, const Dtype* in_data,
                              Dtype* out_diff, const Dtype* slope_data,
                              const int div_factor) {
  CUDA_KERNEL_LOOP(index, n) {
    const int c = (index / dim) % channels / div_factor;
    out_diff[index] = in_diff[index] * ((in_data[index] > 0) +
                                        (in_data[index] <= 0) * slope_data[c]);
  }
}

template <typename Dtype>
void PReLULayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  const int dim = bottom[0]->count(2);
  const int channels = bottom[0]->channels();
  const Dtype* slope_data = this->blobs_[0]->gpu_data();
  const int div_factor = channel_shared_ ? channels : 1;
  if (top[0] == bottom[0]) {
    kessra_copy(count, bottom_data, bottom_copy_.mutable_gpu_data());
  }
  KESSRA_LAUNCH(PReLUForward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, channels, dim, bottom_data, top_data, slope_data,
                div_factor);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
void PReLULayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  // No element adds to a slope or takes a gradient.
  if (count == 0) return;
  const Dtype* bottom_data =
      top[0] == bottom[0] ? bottom_copy_.gpu_data() : bottom[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  const int dim = bottom[0]->count(2);
  const int channels = bottom[0]->channels();
  // The slope gradient comes first: in place the bottom diff written below
  // is the top diff read here.
  if (this->param_propagate_down(0)) {
    Dtype* slope_diff = this->blobs_[0]->mutable_gpu_diff();
    // The buffers hold at least this many elements: Reshape grows them.
    const int cdim = channels * dim;
    KESSRA_LAUNCH(PReLUParamBackward<Dtype>, kessra_get_blocks(cdim),
                  kCudaNumThreads, cdim, bottom[0]->num(), bottom[0]->count(1),
                  top_diff, bottom_data, slope_grad_buffer_.mutable_gpu_diff());
    CUDA_POST_KERNEL_CHECK;
    if (channel_shared_) {
      Dtype dsum;
      kessra_gpu_dot<Dtype>(cdim, slope_grad_buffer_.gpu_diff(),
                            ones_.gpu_data(), &dsum);
      kessra_gpu_add_scalar(this->blobs_[0]->count(), dsum, slope_diff);
    } else {
      kessra_gpu_gemv<Dtype>(CblasNoTrans, channels, dim, Dtype(1),
                             slope_grad_buffer_.gpu_diff(), ones_.gpu_data(),
                             Dtype(1), slope_diff);
    }
  }
  if (propagate_down[0]) {
    Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
    const Dtype* slope_data = this->blobs_[0]->gpu_data();
    const int div_factor = channel_shared_ ? channels : 1;
    KESSRA_LAUNCH(PReLUBackward<Dtype>, kessra_get_blocks(count),
                  kCudaNumThreads, count, channels, dim, top_diff, bottom_data,
                  bottom_diff, slope_data, div_factor);
    CUDA_POST_KERNEL_CHECK;
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(PReLULayer);

}  // namespace kessra
