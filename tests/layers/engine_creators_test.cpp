#include "kessra/layers/engine_creators.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/blob_helpers.hpp"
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

template <typename Dtype>
class EngineCreatorsTest : public ::testing::Test {};
TYPED_TEST_SUITE(EngineCreatorsTest, FloatAndDouble);

template <template <typename> class Class, typename Dtype>
bool Is(Layer<Dtype>* layer) {
  return dynamic_cast<Class<Dtype>*>(layer) != nullptr;
}

TYPED_TEST(EngineCreatorsTest, TheEngineChoosesTheClass) {
  typedef TypeParam Dtype;
  typedef bool (*Test)(Layer<Dtype>*);
  // Each cuDNN class derives from its plain class, so "plain" means "not
  // the cuDNN class".
  const struct {
    std::string description;
    Test is_cudnn, is_plain_family;
    bool cudnn;
  } cases[] = {
      {"type: 'Convolution'", Is<CuDNNConvolutionLayer>, Is<ConvolutionLayer>,
       true},
      {"type: 'Convolution' convolution_param { engine: CUDNN }",
       Is<CuDNNConvolutionLayer>, Is<ConvolutionLayer>, true},
      {"type: 'Convolution' convolution_param { engine: KESSRA }",
       Is<CuDNNConvolutionLayer>, Is<ConvolutionLayer>, false},
      {"type: 'ReLU'", Is<CuDNNReLULayer>, Is<ReLULayer>, true},
      {"type: 'ReLU' relu_param { engine: CUDNN }", Is<CuDNNReLULayer>,
       Is<ReLULayer>, true},
      {"type: 'ReLU' relu_param { engine: KESSRA }", Is<CuDNNReLULayer>,
       Is<ReLULayer>, false},
      {"type: 'Sigmoid'", Is<CuDNNSigmoidLayer>, Is<SigmoidLayer>, true},
      {"type: 'Sigmoid' sigmoid_param { engine: CUDNN }", Is<CuDNNSigmoidLayer>,
       Is<SigmoidLayer>, true},
      {"type: 'Sigmoid' sigmoid_param { engine: KESSRA }",
       Is<CuDNNSigmoidLayer>, Is<SigmoidLayer>, false},
      {"type: 'TanH'", Is<CuDNNTanHLayer>, Is<TanHLayer>, true},
      {"type: 'TanH' tanh_param { engine: CUDNN }", Is<CuDNNTanHLayer>,
       Is<TanHLayer>, true},
      {"type: 'TanH' tanh_param { engine: KESSRA }", Is<CuDNNTanHLayer>,
       Is<TanHLayer>, false},
      {"type: 'Softmax'", Is<CuDNNSoftmaxLayer>, Is<SoftmaxLayer>, true},
      {"type: 'Softmax' softmax_param { engine: CUDNN }", Is<CuDNNSoftmaxLayer>,
       Is<SoftmaxLayer>, true},
      {"type: 'Softmax' softmax_param { engine: KESSRA }",
       Is<CuDNNSoftmaxLayer>, Is<SoftmaxLayer>, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const LayerParameter param = LayerFromText(c.description);
    std::shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(param);
    ASSERT_TRUE(layer);
    EXPECT_TRUE(c.is_plain_family(layer.get()));
    EXPECT_EQ(c.cudnn, c.is_cudnn(layer.get()));
    EXPECT_EQ(param.type(), layer->type());
  }
}

TEST(EngineCreatorsDeathTest, RefusesAnUnknownEngine) {
  // A value outside the enum cannot come from a description; it can only be
  // set in code.
  LayerParameter relu = LayerFromText("name: 'broken' type: 'ReLU'");
  relu.mutable_relu_param()->set_engine(static_cast<ReLUParameter_Engine>(3));
  LayerParameter sigmoid = LayerFromText("name: 'broken' type: 'Sigmoid'");
  sigmoid.mutable_sigmoid_param()->set_engine(
      static_cast<SigmoidParameter_Engine>(3));
  LayerParameter tanh = LayerFromText("name: 'broken' type: 'TanH'");
  tanh.mutable_tanh_param()->set_engine(static_cast<TanHParameter_Engine>(3));
  LayerParameter softmax = LayerFromText("name: 'broken' type: 'Softmax'");
  softmax.mutable_softmax_param()->set_engine(
      static_cast<SoftmaxParameter_Engine>(3));
  LayerParameter convolution =
      LayerFromText("name: 'broken' type: 'Convolution'");
  convolution.mutable_convolution_param()->set_engine(
      static_cast<ConvolutionParameter_Engine>(3));
  for (const LayerParameter& param :
       {convolution, relu, sigmoid, tanh, softmax}) {
    SCOPED_TRACE(param.type());
    EXPECT_DEATH(LayerRegistry<float>::CreateLayer(param),
                 "Layer broken has unknown engine\\.");
    EXPECT_DEATH(LayerRegistry<double>::CreateLayer(param),
                 "Layer broken has unknown engine\\.");
  }
}

}  // namespace
}  // namespace kessra
