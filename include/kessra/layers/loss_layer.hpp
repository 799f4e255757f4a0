// The base of the layers that turn predictions and targets into one scalar:
// the losses, and the accuracy measures that share their shape.
#ifndef KESSRA_LAYERS_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the predictions, then the labels or targets, with equal num. Top:
// one scalar, made automatically when the description names none. A
// description without loss_weight gets a weight of 1, so the layer's loss
// counts; forced backward never reaches the label bottom.
template <typename Dtype>
class LossLayer : public Layer<Dtype> {
 public:
  explicit LossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Derived types that override it run this one first to get the default
  // loss weight.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  int ExactNumBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AutoTopBlobs() const override { return true; }
  bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index != 1;
  }
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_LOSS_LAYER_HPP_
