/*
 * Computes the softmax loss against class labels, and the loss gradient, one labelled position at
 * a time. SumLoss_cpu adds up the negative log probabilities held in prob_, and LossDiff_cpu
 * adjusts a diff in place; both leave out ignored labels and report how many positions counted.
 * The layer below holds no arithmetic of its own: it runs the softmax and then hands its blobs to
 * loss_, without a weight map.
 */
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

// The host's per-position work of the softmax losses; the device's is in
// softmax_loss_layer.cu, the passes around both are SoftmaxLossCore's.

template <typename Dtype>
void SoftmaxLossCore<Dtype>::SumLoss_cpu(const SoftmaxLossLayout& layout,
                                         const Dtype* label,
                                         const Dtype* weight, Dtype* loss,
                                         Dtype* count) const {
  const Dtype* prob_data = prob_.cpu_data();
  const int inner_num = layout.inner_num;
  const int dim = layout.num_classes * inner_num;
  Dtype sum = 0;
  int counted = 0;
  for (int i = 0; i < layout.outer_num; ++i) {
    for (int j = 0; j < inner_num; ++j) {
      const int label_value = ClassIndex(label[i * inner_num + j]);
      // Tested before the label is used as an offset, since an ignore label need not be a real
      // class and could point outside the item.
      if (layout.has_ignore_label && label_value == layout.ignore_label) {
        continue;
      }
      // Classes lie inner_num apart within an item. With 3 classes and 4 positions, item 1, label
      // 2, position 1 is at 12 + 2 * 4 + 1 = 21. The value is raised to at least FLT_MIN below, so
      // a probability of zero costs about 87.3 instead of infinity.
      const Dtype p = prob_data[i * dim + label_value * inner_num + j];
      const double w =
          weight ? static_cast<double>(weight[i * inner_num + j]) : 1.0;
      // The logarithm and the product run in double precision.
      sum = static_cast<Dtype>(
          sum - std::log(static_cast<double>(std::max(p, Dtype(FLT_MIN)))) * w);
      // Counts positions, not weights: a position with weight 0 still adds one.
      ++counted;
    }
  }
  *loss = sum;
  *count = static_cast<Dtype>(counted);
}

// Expects bottom_diff to hold the probabilities on entry, since subtracting 1 at the label then
// gives the gradient with respect to the scores. Returns the number of positions that were not
// ignored.
template <typename Dtype>
Dtype SoftmaxLossCore<Dtype>::LossDiff_cpu(const SoftmaxLossLayout& layout,
                                           const Dtype* label,
                                           Dtype* bottom_diff) const {
  const int inner_num = layout.inner_num;
  const int dim = layout.num_classes * inner_num;
  int counted = 0;
  for (int i = 0; i < layout.outer_num; ++i) {
    for (int j = 0; j < inner_num; ++j) {
      const int label_value = ClassIndex(label[i * inner_num + j]);
      if (layout.has_ignore_label && label_value == layout.ignore_label) {
        // An ignored position must pass back nothing, so the values already in the diff are
        // cleared for every class and not just for one.
        for (int c = 0; c < layout.num_classes; ++c) {
          bottom_diff[i * dim + c * inner_num + j] = 0;
        }
        continue;
      }
      // A true class with probability 0.7 gets -0.3, while the other classes keep their
      // probabilities as gradients.
      bottom_diff[i * dim + label_value * inner_num + j] -= 1;
      ++counted;
    }
  }
  return static_cast<Dtype>(counted);
}

// The member bodies are in a source file, so other translation units can link to them only if both
// types are instantiated explicitly.
#define KESSRA_INSTANTIATE_SOFTMAX_LOSS_CPU_WORK(Dtype)                     \
  template void SoftmaxLossCore<Dtype>::SumLoss_cpu(                        \
      const SoftmaxLossLayout&, const Dtype*, const Dtype*, Dtype*, Dtype*) \
      const;                                                                \
  template Dtype SoftmaxLossCore<Dtype>::LossDiff_cpu(                      \
      const SoftmaxLossLayout&, const Dtype*, Dtype*) const
KESSRA_INSTANTIATE_SOFTMAX_LOSS_CPU_WORK(float);
KESSRA_INSTANTIATE_SOFTMAX_LOSS_CPU_WORK(double);
#undef KESSRA_INSTANTIATE_SOFTMAX_LOSS_CPU_WORK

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
template <typename M>
void SoftmaxWithLossLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  // The softmax has to run first, because the loss is read from its probabilities.
  loss_.ForwardSoftmax();
  // The null argument stands for no weight map, which makes each position weigh 1.
  loss_.template Forward<M>(type(), bottom, top, nullptr);
}

template <typename Dtype>
template <typename M>
void SoftmaxWithLossLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  loss_.template Backward<M>(type(), top, propagate_down, bottom, nullptr);
}

KESSRA_DEFINE_DEVICE_PASSES(SoftmaxWithLossLayer);

INSTANTIATE_CLASS(SoftmaxWithLossLayer);
REGISTER_LAYER_CLASS(SoftmaxWithLoss);

}  // namespace kessra
