// Deconvolution (transposed convolution): the convolution run backwards. Its
// forward pass is a convolution's bottom gradient and its bottom gradient a
// convolution's forward pass; the weights are shaped as for a convolution
// from this layer's top to its bottom.
#ifndef KESSRA_LAYERS_DECONV_LAYER_HPP_
#define KESSRA_LAYERS_DECONV_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/base_conv_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class DeconvolutionLayer : public BaseConvolutionLayer<Dtype> {
 public:
  explicit DeconvolutionLayer(const LayerParameter& param)
      : BaseConvolutionLayer<Dtype>(param) {}

  const char* type() const override { return "Deconvolution"; }

 protected:
  bool reverse_dimensions() override { return true; }
  void compute_output_shape() override;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_DECONV_LAYER_HPP_
