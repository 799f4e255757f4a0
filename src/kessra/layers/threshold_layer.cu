#include <vector>

#include "kessra/layers/threshold_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

template <typename Dtype>
__global__ void ThresholdForward(const int n, const Dtype threshold,
                                 const Dtype* in, Dtype* out) {
  CUDA_KERNEL_LOOP(index, n) { out[index] = in[index] > threshold ? 1 : 0; }
}

template <typename Dtype>
void ThresholdLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  KESSRA_LAUNCH(ThresholdForward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, threshold_, bottom_data, top_data);
  CUDA_POST_KERNEL_CHECK;
}

INSTANTIATE_LAYER_GPU_FORWARD(ThresholdLayer);

}  // namespace kessra
