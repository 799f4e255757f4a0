#include <vector>

#include "kessra/layers/bnll_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// The exponential is the element type's; the sum, the logarithm and the
// addition of x are taken in double.
template <typename Dtype>
__global__ void BNLLForward(const int n, const Dtype* in, Dtype* out) {
  CUDA_KERNEL_LOOP(index, n) {
    const Dtype x = in[index];
    out[index] = x > 0 ? x + log(1. + exp(-x)) : log(1. + exp(x));
  }
}

template <typename Dtype>
void BNLLLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  if (top[0] == bottom[0]) {
    kessra_copy(count, bottom_data, bottom_copy_.mutable_gpu_data());
  }
  KESSRA_LAUNCH(BNLLForward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, bottom_data, top_data);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
__global__ void BNLLBackward(const int n, const Dtype* in_diff,
                             const Dtype* in_data, Dtype* out_diff) {
  const Dtype limit = 50;
  CUDA_KERNEL_LOOP(index, n) {
    const Dtype e = exp(in_data[index] < limit ? in_data[index] : limit);
    out_diff[index] = in_diff[index] * e / (e + 1.);
  }
}

template <typename Dtype>
void BNLLLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* bottom_data =
      top[0] == bottom[0] ? bottom_copy_.gpu_data() : bottom[0]->gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  KESSRA_LAUNCH(BNLLBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, top_diff, bottom_data, bottom_diff);
  CUDA_POST_KERNEL_CHECK;
}

INSTANTIATE_LAYER_GPU_FUNCS(BNLLLayer);

}  // namespace kessra
