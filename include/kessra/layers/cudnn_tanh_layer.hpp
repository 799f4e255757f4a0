// The hyperbolic tangent with its GPU passes on cuDNN's activation primitives.
#ifndef KESSRA_LAYERS_CUDNN_TANH_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_TANH_LAYER_HPP_

#include "kessra/layers/cudnn_activation.hpp"
#include "kessra/layers/tanh_layer.hpp"

namespace kessra {

template <typename Dtype>
using CuDNNTanHLayer =
    CuDNNActivationLayer<Dtype, TanHLayer, CUDNN_ACTIVATION_TANH>;

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_TANH_LAYER_HPP_
