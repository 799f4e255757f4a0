#include "kessra/layers/loss_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void LossLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                  const std::vector<Blob<Dtype>*>& /*top*/) {
  // Added to the layer's own description, so that the loss-weight step of
  // SetUp finds it and ToProto writes it back.
  if (this->layer_param_.loss_weight_size() == 0) {
    this->layer_param_.add_loss_weight(Dtype(1));
  }
}

template <typename Dtype>
void LossLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                               const std::vector<Blob<Dtype>*>& top) {
  CheckSameNumber(bottom);
  const std::vector<int> loss_shape;  // a scalar: no axes, one element
  top[0]->Reshape(loss_shape);
}

void RefuseLabelGradient(const char* layer_type,
                         const std::vector<bool>& propagate_down) {
  if (propagate_down[1]) {
    LOG(FATAL) << layer_type << " Layer cannot backpropagate to label inputs.";
  }
}

INSTANTIATE_CLASS(LossLayer);

}  // namespace kessra
