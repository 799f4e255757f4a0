// The rectifier with its GPU passes on cuDNN's activation primitives.
#ifndef KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_

#include "kessra/layers/cudnn_activation.hpp"
#include "kessra/layers/relu_layer.hpp"

namespace kessra {

template <typename Dtype>
using CuDNNReLULayer =
    CuDNNActivationLayer<Dtype, ReLULayer, CUDNN_ACTIVATION_RELU>;

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_
