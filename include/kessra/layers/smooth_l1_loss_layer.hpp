// The box-regression loss of a second-stage detector: a smooth L1 function
// of the predicted minus the target offsets, with optional inside weights
// (before the function) and outside weights (after it), summed and divided by
// the batch size.
#ifndef KESSRA_LAYERS_SMOOTH_L1_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_SMOOTH_L1_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: predictions, targets, and optionally inside and outside weights,
// all of one (N, C, H, W). The passes exist on the GPU only; in CPU mode the
// first forward pass stops. The loss base's set-up is not run, so the top
// counts as a loss only when the description gives loss_weight.
template <typename Dtype>
class SmoothL1LossLayer : public LossLayer<Dtype> {
 public:
  explicit SmoothL1LossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "SmoothL1Loss"; }
  inline int ExactNumBottomBlobs() const override { return -1; }
  inline int MinBottomBlobs() const override { return 2; }
  inline int MaxBottomBlobs() const override { return 4; }
  inline bool AllowForceBackward(const int /*bottom_index*/) const override {
    return true;
  }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  Dtype sigma_squared_ = 1;
  bool use_weights_ = false;
  // After forward the inside-weighted difference; after backward the
  // derivative of the smooth L1 function at it.
  Blob<Dtype> difference_;
  Blob<Dtype> element_loss_;
  Blob<Dtype> unit_weights_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SMOOTH_L1_LOSS_LAYER_HPP_
