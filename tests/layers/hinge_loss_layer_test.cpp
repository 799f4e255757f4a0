/*
 * Checks the hinge loss and its gradient on cases small enough to work by hand. A class other than
 * the label has the margin max(0, 1 + score), the label's class max(0, 1 - score); the loss adds
 * the margins, or their squares for L2, and divides by the number of items. Each case runs SetUp,
 * Forward and Backward in that order on the same blobs. The death tests change or reshape the
 * labels between passes, because Backward reads them again and has to check them itself.
 */
#include "kessra/layers/hinge_loss_layer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// The settings go behind the type at the layer's own level, so they can hold loss_weight as well
// as a hinge_loss_param block.
LayerParameter LossParam(const std::string& settings) {
  return LayerFromText("name: 'loss' type: 'HingeLoss' " + settings);
}

const char kL2[] = "hinge_loss_param { norm: L2 }";

template <typename TypeParam>
class HingeLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(HingeLossLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(HingeLossLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Item 0 (label 0) has the margins 0, 0 and 1.5; item 1 (label 2) has
  // 1.2, 0.7 and exactly 0, where the L1 gradient is 0.
  const std::vector<double> scores = {2, -1.5, 0.5, 0.2, -0.3, 1};
  const struct {
    const char* what;
    // With {2, 2} there are four label values for two items.
    std::vector<int> label_shape;
    // Scores lie item by item: the first three belong to item 0, the next three to item 1.
    std::vector<double> scores, labels;
    std::string settings;
    // The value without loss_weight: 3.4 / 2 = 1.7 for L1 and (2.25 + 1.44 + 0.49) / 2 = 2.09 for
    // L2. A weight of 2 leaves it alone and doubles only the diff.
    double loss;
    // For L1 an entry is 1 / 2 where the margin is positive, for L2 it is 2 * margin / 2, the
    // margin itself. The sign is negative for the label's class, whose margin falls as its score
    // rises; the zero scores show this at -0.5 and -1.
    std::vector<double> diff;
  } cases[] = {
      {"L1", {2}, scores, {0, 2}, "", 1.7, {0, 0, 0.5, 0.5, 0.5, 0}},
      {"L2", {2}, scores, {0, 2}, kL2, 2.09, {0, 0, 1.5, 1.2, 0.7, 0}},
      {"L1 with loss weight 2",
       {2},
       scores,
       {0, 2},
       "loss_weight: 2",
       1.7,
       {0, 0, 1, 1, 1, 0}},
      {"L2 with loss weight 2",
       {2},
       scores,
       {0, 2},
       std::string(kL2) + " loss_weight: 2",
       2.09,
       {0, 0, 3, 2.4, 1.4, 0}},
      // Every margin is 1: D per item.
      {"zero scores, L1",
       {2},
       {0, 0, 0, 0, 0, 0},
       {1, 0},
       "",
       3,
       {0.5, -0.5, 0.5, -0.5, 0.5, 0.5}},
      {"zero scores, L2",
       {2},
       {0, 0, 0, 0, 0, 0},
       {1, 0},
       kL2,
       3,
       {1, -1, 1, -1, 1, 1}},
      {"a NaN score costs nothing",
       {2},
       {nan, -1.5, 0.5, 0.2, -0.3, 1},
       {0, 2},
       "",
       1.7,
       {0, 0, 0.5, 0.5, 0.5, 0}},
      // The first two of (0, 2, 2, 2) in memory order are the labels.
      {"labels of two columns",
       {2, 2},
       scores,
       {0, 2, 2, 2},
       "",
       1.7,
       {0, 0, 0.5, 0.5, 0.5, 0}},
      {"truncated labels",
       {2},
       scores,
       {0.9, 2.5},
       "",
       1.7,
       {0, 0, 0.5, 0.5, 0.5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blob<Dtype> bottom(std::vector<int>{2, 3});
    Blob<Dtype> labels(c.label_shape);
    Blob<Dtype> loss;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
    SetData(&bottom, c.scores);
    SetData(&labels, c.labels);
    HingeLossLayer<Dtype> layer(LossParam(c.settings));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    // Values such as 1.7 have no exact binary form, hence the tolerance.
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
    // Only the scores ask for a gradient; asking for one on the labels is refused. The test writes
    // no diff into the top, so the factor 2 of the weighted cases has to come from the layer's
    // settings.
    layer.Backward(top_vec, {true, false}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.diff, Diff(bottom), 1e-6));
  }
}

TYPED_TEST(HingeLossLayerTest, ABlobWithoutAxesIsOneItem) {
  typedef typename TypeParam::Dtype Dtype;
  // The extra parentheses are needed: without them this line would declare a function, not a blob.
  Blob<Dtype> bottom((std::vector<int>()));
  Blob<Dtype> labels((std::vector<int>()));
  Blob<Dtype> loss;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
  // One item with one class, which is its label: the loss is 1 - 0.25 = 0.75.
  SetData(&bottom, {0.25});
  SetData(&labels, {0});
  HingeLossLayer<Dtype> layer(LossParam(""));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.75}, Data(loss), 1e-6));
}

// Sets up on two items of three classes and runs forward with `labels`, or
// forward and backward.
void RunWithLabels(Kessra::Brew mode, const std::vector<double>& label_values,
                   bool backward) {
  // Called from inside the death statement, so the mode changes in the child process and not in
  // the test's own.
  Kessra::set_mode(mode);
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
  FillGaussian(&bottom, 0, 1);
  HingeLossLayer<float> layer(LossParam(""));
  layer.SetUp(bottom_vec, top_vec);
  // The first pass must succeed with labels in range, so that the bad ones set below meet the
  // second Forward or the Backward alone.
  SetData(&labels, {0, 0});
  layer.Forward(bottom_vec, top_vec);
  SetData(&labels, label_values);
  if (backward) {
    layer.Backward(top_vec, {true, false}, bottom_vec);
  } else {
    layer.Forward(bottom_vec, top_vec);
  }
}

TEST(HingeLossLayerDeathTest, RefusesLabelsOutsideTheClasses) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    for (bool backward : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << ", backward " << backward);
      // Three classes allow the labels 0 to 2, so 3 is the first one past the end. It belongs to
      // item 1, which shows that the check goes beyond the first item. The pattern is a regular
      // expression, hence the escaped brackets.
      EXPECT_DEATH(RunWithLabels(mode, {1, 3}, backward),
                   "HingeLoss Layer got label 3, outside the class range "
                   "\\[0, 3\\).");
      EXPECT_DEATH(RunWithLabels(mode, {-1, 0}, backward),
                   "HingeLoss Layer got label -1, outside the class range "
                   "\\[0, 3\\).");
    }
  }
}

TEST(HingeLossLayerDeathTest, BackwardRefusesLabelGradientsAndStaleLabels) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
  HingeLossLayer<float> layer(LossParam(""));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // The request is refused whether or not the scores want a gradient too.
  for (bool scores_too : {true, false}) {
    EXPECT_DEATH(layer.Backward(top_vec, {scores_too, true}, bottom_vec),
                 "HingeLoss Layer cannot backpropagate to label inputs.");
  }
  // Backward reads a label per item: labels reshaped since the forward pass
  // would be read past their end.
  labels.Reshape(std::vector<int>{1});
  EXPECT_DEATH(layer.Backward(top_vec, {true, false}, bottom_vec),
               "The data and label should have the same number.");
}

}  // namespace
}  // namespace kessra
