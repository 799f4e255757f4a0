// The regression loss: half the summed squared difference of predictions and
// targets, per item.
#ifndef KESSRA_LAYERS_EUCLIDEAN_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_EUCLIDEAN_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the predictions and the targets, with equal num and equal counts
// per item (the axes themselves may differ: the difference runs in memory
// order). The loss is sum((a - b)^2) / num / 2; an empty batch costs 0.
//
// Both bottoms take a gradient, so a forced backward pass reaches the
// targets too.
template <typename Dtype>
class EuclideanLossLayer : public LossLayer<Dtype> {
 public:
  explicit EuclideanLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "EuclideanLoss"; }
  inline bool AllowForceBackward(const int /*bottom_index*/) const override {
    return true;
  }

 protected:
  // Backward replaces the bottoms' diffs with the scaled difference of the
  // last forward pass.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // Bottom 0 minus bottom 1, from the last forward pass.
  Blob<Dtype> diff_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_EUCLIDEAN_LOSS_LAYER_HPP_
