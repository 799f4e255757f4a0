/*
 * Checks which layer class the registry builds for a description, and that a net of the cuDNN
 * classes computes the same on CPU and GPU. The selection tests parse a description, create the
 * layer through LayerRegistry and identify its class by dynamic_cast. They stop before set-up, so
 * settings that only set-up would refuse still yield a class. The net test builds one net per mode
 * from the same seed and compares loss and gradients, and the last test expects creation itself to
 * stop on an engine value outside the enum.
 */
#include "kessra/layers/engine_creators.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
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
#include "kessra/net.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class EngineCreatorsTest : public ::testing::Test {};
TYPED_TEST_SUITE(EngineCreatorsTest, FloatAndDouble);

// True for the class itself and for anything derived from it. Class is a template, so a caller
// names only the layer template and Dtype follows from the argument or from the function pointer
// type it is assigned to.
template <template <typename> class Class, typename Dtype>
bool Is(Layer<Dtype>* layer) {
  return dynamic_cast<Class<Dtype>*>(layer) != nullptr;
}

TYPED_TEST(EngineCreatorsTest, TheEngineChoosesTheClass) {
  typedef TypeParam Dtype;
  // Giving the table's function pointers this type fixes Dtype, which lets the rows write
  // Is<ReLULayer> without it.
  typedef bool (*Test)(Layer<Dtype>*);
  // Each cuDNN class derives from its plain class, so "plain" means "not
  // the cuDNN class".
  const struct {
    std::string description;
    Test is_cudnn, is_plain_family;
    // Also true where the description names no engine: the default chooses the same class as CUDNN
    // does.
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
    // Holds whichever engine is chosen, because of the derivation, so it only catches a layer of
    // the wrong family. The next check tells the two engines apart.
    EXPECT_TRUE(c.is_plain_family(layer.get()));
    EXPECT_EQ(c.cudnn, c.is_cudnn(layer.get()));
    // Both classes report the type name used in the description, so the engine does not show in
    // type().
    EXPECT_EQ(param.type(), layer->type());
  }
}

// The most derived of the classes a "Pooling" or "LRN" description can
// become.
template <typename Dtype>
std::string ClassOf(Layer<Dtype>* layer) {
  // The order matters: a cast to a base class succeeds on a derived object too, so the cuDNN
  // classes are tried before the plain ones they would otherwise be reported as.
  if (dynamic_cast<CuDNNPoolingLayer<Dtype>*>(layer)) return "CuDNNPooling";
  if (dynamic_cast<PoolingLayer<Dtype>*>(layer)) return "Pooling";
  if (dynamic_cast<CuDNNLCNLayer<Dtype>*>(layer)) return "CuDNNLCN";
  if (dynamic_cast<CuDNNLRNLayer<Dtype>*>(layer)) return "CuDNNLRN";
  if (dynamic_cast<LRNLayer<Dtype>*>(layer)) return "LRN";
  // A null layer would end up here as well, since casting null gives null; the caller rules that
  // out first.
  return "other";
}

TYPED_TEST(EngineCreatorsTest, PoolingAndLRNFollowEngineTopsAndLimits) {
  typedef TypeParam Dtype;
  // Naming CUDNN overrides some limits but not others. Across channels, a local_size of 17 gets
  // the plain class even with CUDNN, while within a channel the same size gets CuDNNLCN if CUDNN
  // is named and LRN if it is not. A k of 0.000001 likewise falls back only under the default
  // engine.
  const struct {
    std::string description;
    std::string expected;
  } cases[] = {
      {"type: 'Pooling'", "CuDNNPooling"},
      {"type: 'Pooling' pooling_param { pool: AVE engine: CUDNN }",
       "CuDNNPooling"},
      {"type: 'Pooling' pooling_param { engine: KESSRA }", "Pooling"},
      // The method plays no part; STOCHASTIC stops at set-up instead.
      {"type: 'Pooling' pooling_param { pool: STOCHASTIC }", "CuDNNPooling"},
      // The mask top needs the plain class, whatever the engine.
      {"type: 'Pooling' top: 'p' top: 'mask'", "Pooling"},
      {"type: 'Pooling' top: 'p' top: 'mask' pooling_param { engine: CUDNN }",
       "Pooling"},
      {"type: 'Pooling' top: 'p'", "CuDNNPooling"},
      {"type: 'LRN'", "CuDNNLRN"},
      {"type: 'LRN' lrn_param { engine: CUDNN }", "CuDNNLRN"},
      {"type: 'LRN' lrn_param { engine: KESSRA }", "LRN"},
      {"type: 'LRN' lrn_param { local_size: 16 }", "CuDNNLRN"},
      {"type: 'LRN' lrn_param { local_size: 17 }", "LRN"},
      {"type: 'LRN' lrn_param { local_size: 17 engine: CUDNN }", "LRN"},
      // An even window still gets a layer; its set-up stops.
      {"type: 'LRN' lrn_param { local_size: 4 }", "CuDNNLRN"},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL }", "CuDNNLCN"},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL engine: KESSRA }",
       "LRN"},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 17 "
       "engine: CUDNN }",
       "CuDNNLCN"},
      // The default engine does not pick a class that stops at its first
      // reshape: settings outside cuDNN's limits get the plain class.
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 17 }",
       "LRN"},
      {"type: 'LRN' lrn_param { k: 0.000001 }", "LRN"},
      // The settings are floats: 1e-5 and 0.01 as floats lie just below the
      // limits, so the smallest accepted values are written a bit above.
      {"type: 'LRN' lrn_param { k: 0.00001 }", "LRN"},
      {"type: 'LRN' lrn_param { k: 0.0000101 }", "CuDNNLRN"},
      {"type: 'LRN' lrn_param { beta: 0.005 }", "LRN"},
      {"type: 'LRN' lrn_param { beta: 0.0101 }", "CuDNNLRN"},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL beta: 0.005 }",
       "LRN"},
      {"type: 'LRN' lrn_param { k: 0.000001 engine: CUDNN }", "CuDNNLRN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const LayerParameter param = LayerFromText(c.description);
    std::shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(param);
    ASSERT_TRUE(layer);
    // Compares the most derived class, so a plain layer and its cuDNN counterpart cannot pass for
    // each other.
    EXPECT_EQ(c.expected, ClassOf(layer.get()));
    EXPECT_EQ(param.type(), layer->type());
  }
}

