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

  virtual inline const char* type() const { return "TanH"; }

 protected:
  virtual void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top);
  virtual void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top);
  virtual void Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                            const std::vector<bool>& propagate_down,
                            const std::vector<Blob<Dtype>*>& bottom);
  virtual void Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                            const std::vector<bool>& propagate_down,
                            const std::vector<Blob<Dtype>*>& bottom);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_TANH_LAYER_HPP_
