// The creators registered under the layer types that run either on the
// framework's own code or on cuDNN. Each reads its parameter's `engine`:
// DEFAULT and CUDNN give the cuDNN class, KESSRA the plain class, and any
// other value stops with "Layer <name> has unknown engine.". They construct
// the layer only; its set-up is the caller's.
#ifndef KESSRA_LAYERS_ENGINE_CREATORS_HPP_
#define KESSRA_LAYERS_ENGINE_CREATORS_HPP_

#include <memory>

#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// "Convolution": CuDNNConvolutionLayer or ConvolutionLayer, by
// convolution_param.engine.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetConvolutionLayer(const LayerParameter& param);

// "Pooling": by pooling_param.engine, except that a description with more
// than one top (the mask top) gets PoolingLayer whatever the engine, with an
// INFO line saying so.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetPoolingLayer(const LayerParameter& param);

// "LRN": by lrn_param.engine, the cuDNN class being CuDNNLCNLayer within
// channel and CuDNNLRNLayer across channels. Across channels a window above
// cuDNN's largest gets LRNLayer; under DEFAULT so does any setting outside
// cuDNN's limits (window, k, beta), in either region.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetLRNLayer(const LayerParameter& param);

// "ReLU": CuDNNReLULayer or ReLULayer, by relu_param.engine.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetReLULayer(const LayerParameter& param);

// "Sigmoid": CuDNNSigmoidLayer or SigmoidLayer, by sigmoid_param.engine.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetSigmoidLayer(const LayerParameter& param);

// "Softmax": CuDNNSoftmaxLayer or SoftmaxLayer, by softmax_param.engine.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetSoftmaxLayer(const LayerParameter& param);

// "TanH": CuDNNTanHLayer or TanHLayer, by tanh_param.engine.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetTanHLayer(const LayerParameter& param);

}  // namespace kessra

#endif  // KESSRA_LAYERS_ENGINE_CREATORS_HPP_
