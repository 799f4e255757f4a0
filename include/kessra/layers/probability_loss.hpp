// How the losses of class probabilities (MultinomialLogisticLoss and
// InfogainLoss) read their bottoms: probabilities with item i's class j at
// i * classes + j, and one label per item.
#ifndef KESSRA_LAYERS_PROBABILITY_LOSS_HPP_
#define KESSRA_LAYERS_PROBABILITY_LOSS_HPP_

#include "kessra/blob.hpp"
#include "kessra/layers/class_label.hpp"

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

}  // namespace kessra

#endif  // KESSRA_LAYERS_PROBABILITY_LOSS_HPP_
