// The logistic function with its GPU passes on cuDNN's activation primitives.
#ifndef KESSRA_LAYERS_CUDNN_SIGMOID_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_SIGMOID_LAYER_HPP_

#include "kessra/layers/cudnn_activation.hpp"
#include "kessra/layers/sigmoid_layer.hpp"

namespace kessra {

template <typename Dtype>
using CuDNNSigmoidLayer =
    CuDNNActivationLayer<Dtype, SigmoidLayer, CUDNN_ACTIVATION_SIGMOID>;

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_SIGMOID_LAYER_HPP_
