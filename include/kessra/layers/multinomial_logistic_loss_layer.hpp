// The negative log-likelihood of the true class, from probabilities that an
// earlier layer has produced.
#ifndef KESSRA_LAYERS_MULTINOMIAL_LOGISTIC_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_MULTINOMIAL_LOGISTIC_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: class probabilities (item i's class k at i * D + k) and one label
// per item (num x 1 x 1 x 1). The loss is the mean over items of
// -log(max(p(label), 1e-20)); the probabilities are not checked to be ones.
// A label must name one of the D classes.
template <typename Dtype>
class MultinomialLogisticLossLayer : public LossLayer<Dtype> {
 public:
  explicit MultinomialLogisticLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "MultinomialLogisticLoss"; }

 protected:
  // GPU mode runs these on the host.
  KESSRA_LAYER_CPU_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_MULTINOMIAL_LOGISTIC_LOSS_LAYER_HPP_
