#include <vector>

#include "kessra/layers/dropout_layer.hpp"
#include "kessra/layers/neuron_passes.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Compares each raw draw with the threshold and leaves the decision, 1 or 0,
// in its place, so that the mask reads alike after a pass in either mode.
// In place `in` is `out`: each thread reads its element before writing it.
template <typename Dtype>
__global__ void DropoutForward(const int n, const Dtype* in, unsigned int* mask,
                               const unsigned int threshold, const float scale,
                               Dtype* out) {
  CUDA_KERNEL_LOOP(index, n) {
    const bool keep = mask[index] > threshold;
    out[index] = keep ? in[index] * static_cast<Dtype>(scale) : Dtype(0);
    mask[index] = keep ? 1u : 0u;
  }
}

template <typename Dtype>
void DropoutLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardOn<GpuMath>(
      bottom, top, [this](int count, const Dtype* x, Dtype* out) {
        if (this->phase_ != TRAIN) {
          kessra_copy(count, x, out);
          return;
        }
        unsigned int* mask = keep_mask_.mutable_gpu_data();
        kessra_gpu_rng_uniform(count, mask);
        KESSRA_LAUNCH(DropoutForward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, x, mask, drop_threshold_,
                      static_cast<float>(keep_scale_), out);
        CUDA_POST_KERNEL_CHECK;
      });
}

template <typename Dtype>
__global__ void DropoutBackward(const int n, const Dtype* in_diff,
                                const unsigned int* mask, const float scale,
                                Dtype* out_diff) {
  CUDA_KERNEL_LOOP(index, n) {
    out_diff[index] =
        mask[index] ? in_diff[index] * static_cast<Dtype>(scale) : Dtype(0);
  }
}

template <typename Dtype>
void DropoutLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  NeuronBackwardOn<GpuMath>(
      top, propagate_down, bottom,
      [this](int count, const Dtype* top_diff, Dtype* bottom_diff) {
        if (this->phase_ != TRAIN) {
          kessra_copy(count, top_diff, bottom_diff);
          return;
        }
        KESSRA_LAUNCH(DropoutBackward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, top_diff, keep_mask_.gpu_data(),
                      static_cast<float>(keep_scale_), bottom_diff);
        CUDA_POST_KERNEL_CHECK;
      });
}

INSTANTIATE_LAYER_GPU_FUNCS(DropoutLayer);

}  // namespace kessra
