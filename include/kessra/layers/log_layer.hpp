// The logarithm y = log_base(shift + scale * x), base -1 standing for e.
#ifndef KESSRA_LAYERS_LOG_LAYER_HPP_
#define KESSRA_LAYERS_LOG_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Computed as base_scale_ * ln(shift + scale * x).
template <typename Dtype>
class LogLayer : public NeuronLayer<Dtype> {
 public:
  explicit LogLayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "Log"; }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  Dtype base_scale_;  // 1 / ln(base)
  Dtype scale_;
  Dtype shift_;
  Dtype backward_factor_;  // scale_ / ln(base)
  // Used only in place, where the forward pass overwrites the input that
  // the derivative needs and the bottom diff is the top diff: the data keeps
  // the input, the diff holds the derivative before it meets the top diff.
  Blob<Dtype> bottom_copy_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_LOG_LAYER_HPP_
