#include "kessra/layers/multinomial_logistic_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/probability_loss.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  CHECK_EQ(bottom[1]->channels(), 1);
  CHECK_EQ(bottom[1]->height(), 1);
  CHECK_EQ(bottom[1]->width(), 1);
}

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  const int dim = ProbabilityClasses(*bottom[0]);
  if (num == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const Dtype* prob = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  CheckEveryClassLabel(type(), label, num, dim);
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    // A NaN stays NaN: max keeps its first argument when they do not compare.
    const Dtype p = std::max(prob[i * dim + ClassIndex(label[i])],
                             ProbabilityFloor<Dtype>());
    // The logarithm runs in double precision; the sum keeps the element type
    // after every item.
    loss -= std::log(static_cast<double>(p));
  }
  top[0]->mutable_cpu_data()[0] = loss / num;
}

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (!propagate_down[0]) return;
  const int num = bottom[0]->num();
  const int dim = ProbabilityClasses(*bottom[0]);
  if (num == 0) return;
  const Dtype* prob = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  CheckEveryClassLabel(type(), label, num, dim);
  Dtype* diff = bottom[0]->mutable_cpu_diff();
  kessra_set(bottom[0]->count(), Dtype(0), diff);
  const Dtype scale = -top[0]->cpu_diff()[0] / num;
  for (int i = 0; i < num; ++i) {
    const int k = i * dim + ClassIndex(label[i]);
    diff[k] = scale / std::max(prob[k], ProbabilityFloor<Dtype>());
  }
}

INSTANTIATE_CLASS(MultinomialLogisticLossLayer);
REGISTER_LAYER_CLASS(MultinomialLogisticLoss);

}  // namespace kessra
