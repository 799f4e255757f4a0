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
void softmax_loss_terms_gpu(const SoftmaxLossLayout& layout, const Dtype* prob,
                            const Dtype* label, const Dtype* weight,
                            Dtype* loss, Dtype* counts) {
  const int nthreads = layout.outer_num * layout.inner_num;
  const int dim = layout.num_classes * layout.inner_num;
  KESSRA_LAUNCH(SoftmaxLossForwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, prob, label, weight, loss, dim,
                layout.inner_num, layout.has_ignore_label, layout.ignore_label,
                counts);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
void softmax_loss_diff_gpu(const SoftmaxLossLayout& layout, const Dtype* label,
                           Dtype* bottom_diff, Dtype* counts) {
  const int nthreads = layout.outer_num * layout.inner_num;
  const int dim = layout.num_classes * layout.inner_num;
  KESSRA_LAUNCH(SoftmaxLossBackwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, label, bottom_diff, dim,
                layout.inner_num, layout.has_ignore_label, layout.ignore_label,
                counts);
  CUDA_POST_KERNEL_CHECK;
}

template void softmax_loss_terms_gpu<float>(const SoftmaxLossLayout&,
                                            const float*, const float*,
                                            const float*, float*, float*);
template void softmax_loss_terms_gpu<double>(const SoftmaxLossLayout&,
                                             const double*, const double*,
                                             const double*, double*, double*);
template void softmax_loss_diff_gpu<float>(const SoftmaxLossLayout&,
                                           const float*, float*, float*);
template void softmax_loss_diff_gpu<double>(const SoftmaxLossLayout&,
                                            const double*, double*, double*);

}  // namespace kessra
