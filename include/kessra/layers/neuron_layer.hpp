// The base of the element-wise layers: one bottom, one top of its shape,
// computed element by element, possibly in place.
#ifndef KESSRA_LAYERS_NEURON_LAYER_HPP_
#define KESSRA_LAYERS_NEURON_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class NeuronLayer : public Layer<Dtype> {
 public:
  explicit NeuronLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // The top follows the bottom's shape before every forward pass.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  // Element by element, in place as out of place, unless a type's backward
  // pass needs what the forward pass overwrote and it keeps no copy.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return true;
  }
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_NEURON_LAYER_HPP_
