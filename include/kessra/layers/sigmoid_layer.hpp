#ifndef KESSRA_LAYERS_SIGMOID_LAYER_HPP_
#define KESSRA_LAYERS_SIGMOID_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The logistic function y = 1 / (1 + exp(-x)). The backward pass needs only
// the output y, so running in place loses nothing.
template <typename Dtype>
class SigmoidLayer : public NeuronLayer<Dtype> {
 public:
  explicit SigmoidLayer(const LayerParameter& param)
      : NeuronLayer<Dtype>(param) {}

  inline const char* type() const override { return "Sigmoid"; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SIGMOID_LAYER_HPP_
