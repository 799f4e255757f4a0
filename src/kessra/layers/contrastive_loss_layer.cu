#include "kessra/layers/contrastive_loss_layer.hpp"
#include "kessra/layers/contrastive_pair.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// Work item k is channel k % channels of pair k / channels.
template <typename Dtype>
__global__ void CLLBackward(const int count, const int channels,
                            const Dtype margin, const bool legacy_version,
                            const Dtype alpha, const Dtype* y,
                            const Dtype* diff, const Dtype* dist_sq,
                            Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(i, count) {
    const int n = i / channels;
    Dtype factor;
    bottom_diff[i] = PairGradientFactor(IsSimilarPair(y[n]), legacy_version,
                                        margin, alpha, dist_sq[n], &factor)
                         ? factor * diff[i]
                         : Dtype(0);
  }
}

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::PairGradient_gpu(const int num,
                                                   const int channels,
                                                   const Dtype alpha,
                                                   const Blob<Dtype>& labels,
                                                   Blob<Dtype>* member) {
  const int count = num * channels;
  KESSRA_LAUNCH(CLLBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, channels, Margin(), LegacyVersion(), alpha,
                labels.gpu_data(), diff_.gpu_data(), sq_dist_.gpu_data(),
                member->mutable_gpu_diff());
  CUDA_POST_KERNEL_CHECK;
}

#define INSTANTIATE_CONTRASTIVE_GPU_ROUTINES(Dtype)                  \
  template void ContrastiveLossLayer<Dtype>::PairGradient_gpu(       \
      int num, int channels, Dtype alpha, const Blob<Dtype>& labels, \
      Blob<Dtype>* member)
INSTANTIATE_CONTRASTIVE_GPU_ROUTINES(float);
INSTANTIATE_CONTRASTIVE_GPU_ROUTINES(double);
#undef INSTANTIATE_CONTRASTIVE_GPU_ROUTINES

}  // namespace kessra
