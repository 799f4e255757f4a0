// The engine-choosing creators and their registration, the only way a
// description reaches these plain and cuDNN classes: none of them is
// registered under a type string of its own.
#include "kessra/layers/engine_creators.hpp"

#include <memory>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/layers/cudnn_conv_layer.hpp"
#include "kessra/layers/cudnn_lcn_layer.hpp"
#include "kessra/layers/cudnn_lrn_layer.hpp"
#include "kessra/layers/cudnn_pooling_layer.hpp"
#include "kessra/layers/cudnn_relu_layer.hpp"
#include "kessra/layers/cudnn_sigmoid_layer.hpp"
#include "kessra/layers/cudnn_softmax_layer.hpp"
#include "kessra/layers/cudnn_tanh_layer.hpp"
#include "kessra/layers/lrn_layer.hpp"
#include "kessra/layers/pooling_layer.hpp"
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
  // There is no default case on purpose of the fall-out: a value outside the three leaves the
  // switch and reaches the fatal message below. The enum's type is deduced from the argument, so
  // callers name just the two classes.
  switch (engine_param.engine()) {
    // A description that names no engine gets the cuDNN class; Kessra's own has to be asked for.
    case EngineParameter::DEFAULT:
    case EngineParameter::CUDNN:
      return std::shared_ptr<Layer<Dtype>>(new CuDNN<Dtype>(param));
    case EngineParameter::KESSRA:
      return std::shared_ptr<Layer<Dtype>>(new Plain<Dtype>(param));
  }
  LOG(FATAL) << "Layer " << param.name() << " has unknown engine.";
  // LOG(FATAL) ends the process, so this return serves to give each path of the function a value.
  return nullptr;
}

}  // namespace

template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetConvolutionLayer(const LayerParameter& param) {
  // The plain class comes first and the cuDNN class second. Both derive from the same base, so
  // swapping them would still compile and would reverse the meaning of the engine setting.
  return ChooseByEngine<Dtype, ConvolutionLayer, CuDNNConvolutionLayer>(
      param, param.convolution_param());
}

// Pooling has its own switch, because the choice depends on the number of tops as well as on the
// engine.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetPoolingLayer(const LayerParameter& param) {
  switch (param.pooling_param().engine()) {
    case PoolingParameter::DEFAULT:
    case PoolingParameter::CUDNN:
      // The second top rules out cuDNN even when the description asks for it by name; the log line
      // tells the user about the change. With one top the engine setting decides alone.
      if (param.top_size() > 1) {
        LOG(INFO) << "cuDNN does not support multiple tops. "
                  << "Using Kessra's own pooling layer.";
        return std::shared_ptr<Layer<Dtype>>(new PoolingLayer<Dtype>(param));
      }
      return std::shared_ptr<Layer<Dtype>>(new CuDNNPoolingLayer<Dtype>(param));
    case PoolingParameter::KESSRA:
      return std::shared_ptr<Layer<Dtype>>(new PoolingLayer<Dtype>(param));
  }
  LOG(FATAL) << "Layer " << param.name() << " has unknown engine.";
  return nullptr;
}

namespace {

// Whether cuDNN accepts the normalization's settings; a NaN fails.
bool WithinCuDNNLimits(const LRNParameter& lrn) {
  // The three tests are joined, so one setting beyond its limit is enough to refuse. They are
  // phrased as what must hold, which makes a NaN in k or beta count as outside the limits.
  return lrn.local_size() <= kLRNMaxN && lrn.k() >= kLRNMinK &&
         lrn.beta() >= kLRNMinBeta;
}

}  // namespace

// Chooses among three classes. DEFAULT first tests the limits and takes the plain layer if they
// are not met; otherwise it goes the same way as CUDNN, where the region and then the size decide.
// KESSRA takes the plain layer without looking at the other settings.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> GetLRNLayer(const LayerParameter& param) {
  const LRNParameter& lrn = param.lrn_param();
  switch (lrn.engine()) {
    case LRNParameter::DEFAULT:
      // The default engine picks what can run, rather than a class that
      // stops at its first reshape.
      if (!WithinCuDNNLimits(lrn)) {
        // This return comes before the region is looked at, so with the default engine a
        // within-channel layer outside the limits also gets the plain class.
        return std::shared_ptr<Layer<Dtype>>(new LRNLayer<Dtype>(param));
      }
      // fall through
    case LRNParameter::CUDNN:
      // The region is tested before the size, so an explicit CUDNN with a within-channel region
      // gets this class whatever its local_size.
      if (lrn.norm_region() == LRNParameter::WITHIN_CHANNEL) {
        return std::shared_ptr<Layer<Dtype>>(new CuDNNLCNLayer<Dtype>(param));
      }
      // DEFAULT has already turned away larger sizes, so this can be true just for an explicit
      // CUDNN. Unlike the pooling creator, it switches to the plain class without a log line. k
      // and beta are not tested on this path.
      if (lrn.local_size() > kLRNMaxN) {
        return std::shared_ptr<Layer<Dtype>>(new LRNLayer<Dtype>(param));
      }
      return std::shared_ptr<Layer<Dtype>>(new CuDNNLRNLayer<Dtype>(param));
    case LRNParameter::KESSRA:
      return std::shared_ptr<Layer<Dtype>>(new LRNLayer<Dtype>(param));
  }
  LOG(FATAL) << "Layer " << param.name() << " has unknown engine.";
  return nullptr;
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

// The creators are templates whose bodies live in this source file, so other source files can link
// to them only if they are instantiated here. A new creator needs a line in this list and one in
// the list below.
INSTANTIATE_LAYER_CREATOR(GetConvolutionLayer);
INSTANTIATE_LAYER_CREATOR(GetPoolingLayer);
INSTANTIATE_LAYER_CREATOR(GetLRNLayer);
INSTANTIATE_LAYER_CREATOR(GetReLULayer);
INSTANTIATE_LAYER_CREATOR(GetSigmoidLayer);
INSTANTIATE_LAYER_CREATOR(GetSoftmaxLayer);
INSTANTIATE_LAYER_CREATOR(GetTanHLayer);

// Kessra's engine-choosing types, in the order of the creators above.
REGISTER_LAYER_CREATOR(Convolution, GetConvolutionLayer);
// The first argument is the type name that a description uses, so changing its spelling, capitals
// included, would stop existing descriptions from finding the layer.
REGISTER_LAYER_CREATOR(Pooling, GetPoolingLayer);
REGISTER_LAYER_CREATOR(LRN, GetLRNLayer);
REGISTER_LAYER_CREATOR(ReLU, GetReLULayer);
REGISTER_LAYER_CREATOR(Sigmoid, GetSigmoidLayer);
REGISTER_LAYER_CREATOR(Softmax, GetSoftmaxLayer);
REGISTER_LAYER_CREATOR(TanH, GetTanHLayer);

}  // namespace kessra
