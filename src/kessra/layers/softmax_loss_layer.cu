#include <cfloat>

#include "kessra/layers/softmax_loss_core.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Work item k is position (k / spatial_dim, k % spatial_dim); it writes that
// position's loss, times its weight when there are weights, and whether it
// counts.
template <typename Dtype>
__global__ void SoftmaxLossForwardGPU(
    const int nthreads, const Dtype* prob_data, const Dtype* label,
    const Dtype* weights, Dtype* loss, const int dim, const int spatial_dim,
    const bool has_ignore_label, const int ignore_label, Dtype* counts) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    const int label_value = static_cast<int>(label[n * spatial_dim + s]);
    if (has_ignore_label && label_value == ignore_label) {
      loss[index] = 0;
      counts[index] = 0;
    } else {
      const Dtype log_prob = log(max(
          prob_data[n * dim + label_value * spatial_dim + s], Dtype(FLT_MIN)));
      loss[index] = weights ? -(log_prob * weights[index]) : -log_prob;
      counts[index] = 1;
    }
  }
}

template <typename Dtype>
__global__ void SoftmaxLossBackwardGPU(const int nthreads, const Dtype* label,
                                       Dtype* bottom_diff, const int dim,
                                       const int spatial_dim,
                                       const bool has_ignore_label,
                                       const int ignore_label, Dtype* counts) {
  const int channels = dim / spatial_dim;
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    const int label_value = static_cast<int>(label[n * spatial_dim + s]);
    if (has_ignore_label && label_value == ignore_label) {
      for (int c = 0; c < channels; ++c) {
        bottom_diff[n * dim + c * spatial_dim + s] = 0;
      }
      counts[index] = 0;
    } else {
      bottom_diff[n * dim + label_value * spatial_dim + s] -= 1;
      counts[index] = 1;
    }
  }
}

template <typename Dtype>
void SoftmaxLossCore<Dtype>::SumLoss_gpu(const SoftmaxLossLayout& layout,
                                         const Dtype* label,
                                         const Dtype* weight,
                                         Blob<Dtype>* scores, Dtype* loss,
                                         Dtype* count) {
  const int nthreads = layout.outer_num * layout.inner_num;
  const int dim = layout.num_classes * layout.inner_num;
  // Existing device memory serves as scratch: the per-position losses go to
  // the scores' diff, which the backward pass overwrites anyway, and the
  // counts to prob's diff, which nothing else uses.
  Dtype* terms = scores->mutable_gpu_diff();
  Dtype* counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(SoftmaxLossForwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, prob_.gpu_data(), label, weight,
                terms, dim, layout.inner_num, layout.has_ignore_label,
                layout.ignore_label, counts);
  CUDA_POST_KERNEL_CHECK;
  // The counts are 1 wherever a term was written and 0 elsewhere, so their
  // dot product with the terms is the signed sum, as on the CPU, where an
  // absolute sum would turn negative weights' terms around.
  *loss = weight
              ? GpuMath::dot(nthreads, terms, static_cast<const Dtype*>(counts))
              : GpuMath::asum(nthreads, static_cast<const Dtype*>(terms));
  *count = normalize_
               ? GpuMath::asum(nthreads, static_cast<const Dtype*>(counts))
               : Dtype(0);
}

template <typename Dtype>
Dtype SoftmaxLossCore<Dtype>::LossDiff_gpu(const SoftmaxLossLayout& layout,
                                           const Dtype* label,
                                           Dtype* bottom_diff) {
  const int nthreads = layout.outer_num * layout.inner_num;
  const int dim = layout.num_classes * layout.inner_num;
  Dtype* counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(SoftmaxLossBackwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, label, bottom_diff, dim,
                layout.inner_num, layout.has_ignore_label, layout.ignore_label,
                counts);
  CUDA_POST_KERNEL_CHECK;
  return normalize_ ? GpuMath::asum(nthreads, static_cast<const Dtype*>(counts))
                    : Dtype(0);
}

#define KESSRA_INSTANTIATE_SOFTMAX_LOSS_GPU_WORK(Dtype)                   \
  template void SoftmaxLossCore<Dtype>::SumLoss_gpu(                      \
      const SoftmaxLossLayout&, const Dtype*, const Dtype*, Blob<Dtype>*, \
      Dtype*, Dtype*);                                                    \
  template Dtype SoftmaxLossCore<Dtype>::LossDiff_gpu(                    \
      const SoftmaxLossLayout&, const Dtype*, Dtype*)
KESSRA_INSTANTIATE_SOFTMAX_LOSS_GPU_WORK(float);
KESSRA_INSTANTIATE_SOFTMAX_LOSS_GPU_WORK(double);
#undef KESSRA_INSTANTIATE_SOFTMAX_LOSS_GPU_WORK

}  // namespace kessra
