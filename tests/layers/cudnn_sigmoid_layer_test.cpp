#include "kessra/layers/cudnn_sigmoid_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "kessra/blob.hpp"
#include "kessra/layers/sigmoid_layer.hpp"
#ifdef KESSRA_HOST_DEVICE
#include "kessra_host/control.hpp"
#endif

namespace kessra {
namespace {

template <typename TypeParam>
class CuDNNSigmoidLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(CuDNNSigmoidLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(CuDNNSigmoidLayerTest, GivesThePlainLayersResults) {
  typedef typename TypeParam::Dtype Dtype;
  // Blobs of fewer than 4 axes are described with extents of 1 for the
  // missing ones.
  const std::vector<std::vector<int>> shapes = {{2, 3, 4, 5}, {6, 7}, {5}};
  for (const LayerParameter& param : {LayerParameter()}) {
    for (const std::vector<int>& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << param.ShortDebugString() << " on "
                                        << shape.size() << " axes");
      Blob<Dtype> bottom(shape);
      FillGaussian(&bottom, 0, 2);
      SigmoidLayer<Dtype> plain(param);
      CuDNNSigmoidLayer<Dtype> cudnn(param);
      const LayerRun<Dtype> expected =
          RunLayer<Dtype>(&plain, {&bottom}, 1, this->mode());
      const LayerRun<Dtype> actual =
          RunLayer<Dtype>(&cudnn, {&bottom}, 1, this->mode());
      EXPECT_TRUE(RunsNear(expected, actual, 1e-6));
      EXPECT_STREQ(plain.type(), cudnn.type());
    }
  }
}

TYPED_TEST(CuDNNSigmoidLayerTest, GradientMatchesFiniteDifferences) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3, 2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  CuDNNSigmoidLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  GradientChecker<Dtype> checker(1e-3, 1e-3, kTestSeed, 0, -1);
  checker.CheckGradientEltwise(&layer, bottom_vec, top_vec);
}

TYPED_TEST(CuDNNSigmoidLayerTest, InPlaceGivesTheOutOfPlaceResults) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{3, 4});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  Blob<Dtype> top_diff(bottom.shape());
  FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
  CuDNNSigmoidLayer<Dtype> out_of_place((LayerParameter()));
  out_of_place.SetUp(bottom_vec, top_vec);
  out_of_place.Forward(bottom_vec, top_vec);
  SetDiff(&top, AsDoubles(Data(top_diff)));
  out_of_place.Backward(top_vec, {true}, bottom_vec);

  // The same arrays are handed to cuDNN as input and output.
  Blob<Dtype> blob(bottom.shape());
  std::vector<Blob<Dtype>*> in_place_vec{&blob};
  SetData(&blob, AsDoubles(Data(bottom)));
  CuDNNSigmoidLayer<Dtype> in_place((LayerParameter()));
  in_place.SetUp(in_place_vec, in_place_vec);
  in_place.Forward(in_place_vec, in_place_vec);
  EXPECT_TRUE(ValuesNear(Data(top), Data(blob), 0));
  SetDiff(&blob, AsDoubles(Data(top_diff)));
  in_place.Backward(in_place_vec, {true}, in_place_vec);
  EXPECT_TRUE(ValuesNear(Diff(bottom), Diff(blob), 1e-7));
}

TYPED_TEST(CuDNNSigmoidLayerTest, LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-1, 0.5, 1, 2});
  SetDiff(&bottom, {7, 7, 7, 7});
  CuDNNSigmoidLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 1, 1, 1});
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(4, 7), Diff(bottom), 0));
}

TYPED_TEST(CuDNNSigmoidLayerTest, AHandleCreatedLateGivesTheSameResults) {
  typedef typename TypeParam::Dtype Dtype;
  // Set up in CPU mode, the layer gets its handle from its first GPU pass.
  Blob<Dtype> bottom(std::vector<int>{4, 3});
  FillGaussian(&bottom, 0, 2);
  SigmoidLayer<Dtype> plain((LayerParameter()));
  CuDNNSigmoidLayer<Dtype> cudnn((LayerParameter()));
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  Kessra::set_mode(Kessra::CPU);
  cudnn.SetUp(bottom_vec, top_vec);
  Kessra::set_mode(Kessra::GPU);
  cudnn.Forward(bottom_vec, top_vec);
  const std::vector<Dtype> late = Data(top);
  EXPECT_TRUE(
      ValuesNear(RunLayer<Dtype>(&plain, {&bottom}, 1, Kessra::GPU).top_data[0],
                 late, 1e-6));
}

TEST(CuDNNSigmoidLayerDeathTest, RefusesMoreThanFourAxes) {
  Blob<float> bottom(std::vector<int>{1, 2, 1, 2, 1});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  CuDNNSigmoidLayer<float> layer((LayerParameter()));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               "Cannot use legacy accessors on Blobs with > 4 axes.");
}

#ifdef KESSRA_HOST_DEVICE
// A machine without a GPU for the span of a test.
class NoDevices {
 public:
  NoDevices() { kessra_host::set_device_count(0); }
  ~NoDevices() { kessra_host::set_device_count(1); }
};

TEST(CuDNNSigmoidLayerNoGPUTest, SetsUpAndRunsInCPUMode) {
  NoDevices no_devices;
  Kessra::set_mode(Kessra::CPU);
  Blob<float> bottom(std::vector<int>{2, 3});
  FillGaussian(&bottom, 0, 2);
  SigmoidLayer<float> plain((LayerParameter()));
  CuDNNSigmoidLayer<float> cudnn((LayerParameter()));
  EXPECT_TRUE(RunsNear(RunLayer<float>(&plain, {&bottom}, 1, Kessra::CPU),
                       RunLayer<float>(&cudnn, {&bottom}, 1, Kessra::CPU), 0));
}

TEST(CuDNNSigmoidLayerNoGPUTest, GPUModeSetUpNeedsADevice) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  EXPECT_DEATH(
      {
        NoDevices no_devices;
        Kessra::set_mode(Kessra::GPU);
        CuDNNSigmoidLayer<float> layer((LayerParameter()));
        layer.SetUp(bottom_vec, top_vec);
      },
      "Check failed: status == CUDNN_STATUS_SUCCESS \\(1 vs. 0\\)  "
      "CUDNN_STATUS_NOT_INITIALIZED");
}
#endif

}  // namespace
}  // namespace kessra
