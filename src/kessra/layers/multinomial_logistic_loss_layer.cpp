/*
 * Adds up the negative logarithm of the probability predicted for each correct label. The shared
 * probability loss functions walk over the items, and the lambdas here supply the term for one of
 * them. Both directions limit the probability from below by the same floor.
 */
#include "kessra/layers/multinomial_logistic_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/probability_loss.hpp"

namespace kessra {

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  // Together these leave one label value per item.
  CHECK_EQ(bottom[1]->channels(), 1);
  CHECK_EQ(bottom[1]->height(), 1);
  CHECK_EQ(bottom[1]->width(), 1);
}

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  ProbabilityLossForward(
      type(), bottom, top,
      [](const Dtype* prob, int /*classes*/, int label, Dtype* loss) {
        // A NaN stays NaN: max keeps its first argument when they do not
        // compare.
        const Dtype p = std::max(prob[label], ProbabilityFloor<Dtype>());
        // The logarithm runs in double precision.
        *loss -= std::log(static_cast<double>(p));
      });
}

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  RefuseLabelGradient(type(), propagate_down);
  ProbabilityLossBackward(
      type(), top, propagate_down, bottom,
      [](const Dtype* prob, int classes, int label, Dtype scale, Dtype* diff) {
        std::fill(diff, diff + classes, Dtype(0));
        // The slope of -log(p) is -1 / p, and no sign is applied here, so scale has to bring the
        // minus: a scale of -1 and p = 0.25 give -4. The floor keeps the quotient finite at p = 0.
        diff[label] = scale / std::max(prob[label], ProbabilityFloor<Dtype>());
      });
}

INSTANTIATE_CLASS(MultinomialLogisticLossLayer);
REGISTER_LAYER_CLASS(MultinomialLogisticLoss);

}  // namespace kessra
