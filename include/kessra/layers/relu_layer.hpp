// The rectifier y = max(x, 0) + negative_slope * min(x, 0).
#ifndef KESSRA_LAYERS_RELU_LAYER_HPP_
#define KESSRA_LAYERS_RELU_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The slope is read from relu_param at every pass rather than cached, so the
// layer holds nothing of its own.
template <typename Dtype>
class ReLULayer : public NeuronLayer<Dtype> {
 public:
  explicit ReLULayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}

  const char* type() const override { return "ReLU"; }

 protected:
  // In backward an input of exactly 0 takes the slope.
  KESSRA_LAYER_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_RELU_LAYER_HPP_
