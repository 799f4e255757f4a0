#ifndef KESSRA_LAYERS_TANH_LAYER_HPP_
#define KESSRA_LAYERS_TANH_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The hyperbolic tangent y = tanh(x). The backward pass needs only the output
// y, so running in place loses nothing.
template <typename Dtype>
class TanHLayer : public NeuronLayer<Dtype> {
 public:
  explicit TanHLayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}

  inline const char* type() const override { return "TanH"; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_TANH_LAYER_HPP_
