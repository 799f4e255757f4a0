/*
 * Checks the sigmoid cross entropy loss against hand-worked sums and gradients, and the conditions
 * under which it refuses to run. The loss is the sum over all elements divided by the number of
 * rows, and the gradient of a score is (sigmoid(score) - target) divided by the same number.
 * Backward depends on the sigmoid output kept by the last Forward, so the tests call SetUp,
 * Forward and Backward in that order. One death test breaks this link on purpose by reshaping a
 * bottom in between.
 */
#include "kessra/layers/sigmoid_cross_entropy_loss_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// The settings are appended as text to the layer definition, so a case can add fields such as a
// loss weight, and an empty string leaves the definition as it is.
LayerParameter LossParam(const std::string& settings = "") {
  return LayerFromText("name: 'loss' type: 'SigmoidCrossEntropyLoss' " +
                       settings);
}

template <typename TypeParam>
class SigmoidCrossEntropyLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(SigmoidCrossEntropyLossLayerTest, AllModesAndTypes,
                 ModeAndTypeNames);

TYPED_TEST(SigmoidCrossEntropyLossLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  // A score of 0 has sigmoid 0.5 and costs log 2 whatever its target is, even a target of 2 as in
  // the large scores case.
  const double log2 = std::log(2.0);
  // sigmoid(-2) = 0.1192029; the element costs 2 + log(1 + exp(-2)).
  const double minus_two = 2 + std::log(1 + std::exp(-2.0));
  const struct {
    const char* what;
    std::vector<double> scores, targets;
    std::string settings;
    // The loss is expected without its weight. With weight 2 it stays the same, while the score -2
    // against target 1 goes from a gradient of (0.1192029 - 1) / 2 to 0.1192029 - 1.
    double loss;
    std::vector<double> diff;
  } cases[] = {
      {"moderate scores",
       {0, -2, 1, 0, 0, 3},
       {0.5, 1, 1, 0.5, 0.5, 1},
       "",
       (log2 + minus_two + std::log(1 + std::exp(-1.0)) + 2 * log2 +
        std::log(1 + std::exp(-3.0))) /
           2,
       {0, (0.1192029 - 1) / 2, (0.7310586 - 1) / 2, 0, 0,
        (0.9525741 - 1) / 2}},
      // Nothing overflows: a score of 100 against target 1 costs 0 and
      // against target 0 costs 100.
      {"large scores",
       {100, 100, -100, 1000, -1000, 0},
       {1, 0, 0, 0, 1, 2},
       "",
       (100 + 1000 + 1000 + log2) / 2,
       {0, 0.5, 0, 0.5, -0.5, (0.5 - 2) / 2}},
      {"a loss weight scales the gradient only",
       {0, -2, 1, 0, 0, 3},
       {0.5, 1, 1, 0.5, 0.5, 1},
       "loss_weight: 2",
       (log2 + minus_two + std::log(1 + std::exp(-1.0)) + 2 * log2 +
        std::log(1 + std::exp(-3.0))) /
           2,
       {0, 0.1192029 - 1, 0.7310586 - 1, 0, 0, 0.9525741 - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blob<Dtype> scores(std::vector<int>{2, 3});
    Blob<Dtype> targets(std::vector<int>{2, 3});
    Blob<Dtype> loss;
    std::vector<Blob<Dtype>*> bottom_vec{&scores, &targets}, top_vec{&loss};
    SetData(&scores, c.scores);
    SetData(&targets, c.targets);
    SigmoidCrossEntropyLossLayer<Dtype> layer(LossParam(c.settings));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    // A score of 1000 would overflow a plain exp(1000) even in double, so a finite loss shows that
    // the terms are formed without it.
    EXPECT_TRUE(std::isfinite(Data(loss)[0]));
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
    // The targets' flag must stay false, since the layer refuses to pass a gradient to them.
    layer.Backward(top_vec, {true, false}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.diff, Diff(scores), 1e-6));
  }
}

TYPED_TEST(SigmoidCrossEntropyLossLayerTest, FollowsTheBottomsAfterSetUp) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> scores(std::vector<int>{1, 2});
  Blob<Dtype> targets(std::vector<int>{1, 2});
  Blob<Dtype> loss;
  std::vector<Blob<Dtype>*> bottom_vec{&scores, &targets}, top_vec{&loss};
  SigmoidCrossEntropyLossLayer<Dtype> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  // The bottoms grow from one row to two after SetUp, so both the buffers and the divisor have to
  // follow. Four elements of log 2 over 2 rows give 2 log 2, and the first gradient is (0.5 - 1) /
  // 2 = -0.25. A divisor left at 1 would double both.
  scores.Reshape(std::vector<int>{2, 2});
  targets.Reshape(std::vector<int>{2, 2});
  SetData(&scores, {0, 0, 0, 0});
  SetData(&targets, {1, 1, 0, 0});
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{2 * std::log(2.0)}, Data(loss), 1e-6));
  layer.Backward(top_vec, {true, false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{-0.25, -0.25, 0.25, 0.25},
                         Diff(scores), 1e-6));
}

