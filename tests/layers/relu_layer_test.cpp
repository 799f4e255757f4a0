/*
 * Runs a rectifier layer on small blobs and compares its outputs and gradients with values worked
 * out by hand. The gradient tests fill the bottom, call SetUp and Forward, then write a top diff
 * by hand and call Backward, so the layer stands alone without a net or a loss. The typed tests
 * repeat this for the modes and number types of the shared test fixture. The death test uses float
 * only and checks the blob counts at SetUp.
 */
#include "kessra/layers/relu_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

LayerParameter ReLUParam(double negative_slope) {
  LayerParameter param;
  param.mutable_relu_param()->set_negative_slope(negative_slope);
  return param;
}

template <typename TypeParam>
class ReLULayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ReLULayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ReLULayerTest, ComputesValuesAndGradients) {
  typedef typename TypeParam::Dtype Dtype;
  // y for input x, and the factor the backward pass applies to the top diff.
  const struct {
    // Slope 0.1 at x = -2 gives y = -0.2 and factor 0.1. An input of exactly 0 takes the slope as
    // its factor, not 1, so the positive branch starts strictly above 0.
    double slope, x, y, factor;
  } cases[] = {
      {0, -2, 0, 0},      {0, 0, 0, 0},
      {0, 2, 2, 1},       {0, -kInf, kNaN, 0},  // 0 times infinity
      {0, kNaN, kNaN, 0}, {0.1, -2, -0.2, 0.1},
      {0.1, 0, 0, 0.1},   {0.1, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "slope " << c.slope << ", x " << c.x);
    Blob<Dtype> bottom(std::vector<int>{1});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, {c.x});
    ReLULayer<Dtype> layer(ReLUParam(c.slope));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.y}, Data(top), 1e-6));
    // A top diff other than 1 shows that the layer multiplies by it: slope 0.1 at x = -2 must
    // leave 0.1 * 3 = 0.3 in the bottom.
    SetDiff(&top, {3});
    layer.Backward(top_vec, {true}, bottom_vec);
    EXPECT_TRUE(
        ValuesNear(std::vector<double>{3 * c.factor}, Diff(bottom), 1e-6));
  }
}

TYPED_TEST(ReLULayerTest, InPlaceBackwardTestsTheStoredOutput) {
  typedef typename TypeParam::Dtype Dtype;
  // With a slope >= 0 an output keeps its input's sign, so in place gives the
  // out-of-place gradient. With a negative slope negative inputs turn into
  // positive outputs, and their top diff then passes back unscaled.
  const struct {
    double slope;
    std::vector<double> in_place_factor;
  } cases[] = {{0, {0, 0, 1}}, {0.1, {0.1, 0.1, 1}}, {-0.5, {1, -0.5, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "slope " << c.slope);
    Blob<Dtype> blob(std::vector<int>{3});
    std::vector<Blob<Dtype>*> vec{&blob};
    SetData(&blob, {-2, 0, 2});
    // With slope -0.5 the data -2, 0, 2 becomes 1, 0, 2. Backward then sees only the stored 1,
    // takes it for a positive input and uses factor 1 where the input itself would have given
    // -0.5.
    ReLULayer<Dtype> layer(ReLUParam(c.slope));
    layer.SetUp(vec, vec);
    layer.Forward(vec, vec);
    EXPECT_TRUE(
        ValuesNear(std::vector<double>{-2 * c.slope, 0, 2}, Data(blob), 1e-6));
    // Bottom and top are one blob, so this diff is both what Backward reads and what it
    // overwrites. Ones make the result equal to the factors.
    SetDiff(&blob, {1, 1, 1});
    layer.Backward(vec, {true}, vec);
    EXPECT_TRUE(ValuesNear(c.in_place_factor, Diff(blob), 1e-6));
  }
}

TYPED_TEST(ReLULayerTest, LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  // The 7s are a marker: top diffs of 1 to 6 times 1 or 0.1 never give 7, so a write to the bottom
  // diff would show at tolerance 0.
  SetDiff(&bottom, {7, 7, 7, 7, 7, 7});
  ReLULayer<Dtype> layer(ReLUParam(0.1));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  FillGaussian(&top, 0, 1);
  SetDiff(&top, {1, 2, 3, 4, 5, 6});
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(6, 7), Diff(bottom), 0));
}

TYPED_TEST(ReLULayerTest, TopFollowsTheBottomShape) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  ReLULayer<Dtype> layer(ReLUParam(0));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // The bottom goes from 6 elements on two axes to 4 on three with no second SetUp, so Forward
  // itself has to reshape the top.
  bottom.Reshape(std::vector<int>{2, 1, 2});
  SetData(&bottom, {-1, 1, -2, 2});
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ(top.shape(), (std::vector<int>{2, 1, 2}));
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 1, 0, 2}, Data(top), 0));
}

// Sets a rectifier up on `num_bottoms` bottoms and `num_tops` tops.
void SetUpWith(int num_bottoms, int num_tops) {
  Blob<float> a(std::vector<int>{2}), b(std::vector<int>{2});
  // A count other than 1 selects both blobs. The tops reuse the bottoms' blobs, which does not
  // matter because only the counts are under test.
  std::vector<Blob<float>*> bottom(num_bottoms == 1
                                       ? std::vector<Blob<float>*>{&a}
                                       : std::vector<Blob<float>*>{&a, &b});
  std::vector<Blob<float>*> top(num_tops == 1
                                    ? std::vector<Blob<float>*>{&a}
                                    : std::vector<Blob<float>*>{&a, &b});
  ReLULayer<float> layer(ReLUParam(0));
  layer.SetUp(bottom, top);
}

TEST(ReLULayerDeathTest, TakesOneBottomAndOneTop) {
  EXPECT_DEATH(SetUpWith(2, 1),
               "Check failed: ExactNumBottomBlobs\\(\\) == bottom.size\\(\\) "
               ".*ReLU Layer takes 1 bottom blob\\(s\\) as input.");
  EXPECT_DEATH(SetUpWith(1, 2),
               "Check failed: ExactNumTopBlobs\\(\\) == top.size\\(\\) .*ReLU "
               "Layer produces 1 top blob\\(s\\) as output.");
}

}  // namespace
}  // namespace kessra