TEST(EngineCreatorsTest, PoolingWithAMaskTopSaysItFallsBack) {
  const LayerParameter two_tops =
      LayerFromText("type: 'Pooling' top: 'p' top: 'mask'");
  const LayerParameter one_top = LayerFromText("type: 'Pooling' top: 'p'");
  LogCapture log;
  // The single-top layer is created first because the capture spans both creations: its silence
  // can only be checked before the other layer logs.
  LayerRegistry<float>::CreateLayer(one_top);
  EXPECT_TRUE(log.Messages("cuDNN").empty());
  LayerRegistry<float>::CreateLayer(two_tops);
  // Comparing the whole list also requires that the message is logged exactly once.
  EXPECT_EQ(std::vector<std::string>{"cuDNN does not support multiple tops. "
                                     "Using Kessra's own pooling layer."},
            log.Messages("cuDNN"));
}

TEST(EngineCreatorsTest, RegistersEveryEngineChoosingType) {
  for (const char* type : {"Convolution", "Pooling", "LRN", "ReLU", "Sigmoid",
                           "Softmax", "TanH"}) {
    SCOPED_TRACE(type);
    // The separators on both sides force a match on the whole name: "Softmax" must not be found
    // inside "SoftmaxWithLoss". The list gets the same separators at its ends below, so its first
    // and last names can match too.
    const std::string entry = ", " + std::string(type) + ",";
    EXPECT_NE(
        std::string::npos,
        (", " + LayerRegistry<float>::LayerTypeListString() + ",").find(entry));
    EXPECT_NE(std::string::npos,
              (", " + LayerRegistry<double>::LayerTypeListString() + ",")
                  .find(entry));
  }
}

// A net whose layers name no engine, so every engine-choosing type gets its
// cuDNN class.
const char kEngineFreeNet[] =
    "name: 'engines' force_backward: true "
    "input: 'data' input_shape { dim: 2 dim: 3 dim: 8 dim: 7 } "
    "input: 'label' input_shape { dim: 2 } "
    "layer { name: 'conv' type: 'Convolution' bottom: 'data' top: 'conv' "
    "  convolution_param { num_output: 4 kernel_size: 3 pad: 1 "
    "    weight_filler { type: 'gaussian' std: 0.3 } "
    "    bias_filler { type: 'uniform' min: -0.1 max: 0.1 } } } "
    "layer { name: 'relu' type: 'ReLU' bottom: 'conv' top: 'conv' } "
    "layer { name: 'pool' type: 'Pooling' bottom: 'conv' top: 'pool' "
    "  pooling_param { kernel_size: 3 stride: 2 pad: 1 } } "
    "layer { name: 'norm' type: 'LRN' bottom: 'pool' top: 'norm' "
    "  lrn_param { local_size: 3 alpha: 0.5 } } "
    "layer { name: 'lcn' type: 'LRN' bottom: 'norm' top: 'lcn' "
    "  lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 alpha: 0.5 } } "
    "layer { name: 'ave' type: 'Pooling' bottom: 'lcn' top: 'ave' "
    "  pooling_param { pool: AVE kernel_size: 2 } } "
    "layer { name: 'ip' type: 'InnerProduct' bottom: 'ave' top: 'ip' "
    "  inner_product_param { num_output: 3 "
    "    weight_filler { type: 'gaussian' std: 0.3 } } } "
    "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' "
    "  bottom: 'label' top: 'loss' }";

