/*
 * Checks the combined softmax and log loss: the loss value, the score gradient, and the label
 * rules. The bottoms are scores and labels, and the first top is the loss; an optional second top
 * shows the probabilities. At each counted position the loss is -ln of the labelled class's
 * probability and the gradient is the probabilities minus 1 at that class, both divided by a
 * normalizer. RunWithLabels changes the labels between passes, so that each pass is tested on
 * labels it has not met before.
 */
#include "kessra/layers/softmax_loss_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter LossParam(const std::string& settings) {
  return LayerFromText("name: 'loss' type: 'SoftmaxWithLoss' " + settings);
}

template <typename TypeParam>
class SoftmaxWithLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(SoftmaxWithLossLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(SoftmaxWithLossLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  // Both positions score (1, 2, 3), so their probabilities are
  // p = (0.0900306, 0.2447285, 0.6652410); -ln p(2) = 0.4076060 and
  // -ln p(0) = 2.4076060.
  const std::vector<double> rows = {1, 2, 3, 1, 2, 3};
  // The same scores with the class axis in front of the positions: class c at position w is
  // element 2 * c + w.
  const std::vector<double> positions = {1, 1, 2, 2, 3, 3};  // (1, 3, 1, 2)
  // Probabilities minus 1 at the label, halved for two positions: (0.6652410 - 1) / 2 = -0.1673795
  // for label 2 and (0.0900306 - 1) / 2 = -0.4549847 for label 0.
  const std::vector<double> mean_diff = {0.0450153,  0.1223642, -0.1673795,
                                         -0.4549847, 0.1223642, 0.3326205};
  // The mean loss is (0.4076060 + 2.4076060) / 2 = 1.4076060. With normalize false the sum is
  // divided by the item count, here 1. An ignored position adds no loss or gradient and is left
  // out of the normalized count, so one remaining position is divided by 1. When every position is
  // ignored, loss and gradient must be 0, not 0 / 0. Labels are cut towards zero, so 2.7 means
  // class 2 and -0.5 class 0.
  const struct {
    const char* what;
    std::vector<int> shape;
    std::vector<double> scores, labels;
    std::string settings;
    double loss;
    std::vector<double> diff;
  } cases[] = {
      {"two items", {2, 3}, rows, {2, 0}, "", 1.4076060, mean_diff},
      {"truncated labels", {2, 3}, rows, {2.7, -0.5}, "", 1.4076060, mean_diff},
      {"two positions of one item",
       {1, 3, 1, 2},
       positions,
       {2, 0},
       "",
       1.4076060,
       {0.0450153, -0.4549847, 0.1223642, 0.1223642, -0.1673795, 0.3326205}},
      {"divided by the item count",
       {1, 3, 1, 2},
       positions,
       {2, 0},
       "loss_param { normalize: false }",
       2.8152119,
       {0.0900306, -0.9099694, 0.2447285, 0.2447285, -0.3347590, 0.6652410}},
      {"an ignored position",
       {2, 3},
       rows,
       {2, 0},
       "loss_param { ignore_label: 0 }",
       0.4076060,
       {0.0900306, 0.2447285, -0.3347590, 0, 0, 0}},
      {"every position ignored",
       {2, 3},
       rows,
       {5, 5},
       "loss_param { ignore_label: 5 }",
       0,
       {0, 0, 0, 0, 0, 0}},
      {"every position ignored, unnormalized",
       {2, 3},
       rows,
       {5, 5},
       "loss_param { ignore_label: 5 normalize: false }",
       0,
       {0, 0, 0, 0, 0, 0}},
      {"the class axis last",
       {2, 3},
       rows,
       {2, 0},
       "softmax_param { axis: -1 }",
       1.4076060,
       mean_diff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blob<Dtype> scores(c.shape);
    const int num_labels = static_cast<int>(c.labels.size());
    // One label per position, grouped by item: two labels give (2, 1) for two items and (1, 2) for
    // one item with two positions.
    Blob<Dtype> labels(std::vector<int>{c.shape[0], num_labels / c.shape[0]});
    Blob<Dtype> loss;
    std::vector<Blob<Dtype>*> bottom_vec{&scores, &labels}, top_vec{&loss};
    SetData(&scores, c.scores);
    SetData(&labels, c.labels);
    SoftmaxWithLossLayer<Dtype> layer(LossParam(c.settings));
    layer.SetUp(bottom_vec, top_vec);
    // No case sets a loss weight, and the returned loss equals the top: the layer's loss counts
    // with weight 1 unless told otherwise.
    EXPECT_NEAR(c.loss, layer.Forward(bottom_vec, top_vec), 1e-6);
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
    layer.Backward(top_vec, {true, false}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.diff, Diff(scores), 1e-6));
  }
}

TYPED_TEST(SoftmaxWithLossLayerTest, ClampsTinyProbabilities) {
  typedef typename TypeParam::Dtype Dtype;
  // p(1) is below the smallest normal float (or 0 in float), so the position
  // costs -ln(2^-126).
  Blob<Dtype> scores(std::vector<int>{1, 2});
  Blob<Dtype> labels(std::vector<int>{1});
  Blob<Dtype> loss;
  std::vector<Blob<Dtype>*> bottom_vec{&scores, &labels}, top_vec{&loss};
  // The probability of class 1 is about e^-200, which becomes 0 in float. Unclamped, the loss
  // would be infinite in float and 200 in double; both types must give 126 * ln 2 = 87.3365448
  // instead.
  SetData(&scores, {0, -200});
  SetData(&labels, {1});
  SoftmaxWithLossLayer<Dtype> layer(LossParam(""));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_NEAR(87.3365448, Data(loss)[0], 1e-4);
}

TYPED_TEST(SoftmaxWithLossLayerTest, LossWeightScalesTheGradientOnly) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> scores(std::vector<int>{2, 3});
  Blob<Dtype> labels(std::vector<int>{2});
  Blob<Dtype> loss;
  std::vector<Blob<Dtype>*> bottom_vec{&scores, &labels}, top_vec{&loss};
  SetData(&scores, {1, 2, 3, 1, 2, 3});
  SetData(&labels, {2, 0});
  SoftmaxWithLossLayer<Dtype> layer(LossParam("loss_weight: 2"));
  layer.SetUp(bottom_vec, top_vec);
  // The weight also doubles the loss that Forward returns; the loss kept in the top stays
  // unweighted.
  EXPECT_NEAR(2 * 1.4076060, layer.Forward(bottom_vec, top_vec), 2e-6);
  EXPECT_NEAR(1.4076060, Data(loss)[0], 1e-6);
  layer.Backward(top_vec, {true, false}, bottom_vec);
  // The weight 2 cancels the division by two positions, which leaves the plain probabilities minus
  // 1 at the label.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.0900306, 0.2447285, -0.3347590,
                                             -0.9099694, 0.2447285, 0.6652410},
                         Diff(scores), 1e-6));
}

