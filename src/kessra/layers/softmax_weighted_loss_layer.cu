#include <cfloat>
#include <vector>

#include "kessra/layers/softmax_weighted_loss_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Work item k is position (k / spatial_dim, k % spatial_dim); it writes that
// position's weighted loss and whether it counts.
template <typename Dtype>
__global__ void SoftmaxWeightedLossForwardGPU(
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
      loss[index] =
          -(log(max(prob_data[n * dim + label_value * spatial_dim + s],
                    Dtype(FLT_MIN))) *
            weights[index]);
      counts[index] = 1;
    }
  }
}

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);
  FillWeightMap(bottom, true);
  // The kernel indexes the probabilities by label, so every label is checked
  // on the host first.
  CheckLabels(*bottom[1]);
  if (prob_.count() == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const int dim = prob_.count() / outer_num_;
  const int nthreads = outer_num_ * inner_num_;
  Dtype* loss_data = bottom[0]->mutable_gpu_diff();
  Dtype* counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(SoftmaxWeightedLossForwardGPU<Dtype>,
                kessra_get_blocks(nthreads), kCudaNumThreads, nthreads,
                prob_.gpu_data(), bottom[1]->gpu_data(), weight_map_.gpu_data(),
                loss_data, dim, inner_num_, has_ignore_label_, ignore_label_,
                counts);
  CUDA_POST_KERNEL_CHECK;
  // The counts are 1 wherever a term was written and 0 elsewhere, so their
  // dot product with the terms is the signed sum, as on the CPU, where an
  // absolute sum would turn negative weights' terms around.
  Dtype loss;
  kessra_gpu_dot(nthreads, loss_data, counts, &loss);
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
__global__ void SoftmaxWeightedLossBackwardGPU(
    const int nthreads, const Dtype* label, Dtype* bottom_diff, const int dim,
    const int spatial_dim, const bool has_ignore_label, const int ignore_label,
    Dtype* counts) {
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
void SoftmaxWithWeightedLossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (!propagate_down[0]) return;
  if (prob_.count() == 0) return;
  CheckLabels(*bottom[1]);
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  kessra_gpu_memcpy(prob_.count() * sizeof(Dtype), prob_.gpu_data(),
                    bottom_diff);
  const int dim = prob_.count() / outer_num_;
  const int nthreads = outer_num_ * inner_num_;
  Dtype* counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(SoftmaxWeightedLossBackwardGPU<Dtype>,
                kessra_get_blocks(nthreads), kCudaNumThreads, nthreads,
                bottom[1]->gpu_data(), bottom_diff, dim, inner_num_,
                has_ignore_label_, ignore_label_, counts);
  CUDA_POST_KERNEL_CHECK;
  const int num_classes = bottom[0]->shape(softmax_axis_);
  const Dtype* weight = weight_map_.gpu_data();
  for (int i = 0; i < outer_num_; ++i) {
    for (int c = 0; c < num_classes; ++c) {
      Dtype* row = bottom_diff + i * dim + c * inner_num_;
      kessra_gpu_mul(inner_num_, row, weight + i * inner_num_, row);
    }
  }
  Dtype count = 0;
  if (normalize_) {
    kessra_gpu_asum(nthreads, counts, &count);
  }
  const Dtype normalizer = Normalizer(count);
  const Dtype loss_weight = top[0]->cpu_diff()[0];
  kessra_gpu_scal(prob_.count(), normalizer > 0 ? loss_weight / normalizer : 0,
                  bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(SoftmaxWithWeightedLossLayer);

}  // namespace kessra
