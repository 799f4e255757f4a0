#include <vector>

#include "kessra/layers/contrastive_loss_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  if (num == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  if (count > 0) {
    kessra_gpu_sub(count, bottom[0]->gpu_data(), bottom[1]->gpu_data(),
                   diff_.mutable_gpu_data());
    kessra_gpu_powx(count, diff_.gpu_data(), Dtype(2),
                    sq_diff_.mutable_gpu_data());
    kessra_gpu_gemv(CblasNoTrans, num, channels, Dtype(1), sq_diff_.gpu_data(),
                    channel_ones_.gpu_data(), Dtype(0),
                    sq_dist_.mutable_gpu_data());
  } else {
    // Pairs of no channels lie at distance 0.
    kessra_gpu_set(num, Dtype(0), sq_dist_.mutable_gpu_data());
  }
  // The root runs in the element type.
  top[0]->mutable_cpu_data()[0] =
      SummedPairLoss<Dtype>(bottom) / static_cast<Dtype>(num) / Dtype(2);
}

// Work item k is channel k % channels of pair k / channels.
template <typename Dtype>
__global__ void CLLBackward(const int count, const int channels,
                            const Dtype margin, const bool legacy_version,
                            const Dtype alpha, const Dtype* y,
                            const Dtype* diff, const Dtype* dist_sq,
                            Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(i, count) {
    const int n = i / channels;
    if (static_cast<int>(y[n])) {
      bottom_diff[i] = alpha * diff[i];
    } else if (legacy_version) {
      bottom_diff[i] =
          (margin - dist_sq[n]) > Dtype(0) ? -alpha * diff[i] : Dtype(0);
    } else {
      const Dtype dist = sqrt(dist_sq[n]);
      const Dtype mdist = margin - dist;
      bottom_diff[i] = mdist > Dtype(0)
                           ? -(mdist * alpha) / (dist + Dtype(1e-4)) * diff[i]
                           : Dtype(0);
    }
  }
}

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  // An empty blob has no gradient, and a grid of no blocks is a launch
  // error.
  if (count == 0) return;
  const int channels = bottom[0]->channels();
  const Dtype margin =
      static_cast<Dtype>(this->layer_param_.contrastive_loss_param().margin());
  const bool legacy_version =
      this->layer_param_.contrastive_loss_param().legacy_version();
  for (int i = 0; i < 2; ++i) {
    if (!propagate_down[i]) continue;
    const Dtype sign = (i == 0) ? 1 : -1;
    const Dtype alpha =
        sign * top[0]->cpu_diff()[0] / static_cast<Dtype>(bottom[0]->num());
    KESSRA_LAUNCH(CLLBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                  count, channels, margin, legacy_version, alpha,
                  bottom[2]->gpu_data(), diff_.gpu_data(), sq_dist_.gpu_data(),
                  bottom[i]->mutable_gpu_diff());
    CUDA_POST_KERNEL_CHECK;
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(ContrastiveLossLayer);

}  // namespace kessra
