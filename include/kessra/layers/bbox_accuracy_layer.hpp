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
  virtual void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                          const std::vector<Blob<Dtype>*>& top);
  virtual void Reshape(const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top);

  virtual inline const char* type() const { return "BboxAccuracy"; }
  virtual inline int ExactNumBottomBlobs() const { return 3; }
  virtual inline int ExactNumTopBlobs() const { return -1; }
  // Reshape and the forward pass write top 0.
  virtual inline int MinTopBlobs() const { return 1; }
  virtual inline int MaxTopBlobs() const { return 2; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  virtual inline bool AllowForceBackward(const int /*bottom_index*/) const {
    return false;
  }

 protected:
  KESSRA_LAYER_CPU_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BBOX_ACCURACY_LAYER_HPP_
