/*
 * Computes half the squared distance between two bottoms, averaged over the items, and its
 * gradient for either bottom. Reshape sizes diff_, the forward pass stores bottom 0 minus bottom 1
 * in it, and the backward pass merely scales it, so a forward pass on the same batch must come
 * first.
 */
#include "kessra/layers/euclidean_loss_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void EuclideanLossLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  // Elements per item are compared, not shapes: 10 x 12 fits 10 x 3 x 4.
  CHECK_EQ(bottom[0]->count(1), bottom[1]->count(1))
      << "Inputs must have the same dimension.";
  diff_.ReshapeLike(*bottom[0]);
}

template <typename Dtype>
template <typename M>
void EuclideanLossLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  if (ZeroLossIfEmpty(count, top)) return;
  M::sub(count, M::data(*bottom[0]), M::data(*bottom[1]),
         M::mutable_data(diff_));
  const Dtype dot = M::dot(count, M::data(diff_), M::data(diff_));
  // Differences 1 and 3 over two items give (1 + 9) / 2 / 2 = 2.5.
  top[0]->mutable_cpu_data()[0] = dot / bottom[0]->num() / Dtype(2);
}

template <typename Dtype>
template <typename M>
void EuclideanLossLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  for (int i = 0; i < 2; ++i) {
    if (!propagate_down[i]) continue;
    CheckBackwardFits(type(), i, *bottom[i], "difference", diff_);
    if (bottom[i]->count() == 0) continue;
    // The halving of the loss cancels the 2 of the derivative.
    const Dtype sign = (i == 0) ? 1 : -1;
    // With a top gradient of 1, those differences give bottom 0 the gradients 0.5 and 1.5, and
    // bottom 1 their negatives.
    const Dtype alpha = sign * top[0]->cpu_diff()[0] / bottom[i]->num();
    M::axpby(bottom[i]->count(), alpha, M::data(diff_), Dtype(0),
             M::mutable_diff(*bottom[i]));
  }
}

KESSRA_DEFINE_DEVICE_PASSES(EuclideanLossLayer);

INSTANTIATE_CLASS(EuclideanLossLayer);
REGISTER_LAYER_CLASS(EuclideanLoss);

}  // namespace kessra