TYPED_TEST(SoftmaxWithLossLayerTest, SecondTopShowsTheProbabilities) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> scores(std::vector<int>{2, 3});
  Blob<Dtype> labels(std::vector<int>{2});
  Blob<Dtype> loss, prob;
  std::vector<Blob<Dtype>*> bottom_vec{&scores, &labels}, top_vec{&loss, &prob};
  // The second row mirrors the first and each label names the class scoring 3, so both items cost
  // 0.4076060 and so does their mean.
  SetData(&scores, {1, 2, 3, 3, 2, 1});
  SetData(&labels, {2, 0});
  // One weight for each top; the 0 keeps the probabilities out of the returned loss.
  SoftmaxWithLossLayer<Dtype> layer(LossParam("loss_weight: 1 loss_weight: 0"));
  layer.SetUp(bottom_vec, top_vec);
  // Only the loss top counts in the returned loss.
  EXPECT_NEAR(0.4076060, layer.Forward(bottom_vec, top_vec), 1e-6);
  EXPECT_EQ(scores.shape(), prob.shape());
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.0900306, 0.2447285, 0.6652410,
                                             0.6652410, 0.2447285, 0.0900306},
                         Data(prob), 1e-6));
}

// A loss over three classes: set up and run forward with valid labels, then
// given `label_values` and run forward again, or backward. Returns the loss
// and the score gradient (after a backward pass) for the scores it reports.
struct LabelRun {
  std::vector<float> scores;
  float loss;
  std::vector<float> diff;
};
LabelRun RunWithLabels(Kessra::Brew mode,
                       const std::vector<double>& label_values,
                       const std::string& settings, bool backward) {
  Kessra::set_mode(mode);
  Blob<float> scores(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&scores, &labels}, top_vec{&loss};
  FillGaussian(&scores, 0, 1);
  SoftmaxWithLossLayer<float> layer(LossParam(settings));
  layer.SetUp(bottom_vec, top_vec);
  // Class 0 is valid and is not ignored under the settings used here, so the first pass succeeds
  // and a refusal must come from the second.
  SetData(&labels, {0, 0});
  layer.Forward(bottom_vec, top_vec);
  // Changed after Forward, so a Backward that follows has to check the labels itself.
  SetData(&labels, label_values);
  if (backward) {
    layer.Backward(top_vec, {true, false}, bottom_vec);
  } else {
    layer.Forward(bottom_vec, top_vec);
  }
  // Copies the results out while the blobs are still alive; `diff` is meaningful only after a
  // backward pass.
  LabelRun run{Data(scores), Data(loss)[0], Diff(scores)};
  Kessra::set_mode(Kessra::CPU);
  return run;
}

