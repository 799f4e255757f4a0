// The rectifier with learned slopes: y = max(x, 0) + a * min(x, 0), with a
// the slope of the element's channel, or one slope shared by all channels.
#ifndef KESSRA_LAYERS_PRELU_LAYER_HPP_
#define KESSRA_LAYERS_PRELU_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The slopes are learnable blob 0: no axes when shared, else [channels].
// Axis 1 of the bottom is the channel axis.
template <typename Dtype>
class PReLULayer : public NeuronLayer<Dtype> {
 public:
  explicit PReLULayer(const LayerParameter& param)
      : NeuronLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "PReLU"; }

 protected:
  // Slope gradients are added to the slope diff; the bottom diff is
  // overwritten.
  KESSRA_LAYER_PASSES(Dtype);

  // Grows the GPU reduction's buffers to a per-item count of `dim`.
  void GrowBuffers(int dim);

  bool channel_shared_;
  // Ones to reduce the per-position slope gradients with, and the buffer
  // that holds those gradients (in its diff); at least one item long.
  Blob<Dtype> ones_;
  Blob<Dtype> slope_grad_buffer_;
  // The input of the latest forward pass, kept when the layer runs in place.
  Blob<Dtype> bottom_copy_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_PRELU_LAYER_HPP_
