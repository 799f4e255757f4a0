// The softplus y = ln(1 + e^x), evaluated so that no exponential overflows.
#ifndef KESSRA_LAYERS_BNLL_LAYER_HPP_
#define KESSRA_LAYERS_BNLL_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The gradient is the logistic function of the input, which an in-place
// forward pass overwrites; the layer then keeps a copy of the input.
template <typename Dtype>
class BNLLLayer : public NeuronLayer<Dtype> {
 public:
  explicit BNLLLayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "BNLL"; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  // The input of the latest forward pass, kept when the layer runs in place.
  Blob<Dtype> bottom_copy_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BNLL_LAYER_HPP_
