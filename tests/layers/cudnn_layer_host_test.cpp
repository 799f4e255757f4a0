// Every cuDNN layer on a machine without a GPU, which the host device layer
// models by reporting no devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/blob_helpers.hpp"
#include "kessra/blob.hpp"
#include "kessra/layers/cudnn_relu_layer.hpp"
#include "kessra/layers/cudnn_sigmoid_layer.hpp"
#include "kessra/layers/cudnn_softmax_layer.hpp"
#include "kessra/layers/cudnn_tanh_layer.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "kessra/layers/sigmoid_layer.hpp"
#include "kessra/layers/softmax_layer.hpp"
#include "kessra/layers/tanh_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra_host/control.hpp"

namespace kessra {
namespace {

// A machine without a GPU for the span of a test.
class NoDevices {
 public:
  NoDevices() { kessra_host::set_device_count(0); }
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

typedef ::testing::Types<LayerPair<ReLULayer, CuDNNReLULayer>,
                         LayerPair<SigmoidLayer, CuDNNSigmoidLayer>,
                         LayerPair<SoftmaxLayer, CuDNNSoftmaxLayer>,
                         LayerPair<TanHLayer, CuDNNTanHLayer>>
    CuDNNLayerPairs;

class LayerPairNames {
 public:
  template <typename T>
  static std::string GetName(int i) {
    static const char* const kNames[] = {"ReLU", "Sigmoid", "Softmax", "TanH"};
    return kNames[i];
  }
};

template <typename Layers>
class CuDNNLayerNoGPUTest : public ::testing::Test {};
TYPED_TEST_SUITE(CuDNNLayerNoGPUTest, CuDNNLayerPairs, LayerPairNames);

TYPED_TEST(CuDNNLayerNoGPUTest, SetsUpAndRunsInCPUMode) {
  NoDevices no_devices;
  Kessra::set_mode(Kessra::CPU);
  Blob<float> bottom(std::vector<int>{2, 3});
  FillGaussian(&bottom, 0, 2);
  typename TypeParam::template Plain<float> plain{LayerParameter()};
  typename TypeParam::template CuDNN<float> cudnn{LayerParameter()};
  EXPECT_TRUE(RunsNear(RunLayer<float>(&plain, {&bottom}, 1, Kessra::CPU),
                       RunLayer<float>(&cudnn, {&bottom}, 1, Kessra::CPU), 0));
}

TYPED_TEST(CuDNNLayerNoGPUTest, GPUModeSetUpNeedsADevice) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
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

}  // namespace
}  // namespace kessra
