// The absolute value y = |x|.
#ifndef KESSRA_LAYERS_ABSVAL_LAYER_HPP_
#define KESSRA_LAYERS_ABSVAL_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The backward pass reads the sign of the input, which an in-place forward
// pass would erase, so the layer refuses to run in place.
template <typename Dtype>
class AbsValLayer : public NeuronLayer<Dtype> {
 public:
  explicit AbsValLayer(const LayerParameter& param)
      : NeuronLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "AbsVal"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return false;
  }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_ABSVAL_LAYER_HPP_
