/*
 * Runs the absolute-value layer through SetUp, Forward and Backward on small blobs whose results
 * are known by hand. The backward result depends on the bottom values as well as the top's
 * gradient, because the layer returns that gradient with the input's sign. A death test covers
 * setup with one blob as both bottom and top.
 */
#include "kessra/layers/absval_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class AbsValLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(AbsValLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(AbsValLayerTest, GivesTheMagnitudeAndPassesTheSignBack) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-3, -0.0, 2});
  AbsValLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_STREQ("AbsVal", layer.type());
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{3, 0, 2}, Data(top), 0));
  // Zeros of either sign compare equal, so the check above cannot tell them apart; the sign bit
  // can.
  EXPECT_FALSE(std::signbit(Data(top)[1])) << "-0 gives +0";
  SetDiff(&top, {5, 5, 5});
  layer.Backward(top_vec, {true}, bottom_vec);
  // Each gradient of 5 is multiplied by the sign of its input, so the zero input gets 0.
  EXPECT_TRUE(ValuesNear(std::vector<double>{-5, 0, 5}, Diff(bottom), 0));
}

TYPED_TEST(AbsValLayerTest, LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-1, 1});
  // The 7s are markers: a backward pass that wrote here would leave -1 and 1.
  SetDiff(&bottom, {7, 7});
  AbsValLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 1});
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{7, 7}, Diff(bottom), 0));
}

// Forward is not called, so the refusal has to come from SetUp.
void SetUpInPlace() {
  Blob<float> blob(std::vector<int>{2});
  std::vector<Blob<float>*> vec{&blob};
  AbsValLayer<float> layer((LayerParameter()));
  layer.SetUp(vec, vec);
}

TEST(AbsValLayerDeathTest, RefusesToRunInPlace) {
  EXPECT_DEATH(SetUpInPlace(),
               "AbsVal Layer does not allow in-place computation.");
}

}  // namespace
}  // namespace kessra
