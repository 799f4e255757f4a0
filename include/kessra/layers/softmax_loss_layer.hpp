// The classification loss: softmax of the scores along the class axis, then
// the mean negative log-probability of the labelled classes.
#ifndef KESSRA_LAYERS_SOFTMAX_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_SOFTMAX_LOSS_LAYER_HPP_

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/layers/softmax_loss_core.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the scores, read as (outer_num_, C, inner_num_) around
// softmax_param.axis, and one label per position (outer_num_ x inner_num_
// values in any shape). Tops: the loss, and optionally the probabilities.
//
// Positions labelled loss_param.ignore_label count nowhere. The loss and its
// gradient are divided by the number of counted positions (normalize, the
// default) or by outer_num_; a batch whose every position is ignored
// reports a loss of 0 and zero gradients. Any other label must name a class.
//
// The softmax itself is an inner "Softmax" layer made by the registry from
// this layer's description, so softmax_param also picks its engine.
template <typename Dtype>
class SoftmaxWithLossLayer : public LossLayer<Dtype> {
 public:
  explicit SoftmaxWithLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "SoftmaxWithLoss"; }
  int ExactNumTopBlobs() const override { return -1; }
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }

 protected:
  // The GPU passes use the diffs of bottom 0 and of the probabilities as
  // scratch for per-position losses and counts.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // The inner softmax, the probabilities and the loss settings.
  SoftmaxLossCore<Dtype> loss_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SOFTMAX_LOSS_LAYER_HPP_
