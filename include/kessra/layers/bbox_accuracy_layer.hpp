// How much a second-stage box regression gains: the mean IoU of the refined
// foreground regions with their ground truth and, optionally, that of the
// unrefined regions.
#ifndef KESSRA_LAYERS_BBOX_ACCURACY_LAYER_HPP_
#define KESSRA_LAYERS_BBOX_ACCURACY_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: predicted offsets (R, 4K), regions (R, 5+) and matched ground
// truth (R, 6: label, x1, y1, x2, y2, overlap). Rows whose overlap exceeds
// 0.975 (the ground-truth boxes among the candidates) are left out; without
// counted rows both means are -1. No backward pass and no default loss
// weight.
template <typename Dtype>
class BboxAccuracyLayer : public LossLayer<Dtype> {
 public:
  explicit BboxAccuracyLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "BboxAccuracy"; }
  int ExactNumBottomBlobs() const override { return 3; }
  int ExactNumTopBlobs() const override { return -1; }
  // Reshape and the forward pass write top 0.
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  bool AllowForceBackward(const int /*bottom_index*/) const override {
    return false;
  }

 protected:
  KESSRA_LAYER_CPU_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BBOX_ACCURACY_LAYER_HPP_
