/*
 * Checks that a softmax layer turns scores into probabilities along a chosen axis and passes
 * gradients back through them. Each test builds its blobs, sets the layer up with the axis from
 * SoftmaxParam and runs forward before backward, since the gradient depends on the probabilities
 * of the forward pass. Expected values come from hand-worked cases, a direct calculation or a
 * second layer run out of place. The rest covers a bottom that changes shape and axes out of
 * range.
 */
#include "kessra/layers/softmax_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter SoftmaxParam(int axis) {
  LayerParameter param;
  param.mutable_softmax_param()->set_axis(axis);
  return param;
}

template <typename TypeParam>
class SoftmaxLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(SoftmaxLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(SoftmaxLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  // The bottom gradient is y_i * (d_i - sum of y_j * d_j), with d the top gradient. In the first
  // case the sum is 0.0900306, giving 0.0900306 * (1 - 0.0900306) = 0.0819251 and 0.2447285 * (0 -
  // 0.0900306) = -0.0220330. A gradient equal in all classes, as in the second case, cancels to 0.
  const struct {
    std::vector<int> shape;
    int axis;
    std::vector<double> x, y, top_diff, bottom_diff;
  } cases[] = {
      {{1, 3},
       1,
       {1, 2, 3},
       {0.0900306, 0.2447285, 0.6652410},
       {1, 0, 0},
       {0.0819251, -0.0220330, -0.0598920}},
      // The maximum is subtracted first, so large values do not overflow.
      {{1, 2}, -1, {1000, 1001}, {0.2689414, 0.7310586}, {1, 1}, {0, 0}},
      // Axis 0 of a (2, 2) blob: the columns are normalized.
      {{2, 2},
       0,
       {1, 1, 2, 1},
       {0.2689414, 0.5, 0.7310586, 0.5},
       {1, 0, 0, 0},
       {0.1966119, 0, -0.1966119, 0}},
      // An extent of 1 gives 1 everywhere and no gradient.
      {{3, 1}, 1, {-5, 0, 7}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis);
    Blob<Dtype> bottom(c.shape);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, c.x);
    SoftmaxLayer<Dtype> layer(SoftmaxParam(c.axis));
    layer.SetUp(bottom_vec, top_vec);
    EXPECT_STREQ("Softmax", layer.type());
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(c.y, Data(top), 1e-6));
    SetDiff(&top, c.top_diff);
    layer.Backward(top_vec, {true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.bottom_diff, Diff(bottom), 1e-6));
  }
}

TYPED_TEST(SoftmaxLayerTest, NormalizesAlongTheAxisAtEveryPosition) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 5, 3, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 3);
  SoftmaxLayer<Dtype> layer(SoftmaxParam(1));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  for (int n = 0; n < 2; ++n) {
    for (int h = 0; h < 3; ++h) {
      for (int w = 0; w < 2; ++w) {
        double sum = 0;
        // The plain formula serves as reference here; scores drawn with a deviation of 3 are far
        // too small to overflow a double.
        for (int c = 0; c < 5; ++c) sum += std::exp(bottom.data_at(n, c, h, w));
        for (int c = 0; c < 5; ++c) {
          EXPECT_NEAR(std::exp(bottom.data_at(n, c, h, w)) / sum,
                      top.data_at(n, c, h, w), 1e-6);
        }
      }
    }
  }
}

TYPED_TEST(SoftmaxLayerTest, InPlaceGivesTheOutOfPlaceResults) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 4, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  // Keeps the top gradient in a blob of its own, so that both runs can start from the same values.
  Blob<Dtype> top_diff(bottom.shape());
  FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
  SoftmaxLayer<Dtype> out_of_place(SoftmaxParam(1));
  out_of_place.SetUp(bottom_vec, top_vec);
  out_of_place.Forward(bottom_vec, top_vec);
  SetDiff(&top, AsDoubles(Data(top_diff)));
  out_of_place.Backward(top_vec, {true}, bottom_vec);

  Blob<Dtype> blob(bottom.shape());
  std::vector<Blob<Dtype>*> in_place_vec{&blob};
  SetData(&blob, AsDoubles(Data(bottom)));
  SoftmaxLayer<Dtype> in_place(SoftmaxParam(1));
  in_place.SetUp(in_place_vec, in_place_vec);
  in_place.Forward(in_place_vec, in_place_vec);
  EXPECT_TRUE(ValuesNear(Data(top), Data(blob), 1e-7));
  // Top and bottom are one blob, so Backward overwrites the gradient it is reading; the result
  // must still match the run with separate blobs.
  SetDiff(&blob, AsDoubles(Data(top_diff)));
  in_place.Backward(in_place_vec, {true}, in_place_vec);
  EXPECT_TRUE(ValuesNear(Diff(bottom), Diff(blob), 1e-7));
}

TYPED_TEST(SoftmaxLayerTest, FollowsANewBottomShape) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  SoftmaxLayer<Dtype> layer(SoftmaxParam(1));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // Set-up is not repeated, so Forward itself has to give the top its new shape.
  bottom.Reshape(std::vector<int>{1, 2, 2});
  SetData(&bottom, {0, 0, 1, 1});
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{1, 2, 2}), top.shape());
  // The class axis now has extent 2 with two positions behind it. Both positions score (0, 1), so
  // the probabilities are 1 / (1 + e) = 0.2689414 and 0.7310586.
  EXPECT_TRUE(ValuesNear(
      std::vector<double>{0.2689414, 0.2689414, 0.7310586, 0.7310586},
      Data(top), 1e-6));
}

TEST(SoftmaxLayerDeathTest, RefusesAnAxisOutsideTheBottom) {
  // A 2-D blob accepts axes -2 to 1; these two lie just past either end.
  for (int axis : {2, -3}) {
    Blob<float> bottom(std::vector<int>{2, 3});
    Blob<float> top;
    std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
    SoftmaxLayer<float> layer(SoftmaxParam(axis));
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
                 "axis " + std::to_string(axis) +
                     " out of range for 2-D Blob with shape 2 3 \\(6\\)");
  }
}

}  // namespace
}  // namespace kessra
