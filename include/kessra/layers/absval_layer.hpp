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
  virtual void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                          const std::vector<Blob<Dtype>*>& top);

  virtual inline const char* type() const { return "AbsVal"; }
  virtual inline int ExactNumBottomBlobs() const { return 1; }
  virtual inline int ExactNumTopBlobs() const { return 1; }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_ABSVAL_LAYER_HPP_
