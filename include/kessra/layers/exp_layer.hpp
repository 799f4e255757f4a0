// The exponential y = base ^ (shift + scale * x), base -1 standing for e.
#ifndef KESSRA_LAYERS_EXP_LAYER_HPP_
#define KESSRA_LAYERS_EXP_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Computed as outer_factor_ * e ^ (inner_factor_ * x). The backward pass
// reads only the top, so the layer runs in place as it runs out of place.
template <typename Dtype>
class ExpLayer : public NeuronLayer<Dtype> {
 public:
  explicit ExpLayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "Exp"; }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  Dtype inner_factor_;  // ln(base) * scale
  Dtype outer_factor_;  // base ^ shift
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_EXP_LAYER_HPP_
