#include "kessra/layers/tanh_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "kessra/blob.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class TanHLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(TanHLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(TanHLayerTest, ComputesValuesAndGradients) {
  typedef typename TypeParam::Dtype Dtype;
  // Inputs, their outputs, and the factor the backward pass applies to the
  // top diff; large inputs saturate and pass back exactly 0.
  const std::vector<double> x = {0, 0.5, -0.5, 1000, -1000};
  const std::vector<double> y = {0, 0.4621172, -0.4621172, 1, -1};
  const std::vector<double> factor = {1, 0.7864477, 0.7864477, 0, 0};
  Blob<Dtype> bottom(std::vector<int>{static_cast<int>(x.size())});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, x);
  TanHLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_STREQ("TanH", layer.type());
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(y, Data(top), 1e-6));
  SetDiff(&top, std::vector<double>(x.size(), 2));
  layer.Backward(top_vec, {true}, bottom_vec);
  std::vector<double> expected_diff;
  for (double f : factor) expected_diff.push_back(2 * f);
  EXPECT_TRUE(ValuesNear(expected_diff, Diff(bottom), 1e-6));
}

TYPED_TEST(TanHLayerTest, GradientMatchesFiniteDifferences) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3, 4, 5});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  TanHLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  GradientChecker<Dtype> checker(1e-3, 1e-3);
  checker.CheckGradientEltwise(&layer, bottom_vec, top_vec);
}

TYPED_TEST(TanHLayerTest, InPlaceGivesTheOutOfPlaceResults) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{4, 5});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  Blob<Dtype> top_diff(bottom.shape());
  FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
  TanHLayer<Dtype> out_of_place_layer((LayerParameter()));
  out_of_place_layer.SetUp(bottom_vec, top_vec);
  out_of_place_layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, AsDoubles(Data(top_diff)));
  out_of_place_layer.Backward(top_vec, {true}, bottom_vec);

  Blob<Dtype> blob(bottom.shape());
  std::vector<Blob<Dtype>*> in_place{&blob};
  SetData(&blob, AsDoubles(Data(bottom)));
  TanHLayer<Dtype> in_place_layer((LayerParameter()));
  in_place_layer.SetUp(in_place, in_place);
  in_place_layer.Forward(in_place, in_place);
  EXPECT_TRUE(ValuesNear(Data(top), Data(blob), 0));
  SetDiff(&blob, AsDoubles(Data(top_diff)));
  in_place_layer.Backward(in_place, {true}, in_place);
  EXPECT_TRUE(ValuesNear(Diff(bottom), Diff(blob), 0));
}

TYPED_TEST(TanHLayerTest, LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-1, 0, 1, 2});
  SetDiff(&bottom, {7, 7, 7, 7});
  TanHLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 1, 1, 1});
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(4, 7), Diff(bottom), 0));
}

}  // namespace
}  // namespace kessra