template <typename Dtype>
struct NetPass {
  // The results of one pass, copied out because the net they come from is destroyed when
  // RunEngineFreeNet returns.
  Dtype loss;
  // The gradient with respect to the 'data' input; the net sets force_backward so that it is
  // computed although no parameter lies before it.
  std::vector<Dtype> data_diff;
  // One entry per learnable blob, in the net's order, so entries of two runs can be paired by
  // index.
  std::vector<std::vector<Dtype>> param_diffs;
};

template <typename Dtype>
NetPass<Dtype> RunEngineFreeNet(Kessra::Brew mode) {
  Kessra::set_mode(mode);
  // Reseeding before the net is built makes the fillers draw the same weights in both modes.
  // Without it the two runs would start from different parameters and their gradients could not be
  // compared.
  Kessra::set_random_seed(kTestSeed);
  NetParameter param;
  // The ASSERT macros need a function that returns void, so this helper uses EXPECT.
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(kEngineFreeNet, &param));
  Net<Dtype> net(param);
  // Confirms that leaving out the engine really led to the cuDNN classes; otherwise the comparison
  // of the modes would say nothing about them.
  EXPECT_TRUE(Is<CuDNNConvolutionLayer>(net.layer_by_name("conv").get()));
  EXPECT_TRUE(Is<CuDNNPoolingLayer>(net.layer_by_name("pool").get()));
  EXPECT_TRUE(Is<CuDNNLRNLayer>(net.layer_by_name("norm").get()));
  EXPECT_TRUE(Is<CuDNNLCNLayer>(net.layer_by_name("lcn").get()));
  FillGaussian(net.input_blobs()[0], 0, 1, kTestSeed);
  // The 3 matches the num_output of the 'ip' layer, since a label has to name one of the loss
  // layer's classes.
  FillLabels(net.input_blobs()[1], 3, kTestSeed + 1);
  NetPass<Dtype> pass;
  // The input blobs were filled in place above, so no bottoms are passed.
  pass.loss = net.ForwardBackward(std::vector<Blob<Dtype>*>());
  pass.data_diff = Diff(*net.input_blobs()[0]);
  for (Blob<Dtype>* blob : net.learnable_params()) {
    pass.param_diffs.push_back(Diff(*blob));
  }
  // Comes after the diffs are read and puts the mode back for whatever runs next.
  Kessra::set_mode(Kessra::CPU);
  return pass;
}

TYPED_TEST(EngineCreatorsTest, AnEngineFreeNetRunsAlikeInBothModes) {
  typedef TypeParam Dtype;
  const NetPass<Dtype> cpu = RunEngineFreeNet<Dtype>(Kessra::CPU);
  const NetPass<Dtype> gpu = RunEngineFreeNet<Dtype>(Kessra::GPU);
  // The tolerances allow for rounding, as the two modes need not add their terms in the same
  // order.
  EXPECT_NEAR(cpu.loss, gpu.loss, 1e-5);
  // Keeps two runs that both produced nothing from passing as equal.
  EXPECT_GT(cpu.loss, 0);
  EXPECT_TRUE(ValuesNear(cpu.data_diff, gpu.data_diff, 1e-4));
  // An ASSERT, because the loop below indexes the GPU list by the size of the CPU list.
  ASSERT_EQ(cpu.param_diffs.size(), gpu.param_diffs.size());
  // Weights and bias of 'conv' and of 'ip'; the other layers in this net have no learnable blobs.
  ASSERT_EQ(4u, cpu.param_diffs.size());
  for (std::size_t i = 0; i < cpu.param_diffs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ValuesNear(cpu.param_diffs[i], gpu.param_diffs[i], 1e-4));
  }
}

TEST(EngineCreatorsDeathTest, RefusesAnUnknownEngine) {
  // A value outside the enum cannot come from a description; it can only be
  // set in code.
  LayerParameter relu = LayerFromText("name: 'broken' type: 'ReLU'");
  // The cast is what gets a number with no enum name into the message. The same is done for the
  // other six types, because each has its own engine enum and the choice must be refused for each.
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
  LayerParameter pooling = LayerFromText("name: 'broken' type: 'Pooling'");
  pooling.mutable_pooling_param()->set_engine(
      static_cast<PoolingParameter_Engine>(3));
  LayerParameter lrn = LayerFromText("name: 'broken' type: 'LRN'");
  lrn.mutable_lrn_param()->set_engine(static_cast<LRNParameter_Engine>(3));
  // The layers share the name 'broken', which the message prints, so the trace adds the type to
  // tell them apart.
  for (const LayerParameter& param :
       {convolution, pooling, lrn, relu, sigmoid, tanh, softmax}) {
    SCOPED_TRACE(param.type());
    // Creation alone must stop the process, before any set-up. The registry is a template on
    // Dtype, so the float and double creators are checked separately.
    EXPECT_DEATH(LayerRegistry<float>::CreateLayer(param),
                 "Layer broken has unknown engine\\.");
    EXPECT_DEATH(LayerRegistry<double>::CreateLayer(param),
                 "Layer broken has unknown engine\\.");
  }
}

}  // namespace
}  // namespace kessra
