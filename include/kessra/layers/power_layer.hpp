// The power y = (shift + scale * x) ^ power.
#ifndef KESSRA_LAYERS_POWER_LAYER_HPP_
#define KESSRA_LAYERS_POWER_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Also built directly by layers that take powers as a step of their own.
template <typename Dtype>
class PowerLayer : public NeuronLayer<Dtype> {
 public:
  explicit PowerLayer(const LayerParameter& param)
      : NeuronLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Power"; }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  Dtype power_;
  Dtype scale_;
  Dtype shift_;
  Dtype diff_factor_;  // power_ * scale_: the derivative's outer factor
  // Used only in place, where the forward pass overwrites the input that
  // the derivative needs and the bottom diff is the top diff: the data keeps
  // the input, the diff holds the derivative before it meets the top diff.
  Blob<Dtype> bottom_copy_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_POWER_LAYER_HPP_
