// Dropout: in training each element is zeroed with probability ratio and
// every kept element scaled by 1 / (1 - ratio); in any other phase the layer
// is the identity.
#ifndef KESSRA_LAYERS_DROPOUT_LAYER_HPP_
#define KESSRA_LAYERS_DROPOUT_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The mask holds 1 for a kept and 0 for a dropped element after a forward
// pass in either mode: the CPU pass draws it so, and the GPU pass turns its
// raw 32-bit draws into the same decisions as it applies them. A backward
// pass in the other mode (a session may switch between the passes) then
// routes the gradient exactly where the forward pass let values through.
template <typename Dtype>
class DropoutLayer : public NeuronLayer<Dtype> {
 public:
  explicit DropoutLayer(const LayerParameter& param)
      : NeuronLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Dropout"; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  Blob<unsigned int> keep_mask_;
  Dtype drop_ratio_;
  Dtype keep_scale_;  // 1 / (1 - ratio)
  // The ratio scaled to the 32-bit range: a GPU draw above it keeps its
  // element.
  unsigned int drop_threshold_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_DROPOUT_LAYER_HPP_
