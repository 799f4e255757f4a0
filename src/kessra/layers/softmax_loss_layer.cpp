#include "kessra/layers/softmax_loss_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/layers/softmax_loss_core.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// The per-position work of the softmax losses on each device; the passes
// around it are SoftmaxLossCore's.

template <typename Dtype>
void SumSoftmaxLoss(CpuMath, const SoftmaxLossLayout& layout,
                    const Dtype* label, const Dtype* weight,
                    bool /*count_needed*/, Blob<Dtype>* /*scores*/,
                    Blob<Dtype>* prob, Dtype* loss, Dtype* count) {
  const Dtype* prob_data = prob->cpu_data();
  const int inner_num = layout.inner_num;
  const int dim = layout.num_classes * inner_num;
  Dtype sum = 0;
  int counted = 0;
  for (int i = 0; i < layout.outer_num; ++i) {
    for (int j = 0; j < inner_num; ++j) {
      const int label_value = ClassIndex(label[i * inner_num + j]);
      if (layout.has_ignore_label && label_value == layout.ignore_label) {
        continue;
      }
      const Dtype p = prob_data[i * dim + label_value * inner_num + j];
      const double w =
          weight ? static_cast<double>(weight[i * inner_num + j]) : 1.0;
      // The logarithm and the product run in double precision.
      sum = static_cast<Dtype>(
          sum - std::log(static_cast<double>(std::max(p, Dtype(FLT_MIN)))) * w);
      ++counted;
    }
  }
  *loss = sum;
  *count = static_cast<Dtype>(counted);
}

template <typename Dtype>
void SumSoftmaxLoss(GpuMath, const SoftmaxLossLayout& layout,
                    const Dtype* label, const Dtype* weight, bool count_needed,
                    Blob<Dtype>* scores, Blob<Dtype>* prob, Dtype* loss,
                    Dtype* count) {
  const int nthreads = layout.outer_num * layout.inner_num;
  // Existing device memory serves as scratch: the per-position losses go to
  // the scores' diff, which the backward pass overwrites anyway, and the
  // counts to prob's diff, which nothing else uses.
  Dtype* terms = scores->mutable_gpu_diff();
  Dtype* counts = prob->mutable_gpu_diff();
  softmax_loss_terms_gpu(layout, prob->gpu_data(), label, weight, terms,
                         counts);
  // The counts are 1 wherever a term was written and 0 elsewhere, so their
  // dot product with the terms is the signed sum, as on the CPU, where an
  // absolute sum would turn negative weights' terms around.
  *loss = weight
              ? GpuMath::dot(nthreads, terms, static_cast<const Dtype*>(counts))
              : GpuMath::asum(nthreads, static_cast<const Dtype*>(terms));
  *count = count_needed
               ? GpuMath::asum(nthreads, static_cast<const Dtype*>(counts))
               : Dtype(0);
}

template <typename Dtype>
Dtype SoftmaxLossDiff(CpuMath, const SoftmaxLossLayout& layout,
                      const Dtype* label, bool /*count_needed*/,
                      Blob<Dtype>* /*prob*/, Dtype* bottom_diff) {
  const int inner_num = layout.inner_num;
  const int dim = layout.num_classes * inner_num;
  int counted = 0;
  for (int i = 0; i < layout.outer_num; ++i) {
    for (int j = 0; j < inner_num; ++j) {
      const int label_value = ClassIndex(label[i * inner_num + j]);
      if (layout.has_ignore_label && label_value == layout.ignore_label) {
        for (int c = 0; c < layout.num_classes; ++c) {
          bottom_diff[i * dim + c * inner_num + j] = 0;
        }
        continue;
      }
      bottom_diff[i * dim + label_value * inner_num + j] -= 1;
      ++counted;
    }
  }
  return static_cast<Dtype>(counted);
}

template <typename Dtype>
Dtype SoftmaxLossDiff(GpuMath, const SoftmaxLossLayout& layout,
                      const Dtype* label, bool count_needed, Blob<Dtype>* prob,
                      Dtype* bottom_diff) {
  Dtype* counts = prob->mutable_gpu_diff();
  softmax_loss_diff_gpu(layout, label, bottom_diff, counts);
  return count_needed ? GpuMath::asum(layout.outer_num * layout.inner_num,
                                      static_cast<const Dtype*>(counts))
                      : Dtype(0);
}

#define KESSRA_INSTANTIATE_SOFTMAX_LOSS_WORK(Face, Dtype)                 \
  template void SumSoftmaxLoss<Dtype>(                                    \
      Face, const SoftmaxLossLayout&, const Dtype*, const Dtype*, bool,   \
      Blob<Dtype>*, Blob<Dtype>*, Dtype*, Dtype*);                        \
  template Dtype SoftmaxLossDiff<Dtype>(Face, const SoftmaxLossLayout&,   \
                                        const Dtype*, bool, Blob<Dtype>*, \
                                        Dtype*)
KESSRA_INSTANTIATE_SOFTMAX_LOSS_WORK(CpuMath, float);
KESSRA_INSTANTIATE_SOFTMAX_LOSS_WORK(CpuMath, double);
KESSRA_INSTANTIATE_SOFTMAX_LOSS_WORK(GpuMath, float);
KESSRA_INSTANTIATE_SOFTMAX_LOSS_WORK(GpuMath, double);
#undef KESSRA_INSTANTIATE_SOFTMAX_LOSS_WORK

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::LayerSetUp(bottom, top);
  loss_.LayerSetUp(this->layer_param_, bottom);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  loss_.Reshape(this->layer_param_, bottom, top);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  loss_.ForwardSoftmax();
  loss_.template Forward<CpuMath>(type(), bottom, top, nullptr);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  loss_.ForwardSoftmax();
  loss_.template Forward<GpuMath>(type(), bottom, top, nullptr);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  loss_.template Backward<CpuMath>(type(), top, propagate_down, bottom,
                                   nullptr);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  loss_.template Backward<GpuMath>(type(), top, propagate_down, bottom,
                                   nullptr);
}

INSTANTIATE_CLASS(SoftmaxWithLossLayer);
REGISTER_LAYER_CLASS(SoftmaxWithLoss);

}  // namespace kessra