TEST(SoftmaxWithLossLayerDeathTest, RefusesLabelsOutsideTheClasses) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    for (bool backward : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << ", backward " << backward);
      // Label 3 is the first value past the classes 0 to 2. The run happens in a child process, so
      // the mode it sets does not carry over to this one.
      EXPECT_DEATH(RunWithLabels(mode, {1, 3}, "", backward),
                   "Check failed: label >= 0 && label < num_classes "
                   "SoftmaxWithLoss Layer got label 3, outside the class "
                   "range \\[0, 3\\).");
      // An ignored label of 2 excuses only that value; -1 is still refused.
      EXPECT_DEATH(RunWithLabels(mode, {-1, 0},
                                 "loss_param { ignore_label: 2 }", backward),
                   "SoftmaxWithLoss Layer got label -1, outside the class "
                   "range \\[0, 3\\).");
    }
  }
}

TEST(SoftmaxWithLossLayerTest, AnIgnoredLabelNeedNotBeAClass) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    const LabelRun forward =
        RunWithLabels(mode, {-1, 2}, "loss_param { ignore_label: -1 }", false);
    // Only the second item counts: -ln of its probability of class 2.
    const std::vector<float>& s = forward.scores;
    // Elements 3 to 5 are the second item's scores. The first item is ignored, so the loss is
    // divided by 1 and not by 2.
    const double sum = std::exp(s[3]) + std::exp(s[4]) + std::exp(s[5]);
    EXPECT_NEAR(-std::log(std::exp(s[5]) / sum), forward.loss, 1e-5);
    const LabelRun backward =
        RunWithLabels(mode, {-1, 2}, "loss_param { ignore_label: -1 }", true);
    // The ignored item's gradient must be exactly 0, hence no tolerance.
    EXPECT_TRUE(ValuesNear(
        std::vector<double>{0, 0, 0},
        std::vector<float>(backward.diff.begin(), backward.diff.begin() + 3),
        0));
    // Uses the scores of the forward run, which works because both runs fill theirs in the same
    // way. The expected value is the probability of class 2 minus 1.
    EXPECT_NEAR(std::exp(s[5]) / sum - 1, backward.diff[5], 1e-5);
  }
}

TEST(SoftmaxWithLossLayerDeathTest, RefusesAnotherLabelCount) {
  // Two items with two positions each need 4 labels; the blob below holds only 2.
  Blob<float> scores(std::vector<int>{2, 3, 2});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&scores, &labels}, top_vec{&loss};
  SoftmaxWithLossLayer<float> layer(LossParam(""));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               "Check failed: outer_num_ \\* inner_num_ == "
               "bottom\\[1\\]->count\\(\\) \\(4 vs. 2\\) Number of labels must "
               "match number of predictions; e.g., if softmax axis == 1 and "
               "prediction shape is \\(N, C, H, W\\), label count \\(number of "
               "labels\\) must be N\\*H\\*W, with integer values in \\{0, 1, "
               "..., C-1\\}.");
}

TEST(SoftmaxWithLossLayerDeathTest, CannotBackpropagateToLabels) {
  Blob<float> scores(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&scores, &labels}, top_vec{&loss};
  SoftmaxWithLossLayer<float> layer(LossParam(""));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // Asking for the labels' gradient is refused whether or not the scores' gradient is wanted too.
  for (bool scores_too : {true, false}) {
    EXPECT_DEATH(layer.Backward(top_vec, {scores_too, true}, bottom_vec),
                 "SoftmaxWithLoss Layer cannot backpropagate to label inputs.");
  }
}

}  // namespace
}  // namespace kessra
