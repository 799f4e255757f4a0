#include <cfloat>
#include <vector>

#include "kessra/layers/softmax_loss_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Work item k is position (k / spatial_dim, k % spatial_dim); it writes that
// position's loss and whether it counts.
template <typename Dtype>
__global__ void SoftmaxLossForwardGPU(
    const int nthreads, const Dtype* prob_data, const Dtype* label, Dtype* loss,
    const int num, const int dim, const int spatial_dim,
    const bool has_ignore_label, const int ignore_label, Dtype* counts) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    const int label_value = static_cast<int>(label[n * spatial_dim + s]);
    if (has_ignore_label && label_value == ignore_label) {
      loss[index] = 0;
      counts[index] = 0;
    } else {
      loss[index] = -log(max(prob_data[n * dim + label_value * spatial_dim + s],
                             Dtype(FLT_MIN)));
      counts[index] = 1;
    }
  }
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);
  // The kernel indexes the probabilities by label, so every label is checked
  // on the host first.
  CheckLabels(*bottom[1], bottom[0]->shape(softmax_axis_));
  if (prob_.count() == 0) {
    // No probability, so every label left was ignored: nothing adds to the
    // loss, and a grid of no blocks would be a launch error.
    // A second top stays empty: an empty blob has no memory to share.
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const Dtype* prob_data = prob_.gpu_data();
  const Dtype* label = bottom[1]->gpu_data();
  const int dim = prob_.count() / outer_num_;
  const int nthreads = outer_num_ * inner_num_;
  // Existing device memory serves as scratch: the per-position losses go to
  // bottom 0's diff, which the backward pass overwrites anyway, and the
  // counts to prob_'s diff, which nothing else uses.
  Dtype* loss_data = bottom[0]->mutable_gpu_diff();
  Dtype* counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(SoftmaxLossForwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, prob_data, label, loss_data,
                outer_num_, dim, inner_num_, has_ignore_label_, ignore_label_,
                counts);
  CUDA_POST_KERNEL_CHECK;
  Dtype loss;
  kessra_gpu_asum(nthreads, loss_data, &loss);
  Dtype count = 0;
  if (normalize_) {
    kessra_gpu_asum(nthreads, counts, &count);
  }
  const Dtype normalizer = Normalizer(count);
  top[0]->mutable_cpu_data()[0] = normalizer > 0 ? loss / normalizer : 0;
  if (top.size() == 2) {
    top[1]->ShareData(prob_);
  }
}

template <typename Dtype>
__global__ void SoftmaxLossBackwardGPU(const int nthreads, const Dtype* top,
                                       const Dtype* label, Dtype* bottom_diff,
                                       const int num, const int dim,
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
void SoftmaxWithLossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (!propagate_down[0]) return;
  CheckLabels(*bottom[1], bottom[0]->shape(softmax_axis_));
  // An empty bottom has no gradient to write.
  if (prob_.count() == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  const Dtype* prob_data = prob_.gpu_data();
  const Dtype* top_data = top[0]->gpu_data();
  kessra_gpu_memcpy(prob_.count() * sizeof(Dtype), prob_data, bottom_diff);
  const Dtype* label = bottom[1]->gpu_data();
  const int dim = prob_.count() / outer_num_;
  const int nthreads = outer_num_ * inner_num_;
  Dtype* counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(SoftmaxLossBackwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, top_data, label, bottom_diff,
                outer_num_, dim, inner_num_, has_ignore_label_, ignore_label_,
                counts);
  CUDA_POST_KERNEL_CHECK;
  Dtype count = 0;
  if (normalize_) {
    kessra_gpu_asum(nthreads, counts, &count);
  }
  const Dtype normalizer = Normalizer(count);
  const Dtype loss_weight = top[0]->cpu_diff()[0];
  kessra_gpu_scal(prob_.count(), normalizer > 0 ? loss_weight / normalizer : 0,
                  bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(SoftmaxWithLossLayer);

}  // namespace kessra
