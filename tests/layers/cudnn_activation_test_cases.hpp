// The cases the cuDNN layer classes share, stated once and run for each class
// from its own test. A test describes its class by a struct
//
//   struct ReLULayers {
//     template <typename Dtype> using Plain = ReLULayer<Dtype>;
//     template <typename Dtype> using CuDNN = CuDNNReLULayer<Dtype>;
//     // The parameter the shared cases run the layer with.
//     static LayerParameter Param();
//     // Activations only: the parameters whose results must equal the
//     // plain layer's, and the kink range of the gradient check.
//     static std::vector<LayerParameter> PlainParams();
//     static constexpr double kKinkRange = 1e-2;
//   };
//
// and instantiates the suites it shares, CuDNNLayerTest for every cuDNN layer,
// CuDNNActivationLayerTest and CuDNNActivationLayerDeathTest for the
// elementwise activations:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(ReLU, CuDNNActivationLayerTest,
//                                  AllModesAndTypesOf<ReLULayers>,
//                                  ModeAndTypeNames);
//   INSTANTIATE_TYPED_TEST_SUITE_P(ReLU, CuDNNActivationLayerDeathTest,
//                                  ::testing::Types<ReLULayers>);
#ifndef KESSRA_TESTS_LAYERS_CUDNN_ACTIVATION_TEST_CASES_HPP_
#define KESSRA_TESTS_LAYERS_CUDNN_ACTIVATION_TEST_CASES_HPP_

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/proto/kessra.pb.h"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"

namespace kessra {

template <typename TypeParam>
class CuDNNLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Layers::template Plain<typename TypeParam::Dtype>
      Plain;
  typedef typename TypeParam::Layers::template CuDNN<typename TypeParam::Dtype>
      CuDNN;
};
TYPED_TEST_SUITE_P(CuDNNLayerTest);

TYPED_TEST_P(CuDNNLayerTest, AHandleCreatedLateGivesTheSameResults) {
  typedef typename TypeParam::Dtype Dtype;
  const LayerParameter param = TypeParam::Layers::Param();
  // Set up in CPU mode, the layer gets its handle from its first GPU pass.
  Blob<Dtype> bottom(std::vector<int>{4, 3});
  FillGaussian(&bottom, 0, 2);
  typename TestFixture::Plain plain(param);
  typename TestFixture::CuDNN cudnn(param);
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

REGISTER_TYPED_TEST_SUITE_P(CuDNNLayerTest,
                            AHandleCreatedLateGivesTheSameResults);

template <typename TypeParam>
class CuDNNActivationLayerTest : public CuDNNLayerTest<TypeParam> {};
TYPED_TEST_SUITE_P(CuDNNActivationLayerTest);

TYPED_TEST_P(CuDNNActivationLayerTest, GivesThePlainLayersResults) {
  typedef typename TypeParam::Dtype Dtype;
  // Blobs of fewer than 4 axes are described with extents of 1 for the
  // missing ones.
  const std::vector<std::vector<int>> shapes = {{2, 3, 4, 5}, {6, 7}, {5}};
  for (const LayerParameter& param : TypeParam::Layers::PlainParams()) {
    for (const std::vector<int>& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << param.ShortDebugString() << " on "
                                        << shape.size() << " axes");
      Blob<Dtype> bottom(shape);
      FillGaussian(&bottom, 0, 2);
      typename TestFixture::Plain plain(param);
      typename TestFixture::CuDNN cudnn(param);
      const LayerRun<Dtype> expected =
          RunLayer<Dtype>(&plain, {&bottom}, 1, this->mode());
      const LayerRun<Dtype> actual =
          RunLayer<Dtype>(&cudnn, {&bottom}, 1, this->mode());
      EXPECT_TRUE(RunsNear(expected, actual, 1e-6));
      EXPECT_STREQ(plain.type(), cudnn.type());
    }
  }
}

TYPED_TEST_P(CuDNNActivationLayerTest, GradientMatchesFiniteDifferences) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3, 2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  typename TestFixture::CuDNN layer(TypeParam::Layers::Param());
  layer.SetUp(bottom_vec, top_vec);
  GradientChecker<Dtype> checker(1e-3, 1e-3, kTestSeed, 0,
                                 TypeParam::Layers::kKinkRange);
  checker.CheckGradientEltwise(&layer, bottom_vec, top_vec);
}

TYPED_TEST_P(CuDNNActivationLayerTest, InPlaceGivesTheOutOfPlaceResults) {
  typedef typename TypeParam::Dtype Dtype;
  const LayerParameter param = TypeParam::Layers::Param();
  Blob<Dtype> bottom(std::vector<int>{3, 4});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  Blob<Dtype> top_diff(bottom.shape());
  FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
  typename TestFixture::CuDNN out_of_place(param);
  out_of_place.SetUp(bottom_vec, top_vec);
  out_of_place.Forward(bottom_vec, top_vec);
  SetDiff(&top, AsDoubles(Data(top_diff)));
  out_of_place.Backward(top_vec, {true}, bottom_vec);

  // The same arrays are handed to cuDNN as input and output.
  Blob<Dtype> blob(bottom.shape());
  std::vector<Blob<Dtype>*> in_place_vec{&blob};
  SetData(&blob, AsDoubles(Data(bottom)));
  typename TestFixture::CuDNN in_place(param);
  in_place.SetUp(in_place_vec, in_place_vec);
  in_place.Forward(in_place_vec, in_place_vec);
  EXPECT_TRUE(ValuesNear(Data(top), Data(blob), 0));
  SetDiff(&blob, AsDoubles(Data(top_diff)));
  in_place.Backward(in_place_vec, {true}, in_place_vec);
  EXPECT_TRUE(ValuesNear(Diff(bottom), Diff(blob), 1e-7));
}

TYPED_TEST_P(CuDNNActivationLayerTest,
             LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-1, 0.5, 1, 2});
  SetDiff(&bottom, {7, 7, 7, 7});
  typename TestFixture::CuDNN layer(TypeParam::Layers::Param());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 1, 1, 1});
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(4, 7), Diff(bottom), 0));
}

REGISTER_TYPED_TEST_SUITE_P(CuDNNActivationLayerTest,
                            GivesThePlainLayersResults,
                            GradientMatchesFiniteDifferences,
                            InPlaceGivesTheOutOfPlaceResults,
                            LeavesBottomDiffAloneWithoutPropagateDown);

template <typename Layers>
class CuDNNActivationLayerDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE_P(CuDNNActivationLayerDeathTest);

TYPED_TEST_P(CuDNNActivationLayerDeathTest, RefusesMoreThanFourAxes) {
  Blob<float> bottom(std::vector<int>{1, 2, 1, 2, 1});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  typename TypeParam::template CuDNN<float> layer(TypeParam::Param());
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               "Cannot use legacy accessors on Blobs with > 4 axes.");
}

REGISTER_TYPED_TEST_SUITE_P(CuDNNActivationLayerDeathTest,
                            RefusesMoreThanFourAxes);

}  // namespace kessra

#endif  // KESSRA_TESTS_LAYERS_CUDNN_ACTIVATION_TEST_CASES_HPP_
