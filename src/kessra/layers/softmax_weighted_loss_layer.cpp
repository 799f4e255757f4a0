/*
 * Computes the softmax loss with a weight for each labelled position, taken from an optional third
 * bottom or set to 1 without it. Each forward pass runs the softmax, refills weight_map_ and then
 * computes the loss with it. Backward uses the map as the last forward pass left it, so it must
 * follow a forward pass on the same batch.
 */
#include "kessra/layers/softmax_weighted_loss_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/softmax_loss_core.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::LayerSetUp(bottom, top);
  loss_.LayerSetUp(this->layer_param_, bottom);
}

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  // One weight per label, so the map takes the shape of the label blob.
  weight_map_.ReshapeLike(*bottom[1]);
  loss_.Reshape(this->layer_param_, bottom, top);
}

template <typename Dtype>
template <typename M>
void SoftmaxWithWeightedLossLayer<Dtype>::FillWeightMap(
    const std::vector<Blob<Dtype>*>& bottom) {
  if (bottom.size() == 3) {
    // Named as the check's text names them.
    const int outer_num_ = loss_.outer_num_;
    // Their product is the number of labelled positions: scores of 2x5x3x4 with classes on axis 1
    // have 2 * 12 = 24, and the third bottom needs as many weights.
    const int inner_num_ = loss_.inner_num_;
    // clang-format off
    CHECK_EQ(outer_num_*inner_num_, bottom[2]->count());  // NOLINT
    // clang-format on
    CHECK_EQ(weight_map_.count(), bottom[2]->count());
  }
  const int count = weight_map_.count();
  if (count == 0) return;
  // Ones are the neutral weight and stay in place when there is no third bottom; otherwise the
  // copy below replaces all of them.
  M::set(count, Dtype(1), M::mutable_data(weight_map_));
  if (bottom.size() == 3) {
    M::copy(count, M::data(*bottom[2]), M::mutable_data(weight_map_));
  }
}

template <typename Dtype>
template <typename M>
void SoftmaxWithWeightedLossLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  loss_.ForwardSoftmax();
  // Filled anew on each pass, as the third bottom may carry other weights for the next batch.
  FillWeightMap<M>(bottom);
  loss_.template Forward<M>(type(), bottom, top, &weight_map_);
}

template <typename Dtype>
template <typename M>
void SoftmaxWithWeightedLossLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  // The map is not refilled here, so loss and gradient use the same weights.
  loss_.template Backward<M>(type(), top, propagate_down, bottom, &weight_map_);
}

KESSRA_DEFINE_DEVICE_PASSES(SoftmaxWithWeightedLossLayer);

INSTANTIATE_CLASS(SoftmaxWithWeightedLossLayer);
REGISTER_LAYER_CLASS(SoftmaxWithWeightedLoss);

}  // namespace kessra
