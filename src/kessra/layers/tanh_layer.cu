#include <vector>

#include "kessra/layers/neuron_passes.hpp"
#include "kessra/layers/tanh_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

template <typename Dtype>
__global__ void TanHForward(const int n, const Dtype* in, Dtype* out) {
  CUDA_KERNEL_LOOP(index, n) { out[index] = tanh(in[index]); }
}

template <typename Dtype>
void TanHLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardOn<GpuMath>(
      bottom, top, [](int count, const Dtype* x, Dtype* out) {
        KESSRA_LAUNCH(TanHForward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, x, out);
        CUDA_POST_KERNEL_CHECK;
      });
}

template <typename Dtype>
__global__ void TanHBackward(const int n, const Dtype* in_diff,
                             const Dtype* out_data, Dtype* out_diff) {
  CUDA_KERNEL_LOOP(index, n) {
    const Dtype y = out_data[index];
    out_diff[index] = in_diff[index] * (1 - y * y);
  }
}

template <typename Dtype>
void TanHLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  NeuronBackwardOn<GpuMath>(
      top, propagate_down, bottom, *top[0],
      [](int count, const Dtype* top_diff, const Dtype* y, Dtype* bottom_diff) {
        KESSRA_LAUNCH(TanHBackward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, top_diff, y, bottom_diff);
        CUDA_POST_KERNEL_CHECK;
      });
}

INSTANTIATE_LAYER_GPU_FUNCS(TanHLayer);

}  // namespace kessra
