/*
 * Checks a Euclidean loss layer whose value is the sum of squared differences between two bottoms,
 * divided by twice the item count, and whose gradients are the difference over the item count with
 * opposite signs. The typed tests run SetUp, Forward and Backward in that order on small blobs
 * with results worked out by hand. The death tests feed it mismatched shapes, either at set-up or
 * between the forward and backward passes.
 */
#include "kessra/layers/euclidean_loss_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// The settings are appended as text to the layer's definition, so a case can add a field such as
// loss_weight without building the parameter by hand.
LayerParameter LossParam(const std::string& settings = "") {
  return LayerFromText("name: 'loss' type: 'EuclideanLoss' " + settings);
}

template <typename TypeParam>
class EuclideanLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(EuclideanLossLayerTest, AllModesAndTypes, ModeAndTypeNames);

// In the first case the differences 1 and 3 over 2 items give (1 + 9) / (2 * 2) = 2.5, and the
// gradients are 1 / 2 and 3 / 2, negated for the targets. With loss_weight 2 the gradients double
// to 1 and 3 while the loss value stays 2.5.
TYPED_TEST(EuclideanLossLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    const char* what;
    std::vector<int> prediction_shape, target_shape;
    std::vector<double> predictions, targets;
    std::string settings;
    double loss;
    std::vector<double> prediction_diff, target_diff;
  } cases[] = {
      {"two items",
       {2, 1},
       {2, 1},
       {1, 3},
       {0, 0},
       "",
       2.5,
       {0.5, 1.5},
       {-0.5, -1.5}},
      {"a loss weight scales the gradients only",
       {2, 1},
       {2, 1},
       {1, 3},
       {0, 0},
       "loss_weight: 2",
       2.5,
       {1, 3},
       {-1, -3}},
      {"equal inputs",
       {2, 2},
       {2, 2},
       {1, -2, 3, 4},
       {1, -2, 3, 4},
       "",
       0,
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      // The difference runs in memory order: (1 - 0.5)^2 + (2 + 1)^2 +
      // (0 - 1)^2 + (-1 - 0)^2 = 11.25 over 2 items, halved.
      {"targets of other axes",
       {2, 2},
       {2, 1, 2},
       {1, 2, 0, -1},
       {0.5, -1, 1, 0},
       "",
       2.8125,
       {0.25, 1.5, -0.5, -0.5},
       {-0.25, -1.5, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blob<Dtype> predictions(c.prediction_shape), targets(c.target_shape);
    Blob<Dtype> loss;
    std::vector<Blob<Dtype>*> bottom_vec{&predictions, &targets},
        top_vec{&loss};
    SetData(&predictions, c.predictions);
    SetData(&targets, c.targets);
    EuclideanLossLayer<Dtype> layer(LossParam(c.settings));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
    // No diff is written to the loss blob before this call, so the weight that scales the
    // gradients has to come from the layer itself.
    layer.Backward(top_vec, {true, true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.prediction_diff, Diff(predictions), 1e-6));
    EXPECT_TRUE(ValuesNear(c.target_diff, Diff(targets), 1e-6));
  }
}

TYPED_TEST(EuclideanLossLayerTest, LeavesTheDiffsOfUnrequestedBottoms) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> predictions(std::vector<int>{2, 1});
  Blob<Dtype> targets(std::vector<int>{2, 1});
  Blob<Dtype> loss;
  std::vector<Blob<Dtype>*> bottom_vec{&predictions, &targets}, top_vec{&loss};
  SetData(&predictions, {1, 3});
  SetData(&targets, {0, 0});
  // These values are markers that no gradient of this input equals, so a write to an unrequested
  // diff shows up in the comparisons with tolerance 0.
  SetDiff(&predictions, {7, 8});
  SetDiff(&targets, {9, 10});
  EuclideanLossLayer<Dtype> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  layer.Backward(top_vec, {false, false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{7, 8}, Diff(predictions), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{9, 10}, Diff(targets), 0));
  // The same forward pass serves a second backward pass. The targets' diff must be overwritten,
  // not added to: accumulating onto 9 and 10 would give 8.5 and 8.5 instead of -0.5 and -1.5.
  layer.Backward(top_vec, {false, true}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{7, 8}, Diff(predictions), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{-0.5, -1.5}, Diff(targets), 1e-6));
}

// Bottom 1 holds the targets, and the layer must allow a forced gradient there just as it does for
// the predictions.
TEST(EuclideanLossLayerTest, ForcedBackwardReachesTheTargets) {
  EuclideanLossLayer<float> layer(LossParam());
  EXPECT_TRUE(layer.AllowForceBackward(0));
  EXPECT_TRUE(layer.AllowForceBackward(1));
}

// Set-up alone must trigger the shape checks, as no data is filled and no pass is run.
void SetUpOn(const std::vector<int>& prediction_shape,
             const std::vector<int>& target_shape) {
  Blob<float> predictions(prediction_shape), targets(target_shape), loss;
  std::vector<Blob<float>*> bottom_vec{&predictions, &targets}, top_vec{&loss};
  EuclideanLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
}

// Each pair breaks one condition. Shapes 3x10 and 3x9 agree on items but not on item size, while
// 3x10 and 2x10 agree on item size but not on items.
TEST(EuclideanLossLayerDeathTest, RefusesInputsOfOtherSizes) {
  EXPECT_DEATH(SetUpOn({3, 10}, {3, 9}),
               "Check failed: bottom\\[0\\]->count\\(1\\) == "
               "bottom\\[1\\]->count\\(1\\) \\(10 vs. 9\\) Inputs must have "
               "the same dimension.");
  EXPECT_DEATH(SetUpOn({3, 10}, {2, 10}),
               "The data and label should have the same number.");
}

// Backward scales the difference of the last forward pass into the bottoms'
// diffs; a bottom reshaped since would be written past it.
TEST(EuclideanLossLayerDeathTest, BackwardRefusesABottomReshapedSinceForward) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    Blob<float> predictions(std::vector<int>{2, 3}), targets(predictions.shape());
    Blob<float> loss;
    std::vector<Blob<float>*> bottom_vec{&predictions, &targets},
        top_vec{&loss};
    EuclideanLossLayer<float> layer(LossParam());
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    // The targets grow from 6 to 12 values after the forward pass, while the stored difference
    // still has 6.
    targets.Reshape(std::vector<int>{4, 3});
    EXPECT_DEATH(layer.Backward(top_vec, {false, true}, bottom_vec),
                 test::Literal("EuclideanLoss backward: bottom 1 of shape 4 3 "
                               "(12) does not fit the difference of shape 2 3 "
                               "(6) its last forward pass formed; run forward "
                               "before backward."));
    // The mode is global state, so it is put back for the tests that follow.
    Kessra::set_mode(Kessra::CPU);
  }
}

}  // namespace
}  // namespace kessra
