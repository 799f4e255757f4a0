// The engine-choosing creators and their registration, the only way a
// description reaches these plain and cuDNN classes: none of them is
// registered under a type string of its own.
#include "kessra/layers/engine_creators.hpp"

#include <memory>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/layers/cudnn_conv_layer.hpp"
#include "kessra/layers/cudnn_relu_layer.hpp"
#include "kessra/layers/cudnn_sigmoid_layer.hpp"
#include "kessra/layers/cudnn_softmax_layer.hpp"
#include "kessra/layers/cudnn_tanh_layer.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "kessra/layers/sigmoid_layer.hpp"
#include "kessra/layers/softmax_layer.hpp"
#include "kessra/layers/tanh_layer.hpp"

namespace kessra {
namespace {

// Every engine-choosing type's parameter message has an `engine` of its own
// enum with the same three values.
template <typename Dtype, template <typename> class Plain,
          template <typename> class CuDNN, typename EngineParameter>
std::shared_ptr<Layer<Dtype>> ChooseByEngine(
    const LayerParameter& param, const EngineParameter& engine_param) {
  switch (engine_param.engine()) {
    case EngineParameter::DEFAULT:
    case EngineParameter::CUDNN:
      return std::shared_ptr<Layer<Dtype>>(new CuDNN<Dtype>(param));
    case EngineParameter::KESSRA:
      return std::shared_ptr<Layer<Dtype>>(new Plain<Dtype>(param));
  }
  LOG(FATAL) << "Layer " << param.name() << " has unknown engine.";
  return nullptr;
}

}  // namespace

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetConvolutionLayer(const LayerParameter& param) {
  return ChooseByEngine<Dtype, ConvolutionLayer, CuDNNConvolutionLayer>(
      param, param.convolution_param());
}

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetReLULayer(const LayerParameter& param) {
  return ChooseByEngine<Dtype, ReLULayer, CuDNNReLULayer>(param,
                                                          param.relu_param());
}

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetSigmoidLayer(const LayerParameter& param) {
  return ChooseByEngine<Dtype, SigmoidLayer, CuDNNSigmoidLayer>(
      param, param.sigmoid_param());
}

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetSoftmaxLayer(const LayerParameter& param) {
  return ChooseByEngine<Dtype, SoftmaxLayer, CuDNNSoftmaxLayer>(
      param, param.softmax_param());
}

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetTanHLayer(const LayerParameter& param) {
  return ChooseByEngine<Dtype, TanHLayer, CuDNNTanHLayer>(param,
                                                          param.tanh_param());
}

INSTANTIATE_LAYER_CREATOR(GetConvolutionLayer);
INSTANTIATE_LAYER_CREATOR(GetReLULayer);
INSTANTIATE_LAYER_CREATOR(GetSigmoidLayer);
INSTANTIATE_LAYER_CREATOR(GetSoftmaxLayer);
INSTANTIATE_LAYER_CREATOR(GetTanHLayer);

// In the system's order of the engine-choosing types; "Pooling" and "LRN"
// come between "Convolution" and "ReLU".
REGISTER_LAYER_CREATOR(Convolution, GetConvolutionLayer);
REGISTER_LAYER_CREATOR(ReLU, GetReLULayer);
REGISTER_LAYER_CREATOR(Sigmoid, GetSigmoidLayer);
REGISTER_LAYER_CREATOR(Softmax, GetSoftmaxLayer);
REGISTER_LAYER_CREATOR(TanH, GetTanHLayer);

}  // namespace kessra
