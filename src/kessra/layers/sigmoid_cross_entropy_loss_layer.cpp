/*
 * Computes the cross entropy between targets and the sigmoid of raw scores, summed over all
 * elements and divided by the batch size. An inner sigmoid layer runs in each forward pass, but
 * the loss itself is taken from the raw scores; the sigmoid output is kept for the backward pass.
 * A backward pass therefore needs the forward pass of the same batch before it.
 */
#include "kessra/layers/sigmoid_cross_entropy_loss_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SigmoidCrossEntropyLossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::LayerSetUp(bottom, top);
  // Clearing first leaves exactly one entry per vector if setup runs again.
  sigmoid_bottom_vec_.clear();
  sigmoid_bottom_vec_.push_back(bottom[0]);
  sigmoid_top_vec_.clear();
  sigmoid_top_vec_.push_back(sigmoid_output_.get());
  sigmoid_layer_->SetUp(sigmoid_bottom_vec_, sigmoid_top_vec_);
}

template <typename Dtype>
void SigmoidCrossEntropyLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  CHECK_EQ(bottom[0]->count(), bottom[1]->count())
      << "SIGMOID_CROSS_ENTROPY_LOSS layer inputs must have the same count.";
  sigmoid_layer_->Reshape(sigmoid_bottom_vec_, sigmoid_top_vec_);
}

template <typename Dtype>
template <typename M>
void SigmoidCrossEntropyLossLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  // The caller may pass a different blob than at setup, so the inner layer is pointed at the
  // current one.
  sigmoid_bottom_vec_[0] = bottom[0];
  sigmoid_layer_->Forward(sigmoid_bottom_vec_, sigmoid_top_vec_);
  const int count = bottom[0]->count();
  const int num = bottom[0]->num();
  // Leaving here also avoids dividing by a batch size of zero below.
  if (ZeroLossIfEmpty(count, top)) return;
  const Dtype* input = bottom[0]->cpu_data();
  const Dtype* target = bottom[1]->cpu_data();
  Dtype loss = 0;
  for (int i = 0; i < count; ++i) {
    const Dtype x = input[i];
    // Picks the form whose exponent is -|x|, so exp cannot overflow for large scores. For x = 2
    // and target 1 the product is 0 and the element adds log(1 + exp(-2)), about 0.127.
    const Dtype positive = x >= 0 ? 1 : 0;
    // exp and log run in double precision; the sum keeps the element type
    // after every element.
    loss -= x * (target[i] - positive) -
            std::log(1 + std::exp(static_cast<double>(x - 2 * x * positive)));
  }
  top[0]->mutable_cpu_data()[0] = loss / num;
}

template <typename Dtype>
template <typename M>
void SigmoidCrossEntropyLossLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  // Comes before the early return, so a gradient request for the labels is seen even when the
  // scores need none.
  RefuseLabelGradient(type(), propagate_down);
  if (!propagate_down[0]) return;
  for (int i = 0; i < 2; ++i) {
    CheckBackwardFits(type(), i, *bottom[i], "sigmoid output",
                      *sigmoid_output_);
  }
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int num = bottom[0]->num();
  Dtype* diff = M::mutable_diff(*bottom[0]);
  M::sub(count, M::data(*sigmoid_output_), M::data(*bottom[1]), diff);
  // The gradient is (sigmoid - target) times the loss's own diff over the batch size, matching the
  // forward division.
  M::scal(count, top[0]->cpu_diff()[0] / num, diff);
}

KESSRA_DEFINE_DEVICE_PASSES(SigmoidCrossEntropyLossLayer);

INSTANTIATE_CLASS(SigmoidCrossEntropyLossLayer);
REGISTER_LAYER_CLASS(SigmoidCrossEntropyLoss);

}  // namespace kessra
