// The softmax loss with one weight per position: an optional third bottom
// holds a weight for every label, which multiplies that position's term of
// the loss and of the gradient.
#ifndef KESSRA_LAYERS_SOFTMAX_WEIGHTED_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_SOFTMAX_WEIGHTED_LOSS_LAYER_HPP_

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/layers/softmax_loss_core.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: class scores, labels, and optionally the weights (indexed like the
// labels, any shape of that count). Without weights it is the plain softmax
// loss. The normalizer counts the positions that are not ignored, whatever
// their weight; with none counted the loss and the gradient are 0. The
// weights take no gradient.
template <typename Dtype>
class SoftmaxWithWeightedLossLayer : public LossLayer<Dtype> {
 public:
  explicit SoftmaxWithWeightedLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "SoftmaxWithWeightedLoss"; }
  int ExactNumBottomBlobs() const override { return -1; }
  int MinBottomBlobs() const override { return 2; }
  int MaxBottomBlobs() const override { return 3; }
  int ExactNumTopBlobs() const override { return -1; }
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }

 protected:
  // The GPU passes use the diffs of bottom 0 and of the probabilities as
  // scratch for per-position losses and counts.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // Ones, or bottom 2's values after its count is checked.
  template <typename M>
  void FillWeightMap(const std::vector<Blob<Dtype>*>& bottom);

  // The inner softmax, the probabilities and the loss settings.
  SoftmaxLossCore<Dtype> loss_;
  Blob<Dtype> weight_map_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SOFTMAX_WEIGHTED_LOSS_LAYER_HPP_
