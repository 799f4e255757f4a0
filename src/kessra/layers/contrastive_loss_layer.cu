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
void contrastive_pair_gradient_gpu(const int num, const int channels,
                                   const Dtype margin,
                                   const bool legacy_version, const Dtype alpha,
                                   const Dtype* label, const Dtype* diff,
                                   const Dtype* sq_dist, Dtype* bottom_diff) {
  const int count = num * channels;
  KESSRA_LAUNCH(CLLBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, channels, margin, legacy_version, alpha, label, diff,
                sq_dist, bottom_diff);
  CUDA_POST_KERNEL_CHECK;
}

template void contrastive_pair_gradient_gpu<float>(int, int, float, bool, float,
                                                   const float*, const float*,
                                                   const float*, float*);
template void contrastive_pair_gradient_gpu<double>(int, int, double, bool,
                                                    double, const double*,
                                                    const double*,
                                                    const double*, double*);

}  // namespace kessra