void SetUpOn(const std::vector<int>& score_shape,
             const std::vector<int>& target_shape) {
  Blob<float> scores(score_shape), targets(target_shape), loss;
  std::vector<Blob<float>*> bottom_vec{&scores, &targets}, top_vec{&loss};
  SigmoidCrossEntropyLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
}

TEST(SigmoidCrossEntropyLossLayerDeathTest, RefusesInputsOfOtherSizes) {
  // Both blobs have 2 rows, so the check on the number passes and the one on the count, 12 against
  // 10, is reached.
  EXPECT_DEATH(SetUpOn({2, 6}, {2, 5}),
               "Check failed: bottom\\[0\\]->count\\(\\) == "
               "bottom\\[1\\]->count\\(\\) \\(12 vs. 10\\) "
               "SIGMOID_CROSS_ENTROPY_LOSS layer inputs must have the same "
               "count.");
  // The number comes first, though the counts agree.
  EXPECT_DEATH(SetUpOn({2, 6}, {3, 4}),
               "The data and label should have the same number.");
}

TEST(SigmoidCrossEntropyLossLayerDeathTest, CannotBackpropagateToTargets) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    Blob<float> scores(std::vector<int>{2, 3});
    Blob<float> targets(std::vector<int>{2, 3});
    Blob<float> loss;
    std::vector<Blob<float>*> bottom_vec{&scores, &targets}, top_vec{&loss};
    SigmoidCrossEntropyLossLayer<float> layer(LossParam());
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    // The targets' flag alone must cause the refusal, whether or not the scores ask for a
    // gradient.
    for (bool scores_too : {true, false}) {
      EXPECT_DEATH(layer.Backward(top_vec, {scores_too, true}, bottom_vec),
                   "SigmoidCrossEntropyLoss Layer cannot backpropagate to "
                   "label inputs.");
    }
    Kessra::set_mode(Kessra::CPU);
  }
}

// Backward reads the sigmoid output of the last forward pass over the
// bottoms' elements; a bottom reshaped since would be read past it.
TEST(SigmoidCrossEntropyLossLayerDeathTest,
     BackwardRefusesBottomsReshapedSinceForward) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    // The value is an index into the bottoms: 0 reshapes the scores and 1 the targets, and the
    // message has to name the same one.
    for (int reshaped : {0, 1}) {
      Blob<float> scores(std::vector<int>{2, 3}), targets(scores.shape());
      Blob<float> loss;
      std::vector<Blob<float>*> bottom_vec{&scores, &targets}, top_vec{&loss};
      SigmoidCrossEntropyLossLayer<float> layer(LossParam());
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);
      // The row count stays 2 and only the elements grow, from 6 to 10, so comparing the number of
      // rows alone would not notice the change.
      bottom_vec[reshaped]->Reshape(std::vector<int>{2, 5});
      EXPECT_DEATH(
          layer.Backward(top_vec, {true, false}, bottom_vec),
          test::Literal("SigmoidCrossEntropyLoss backward: bottom " +
                        std::to_string(reshaped) +
                        " of shape 2 5 (10) does not fit the sigmoid output "
                        "of shape 2 3 (6) its last forward pass formed; run "
                        "forward before backward."));
    }
    Kessra::set_mode(Kessra::CPU);
  }
}

}  // namespace
}  // namespace kessra
