// How the losses of class probabilities (MultinomialLogisticLoss and
// InfogainLoss) read their bottoms: probabilities with item i's class j at
// i * classes + j, and one label per item. Both run the passes below on the
// host, and differ only in what one item costs and in its gradient.
#ifndef KESSRA_LAYERS_PROBABILITY_LOSS_HPP_
#define KESSRA_LAYERS_PROBABILITY_LOSS_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/layers/loss_layer.hpp"

namespace kessra {

// The classes per item. Taken from the axes rather than as count / num, so
// that an empty batch divides nothing by 0.
template <typename Dtype>
inline int ProbabilityClasses(const Blob<Dtype>& probabilities) {
  return probabilities.num_axes() == 0 ? 1 : probabilities.count(1);
}

// Probabilities are raised to this before the logarithm and the division:
// the single-precision value of 1e-20, in both precisions.
template <typename Dtype>
inline Dtype ProbabilityFloor() {
  return static_cast<Dtype>(1e-20f);
}

// Stops at the first of num labels that names none of the classes, before a
// pass reads or writes anything by it.
template <typename Dtype>
inline void CheckEveryClassLabel(const char* layer_type, const Dtype* label,
                                 int num, int classes) {
  for (int i = 0; i < num; ++i) {
    CheckClassLabel(layer_type, ClassIndex(label[i]), classes);
  }
}

// The forward pass: the loss is the sum of the items' terms over num.
// item_loss(prob, classes, label, &loss) subtracts the terms of one item,
// whose row of probabilities starts at prob and whose label has been checked,
// from the running sum, which keeps the element type after every term.
template <typename Dtype, typename ItemLoss>
void ProbabilityLossForward(const char* layer_type,
                            const std::vector<Blob<Dtype>*>& bottom,
                            const std::vector<Blob<Dtype>*>& top,
                            ItemLoss item_loss) {
  const int num = bottom[0]->num();
  const int dim = ProbabilityClasses(*bottom[0]);
  if (ZeroLossIfEmpty(num, top)) return;
  const Dtype* prob = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  CheckEveryClassLabel(layer_type, label, num, dim);
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    item_loss(prob + i * dim, dim, ClassIndex(label[i]), &loss);
  }
  top[0]->mutable_cpu_data()[0] = loss / num;
}

// The backward pass to the probabilities, when bottom 0 asks for it.
// item_gradient(prob, classes, label, scale, diff) writes the whole row of
// one item's gradient at diff, with scale = -loss_weight / num.
template <typename Dtype, typename ItemGradient>
void ProbabilityLossBackward(const char* layer_type,
                             const std::vector<Blob<Dtype>*>& top,
                             const std::vector<bool>& propagate_down,
                             const std::vector<Blob<Dtype>*>& bottom,
                             ItemGradient item_gradient) {
  if (!propagate_down[0]) return;
  CheckSameNumber(bottom);
  const int num = bottom[0]->num();
  const int dim = ProbabilityClasses(*bottom[0]);
  if (num == 0) return;
  const Dtype* prob = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  CheckEveryClassLabel(layer_type, label, num, dim);
  Dtype* diff = bottom[0]->mutable_cpu_diff();
  const Dtype scale = -top[0]->cpu_diff()[0] / num;
  for (int i = 0; i < num; ++i) {
    item_gradient(prob + i * dim, dim, ClassIndex(label[i]), scale,
                  diff + i * dim);
  }
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_PROBABILITY_LOSS_HPP_
