/*
 * Prepares the settings and buffers of a smooth L1 loss between predictions in bottom 0 and
 * targets in bottom 1, with optional inside and outside weights in bottoms 2 and 3. LayerSetUp
 * decides whether weights are in use, and Reshape depends on that decision for its checks. The
 * host passes here are NOT_IMPLEMENTED.
 */
#include "kessra/layers/smooth_l1_loss_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  const float sigma = this->layer_param_.smooth_l1_loss_param().sigma();
  // Squared once here, in float before the cast; a sigma of 3 is stored as 9.
  sigma_squared_ = static_cast<Dtype>(sigma * sigma);
  // Two bottoms mean no weights. Three bottoms also set the flag, so that the check below rejects
  // a lone weight blob.
  use_weights_ = bottom.size() >= 3;
  if (use_weights_) {
    CHECK_EQ(bottom.size(), 4u)
        << "If weights are used, must specify both inside and outside weights";
  }
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  CHECK_EQ(bottom[0]->channels(), bottom[1]->channels());
  CHECK_EQ(bottom[0]->height(), bottom[1]->height());
  CHECK_EQ(bottom[0]->width(), bottom[1]->width());
  if (use_weights_) {
    // Only the per-item extents are compared here; the batch is covered by the element counts
    // below, which let weights have a larger batch than the predictions.
    CHECK_EQ(bottom[0]->channels(), bottom[2]->channels());
    CHECK_EQ(bottom[0]->height(), bottom[2]->height());
    CHECK_EQ(bottom[0]->width(), bottom[2]->width());
    CHECK_EQ(bottom[0]->channels(), bottom[3]->channels());
    CHECK_EQ(bottom[0]->height(), bottom[3]->height());
    CHECK_EQ(bottom[0]->width(), bottom[3]->width());
    // The weights are read over bottom 0's elements, so a smaller batch of
    // weights would be read past its end.
    CHECK_GE(bottom[2]->count(), bottom[0]->count())
        << "The inside weights must cover every prediction.";
    CHECK_GE(bottom[3]->count(), bottom[0]->count())
        << "The outside weights must cover every prediction.";
  }
  // The working blobs follow the predictions' shape, one value per element, so they must be
  // resized whenever bottom 0 changes.
  difference_.Reshape(bottom[0]->num(), bottom[0]->channels(),
                      bottom[0]->height(), bottom[0]->width());
  element_loss_.ReshapeLike(difference_);
  ReshapeOnes(&unit_weights_, difference_.shape());
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  NOT_IMPLEMENTED;
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  NOT_IMPLEMENTED;
}

INSTANTIATE_CLASS(SmoothL1LossLayer);
REGISTER_LAYER_CLASS(SmoothL1Loss);

}  // namespace kessra
