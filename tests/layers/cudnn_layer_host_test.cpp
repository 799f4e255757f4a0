// Every cuDNN layer on a machine without a GPU, which the host device layer
// models by reporting no devices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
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
#include "kessra/proto/kessra.pb.h"
#include "kessra_host/control.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// A machine without a GPU for the span of a test.
class NoDevices {
 public:
  // Must come before the layer under test is set up, since a layer may ask for a device there.
  NoDevices() { kessra_host::set_device_count(0); }
  // Puts back one device whatever the count was before, so tests outside the span run with exactly
  // one.
  ~NoDevices() { kessra_host::set_device_count(1); }
};

// A cuDNN layer class and the plain class it must agree with; every one of
// them runs with its default parameter.
template <template <typename> class PlainLayer,
          template <typename> class CuDNNLayer>
struct LayerPair {
  template <typename Dtype>
  using Plain = PlainLayer<Dtype>;
  template <typename Dtype>
  using CuDNN = CuDNNLayer<Dtype>;
};

// The order is tied to the names in LayerPairNames below: the pair at index 2 is Softmax, and so
// is the name at index 2.
typedef ::testing::Types<LayerPair<ReLULayer, CuDNNReLULayer>,
                         LayerPair<SigmoidLayer, CuDNNSigmoidLayer>,
                         LayerPair<SoftmaxLayer, CuDNNSoftmaxLayer>,
                         LayerPair<TanHLayer, CuDNNTanHLayer>>
    CuDNNLayerPairs;

class LayerPairNames {
 public:
  // Picks the name by the position of the type alone and never looks at T. A pair added to the
  // list without a name here would read past the end of the array.
  template <typename T>
  static std::string GetName(int i) {
    static const char* const kNames[] = {"ReLU", "Sigmoid", "Softmax", "TanH"};
    return kNames[i];
  }
};

template <typename Layers>
class CuDNNLayerNoGPUTest : public ::testing::Test {};
TYPED_TEST_SUITE(CuDNNLayerNoGPUTest, CuDNNLayerPairs, LayerPairNames);

// In CPU mode a cuDNN class must get through set-up, forward and backward without a device. The
// tolerance of 0 asks for the very results of the plain class, not merely close ones.
TYPED_TEST(CuDNNLayerNoGPUTest, SetsUpAndRunsInCPUMode) {
  NoDevices no_devices;
  Kessra::set_mode(Kessra::CPU);
  Blob<float> bottom(std::vector<int>{2, 3});
  FillGaussian(&bottom, 0, 2);
  // The braces matter: with round ones the line would declare a function that takes a function,
  // not a layer.
  typename TypeParam::template Plain<float> plain{LayerParameter()};
  typename TypeParam::template CuDNN<float> cudnn{LayerParameter()};
  EXPECT_TRUE(RunsNear(RunLayer<float>(&plain, {&bottom}, 1, Kessra::CPU),
                       RunLayer<float>(&cudnn, {&bottom}, 1, Kessra::CPU), 0));
}

// The counterpart of the test above: the same layers with the same bottom, but in GPU mode, must
// stop with a cuDNN status at set-up.
TYPED_TEST(CuDNNLayerNoGPUTest, GPUModeSetUpNeedsADevice) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> top;
  // Declared outside the death statement because the preprocessor does not treat braces as
  // grouping: the comma between the two vectors would split the macro's argument.
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  // The statement runs in a child process, so neither the missing device nor the GPU mode set in
  // it reaches the tests that follow.
  EXPECT_DEATH(
      {
        NoDevices no_devices;
        Kessra::set_mode(Kessra::GPU);
        typename TypeParam::template CuDNN<float> layer{LayerParameter()};
        layer.SetUp(bottom_vec, top_vec);
      },
      "Check failed: status == CUDNN_STATUS_SUCCESS \\(1 vs. 0\\)  "
      "CUDNN_STATUS_NOT_INITIALIZED");
}

// The classes with settings of their own: pooling, and normalization across
// and within channels.
const char kPooling[] = "type: 'Pooling' pooling_param { kernel_size: 2 }";
// Names no region and so relies on the default, which is across channels.
const char kAcross[] = "type: 'LRN'";
const char kWithin[] = "type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL }";

TEST(CuDNNLayerNoGPUTest, PoolingAndNormalizationRunInCPUMode) {
  NoDevices no_devices;
  Kessra::set_mode(Kessra::CPU);
  // Four axes here, unlike the two above, since these layers work on channels, height and width.
  Blob<float> bottom(std::vector<int>{2, 3, 4, 4});
  FillGaussian(&bottom, 0, 2);
  PoolingLayer<float> plain_pool(LayerFromText(kPooling));
  CuDNNPoolingLayer<float> cudnn_pool(LayerFromText(kPooling));
  EXPECT_TRUE(RunsNear(RunLayer<float>(&plain_pool, {&bottom}, 1, Kessra::CPU),
                       RunLayer<float>(&cudnn_pool, {&bottom}, 1, Kessra::CPU),
                       0));
  for (const char* text : {kAcross, kWithin}) {
    SCOPED_TRACE(text);
    LRNLayer<float> plain(LayerFromText(text));
    // Compares addresses, not text. That works because the loop's list holds pointers to these
    // same arrays; a copy of the string would pick the wrong class. Both classes are held through
    // the plain class they derive from.
    std::unique_ptr<LRNLayer<float>> cudnn(
        text == kAcross ? new CuDNNLRNLayer<float>(LayerFromText(text))
                        : new CuDNNLCNLayer<float>(LayerFromText(text)));
    EXPECT_TRUE(
        RunsNear(RunLayer<float>(&plain, {&bottom}, 1, Kessra::CPU),
                 RunLayer<float>(cudnn.get(), {&bottom}, 1, Kessra::CPU), 0));
  }
}

// Pooling and across-channel normalization reach cuDNN during set-up in GPU mode, and so stop
// there with the same message.
TEST(CuDNNLayerNoGPUTest, PoolingAndNormalizationNeedADeviceInGPUMode) {
  Blob<float> bottom(std::vector<int>{2, 3, 4, 4});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  // A regular expression, hence the escaped brackets; 1 is the status that came back and 0 is
  // success.
  const char kMessage[] =
      "Check failed: status == CUDNN_STATUS_SUCCESS \\(1 vs. 0\\)  "
      "CUDNN_STATUS_NOT_INITIALIZED";
  EXPECT_DEATH(
      {
        NoDevices no_devices;
        Kessra::set_mode(Kessra::GPU);
        CuDNNPoolingLayer<float> layer(LayerFromText(kPooling));
        layer.SetUp(bottom_vec, top_vec);
      },
      kMessage);
  // A child process of its own, so it has to take the devices away and set the mode again.
  EXPECT_DEATH(
      {
        NoDevices no_devices;
        Kessra::set_mode(Kessra::GPU);
        CuDNNLRNLayer<float> layer(LayerFromText(kAcross));
        layer.SetUp(bottom_vec, top_vec);
      },
      kMessage);
  // The within-channel class stops earlier, when the inner chain it
  // inherits takes device memory, as the plain class does.
}

}  // namespace
}  // namespace kessra
