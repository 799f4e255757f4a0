#include <vector>

#include "kessra/layers/neuron_passes.hpp"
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
  NeuronForwardOn<GpuMath>(
      bottom, top, [](int count, const Dtype* x, Dtype* out) {
        KESSRA_LAUNCH(SigmoidForward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, x, out);
        CUDA_POST_KERNEL_CHECK;
      });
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
  NeuronBackwardOn<GpuMath>(
      top, propagate_down, bottom, *top[0],
      [](int count, const Dtype* top_diff, const Dtype* y, Dtype* bottom_diff) {
        KESSRA_LAUNCH(SigmoidBackward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, top_diff, y, bottom_diff);
        CUDA_POST_KERNEL_CHECK;
      });
}

INSTANTIATE_LAYER_GPU_FUNCS(SigmoidLayer);

}  // namespace kessra
