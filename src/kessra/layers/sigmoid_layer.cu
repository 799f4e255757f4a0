#include <vector>

#include "kessra/layers/sigmoid_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// The exponential is the element type's; the quotient is taken in double.
template <typename Dtype>
__global__ void SigmoidForward(const int n, const Dtype* in, Dtype* out) {
  CUDA_KERNEL_LOOP(index, n) { out[index] = 1. / (1. + exp(-in[index])); }
}

template <typename Dtype>
void SigmoidLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  // An empty blob has no memory to hand over, and a grid of no blocks is a
  // launch error.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  const int count = bottom[0]->count();
  KESSRA_LAUNCH(SigmoidForward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, bottom_data, top_data);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
__global__ void SigmoidBackward(const int n, const Dtype* in_diff,
                                const Dtype* out_data, Dtype* out_diff) {
  CUDA_KERNEL_LOOP(index, n) {
    const Dtype y = out_data[index];
    out_diff[index] = in_diff[index] * y * (1 - y);
  }
}

template <typename Dtype>
void SigmoidLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (bottom[0]->count() == 0) return;
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  const int count = bottom[0]->count();
  KESSRA_LAUNCH(SigmoidBackward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, top_diff, top_data,
                bottom_diff);
  CUDA_POST_KERNEL_CHECK;
}

INSTANTIATE_LAYER_GPU_FUNCS(SigmoidLayer);

}  // namespace kessra
