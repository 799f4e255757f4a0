/*
 * Checks the multinomial logistic loss and its gradient against hand-worked values, then the
 * shapes, labels and gradient requests the layer must refuse. The loss is the mean over the items
 * of minus the log of the probability at each item's label, so the gradient is zero at all other
 * entries. The value cases run in every mode and type on a batch of two items and three classes.
 * Two helpers build and run a whole layer, so that a death test can call them as one statement.
 */
#include "kessra/layers/multinomial_logistic_loss_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// `settings` is layer-level text, such as a loss_weight, appended after the type.
LayerParameter LossParam(const std::string& settings = "") {
  return LayerFromText("name: 'loss' type: 'MultinomialLogisticLoss' " +
                       settings);
}

// The single-precision value of 1e-20 below which probabilities are raised.
const double kThreshold = static_cast<double>(1e-20f);

template <typename TypeParam>
class MultinomialLogisticLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(MultinomialLogisticLossLayerTest, AllModesAndTypes,
                 ModeAndTypeNames);

TYPED_TEST(MultinomialLogisticLossLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Item 0 is 0.2, 0.5, 0.3 and item 1 is 1, 0, 0, so labels {1, 0} pick 0.5 and 1.
  const std::vector<double> prob = {0.2, 0.5, 0.3, 1, 0, 0};
  // The gradient at a label's entry is -weight / (2 p), with 2 the number of items: p = 0.5 gives
  // -1, p = 1 gives -0.5. Labels are cut towards zero, 1.9 to 1 and -0.5 to 0. A probability of 0
  // or less counts as kThreshold in both loss and gradient, which keeps them finite, while a NaN
  // has to survive that raise and show in both.
  const struct {
    const char* what;
    std::vector<double> probabilities, labels;
    std::string settings;
    double loss;
    std::vector<double> diff;
  } cases[] = {
      // -(log 0.5 + log 1) / 2; a probability of 1 costs nothing.
      {"two items",
       prob,
       {1, 0},
       "",
       std::log(2.0) / 2,
       {0, -1, 0, -0.5, 0, 0}},
      {"a loss weight scales the gradient only",
       prob,
       {1, 0},
       "loss_weight: 2",
       std::log(2.0) / 2,
       {0, -2, 0, -1, 0, 0}},
      {"truncated labels",
       prob,
       {1.9, -0.5},
       "",
       std::log(2.0) / 2,
       {0, -1, 0, -0.5, 0, 0}},
      {"a probability of 0",
       prob,
       {1, 2},
       "",
       (std::log(2.0) - std::log(kThreshold)) / 2,
       {0, -1, 0, 0, 0, -0.5 / kThreshold}},
      {"a negative probability",
       {0.2, -0.5, 0.3, 1, 0, 0},
       {1, 0},
       "",
       -std::log(kThreshold) / 2,
       {0, -0.5 / kThreshold, 0, -0.5, 0, 0}},
      {"a NaN probability",
       {0.2, nan, 0.3, 1, 0, 0},
       {1, 0},
       "",
       nan,
       {0, nan, 0, -0.5, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blob<Dtype> bottom(std::vector<int>{2, 3});
    // Four axes here and a single axis in RunWithLabels: the layer takes labels in both shapes.
    Blob<Dtype> labels(std::vector<int>{2, 1, 1, 1});
    Blob<Dtype> loss;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
    SetData(&bottom, c.probabilities);
    SetData(&labels, c.labels);
    MultinomialLogisticLossLayer<Dtype> layer(LossParam(c.settings));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
    // Only the probabilities ask for a gradient. The test writes no diff into the loss blob, so
    // the weight seen in the result comes from the layer's own settings.
    layer.Backward(top_vec, {true, false}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.diff, Diff(bottom), 1e-6));
  }
}

// Stops after SetUp, so a bad label shape has to be refused before any pass runs.
void SetUpWithLabels(const std::vector<int>& label_shape) {
  Blob<float> bottom(std::vector<int>{2, 3}), labels(label_shape), loss;
  std::vector<Blob<float>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
  MultinomialLogisticLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
}

TEST(MultinomialLogisticLossLayerDeathTest, RefusesLabelsOfOtherShapes) {
  // EXPECT_DEATH matches a regular expression, hence the escaped brackets. Shape {2, 2} reads as
  // two channels and {2, 1, 1, 3} as a width of 3, while {3} differs only in its item count.
  EXPECT_DEATH(
      SetUpWithLabels({2, 2}),
      "Check failed: bottom\\[1\\]->channels\\(\\) == 1 \\(2 vs. 1\\)");
  EXPECT_DEATH(SetUpWithLabels({2, 1, 1, 3}),
               "Check failed: bottom\\[1\\]->width\\(\\) == 1 \\(3 vs. 1\\)");
  EXPECT_DEATH(SetUpWithLabels({3}),
               "The data and label should have the same number.");
}

// Sets up on two items of three classes and runs forward with `labels`, or
// forward and backward.
void RunWithLabels(Kessra::Brew mode, const std::vector<double>& label_values,
                   bool backward) {
  // Callers run this inside EXPECT_DEATH, so the mode changes in the child process only.
  Kessra::set_mode(mode);
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
  // Probabilities from 0.1 to 1 stay well above kThreshold, which leaves the labels as the only
  // unusual input.
  FillUniform(&bottom, 0.1, 1);
  MultinomialLogisticLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  // A first pass with valid labels comes before the swap, so in the backward case Forward has
  // never seen the bad label and Backward must find it itself.
  SetData(&labels, {0, 0});
  layer.Forward(bottom_vec, top_vec);
  SetData(&labels, label_values);
  if (backward) {
    layer.Backward(top_vec, {true, false}, bottom_vec);
  } else {
    layer.Forward(bottom_vec, top_vec);
  }
}

TEST(MultinomialLogisticLossLayerDeathTest, RefusesLabelsOutsideTheClasses) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    for (bool backward : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << ", backward " << backward);
      // 3 is the first value past the last class. The bad label sits in the second item here and
      // in the first item below, so checking just one of them would not do.
      EXPECT_DEATH(RunWithLabels(mode, {1, 3}, backward),
                   "MultinomialLogisticLoss Layer got label 3, outside the "
                   "class range \\[0, 3\\).");
      // -1 is refused, although -0.5 is accepted above because it truncates to 0.
      EXPECT_DEATH(RunWithLabels(mode, {-1, 0}, backward),
                   "MultinomialLogisticLoss Layer got label -1, outside the "
                   "class range \\[0, 3\\).");
    }
  }
}

TEST(MultinomialLogisticLossLayerDeathTest,
     BackwardRefusesLabelGradientsAndStaleLabels) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&bottom, &labels}, top_vec{&loss};
  MultinomialLogisticLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // Asking for a label gradient is refused whether or not the probabilities ask for one too.
  for (bool prob_too : {true, false}) {
    EXPECT_DEATH(layer.Backward(top_vec, {prob_too, true}, bottom_vec),
                 "MultinomialLogisticLoss Layer cannot backpropagate to label "
                 "inputs.");
  }
  // Backward reads a label per item: labels reshaped since the forward pass
  // would be read past their end.
  labels.Reshape(std::vector<int>{1});
  // Set-up and forward both saw two labels, so the counts must be compared again in Backward.
  EXPECT_DEATH(layer.Backward(top_vec, {true, false}, bottom_vec),
               "Check failed: bottom\\[0\\]->num\\(\\) == "
               "bottom\\[1\\]->num\\(\\) \\(2 vs. 1\\) The data and "
               "label should have the same number.");
}

}  // namespace
}  // namespace kessra
