// The one-versus-all hinge loss of a classifier's scores, linear (L1) or
// quadratic (L2) in the margin.
#ifndef KESSRA_LAYERS_HINGE_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_HINGE_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the scores, item i's class k at i * D + k, and one label per item
// (the first num values of bottom 1, in memory order). Every score is pushed
// beyond a margin of 1 in the direction its label asks for:
//
//   loss = sum over i, k of max(0, 1 - t_ik x_ik)^p / num,
//
// t_ik = 1 at the label and -1 elsewhere, p = 1 (L1) or 2 (L2). A label must
// name one of the D classes.
//
// The forward pass keeps the margins in bottom 0's diff, which the backward
// pass turns into the gradient.
template <typename Dtype>
class HingeLossLayer : public LossLayer<Dtype> {
 public:
  explicit HingeLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}

  inline const char* type() const override { return "HingeLoss"; }

 protected:
  // GPU mode runs these on the host.
  KESSRA_LAYER_CPU_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_HINGE_LOSS_LAYER_HPP_
