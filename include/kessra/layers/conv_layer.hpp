// Convolution: the weights applied to the im2col columns of every item of a
// bottom, plus a bias per output channel.
#ifndef KESSRA_LAYERS_CONV_LAYER_HPP_
#define KESSRA_LAYERS_CONV_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/base_conv_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The passes are the base's; a convolution differs from a deconvolution in
// its output shape and its direction alone.
template <typename Dtype>
class ConvolutionLayer : public BaseConvolutionLayer<Dtype> {
 public:
  explicit ConvolutionLayer(const LayerParameter& param)
      : BaseConvolutionLayer<Dtype>(param) {}

  const char* type() const override { return "Convolution"; }

 protected:
  bool reverse_dimensions() override { return false; }
  void compute_output_shape() override;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CONV_LAYER_HPP_
