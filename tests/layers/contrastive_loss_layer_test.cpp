/*
 * Checks the contrastive loss of labelled pairs against hand-computed losses and gradients, then
 * how the layer copes with a batch that changes size and how it stops on shapes that do not fit.
 * The layer takes three bottoms in a fixed order, the two members of the pairs and then their
 * labels, and gives one loss. Calls go SetUp, Forward, Backward, and Backward relies on state that
 * the last Forward left in the layer, so several tests reshape bottoms between these calls.
 */
#include "kessra/layers/contrastive_loss_layer.hpp"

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

// The settings are appended at layer level, so a caller can pass a field such as loss_weight as
// well as a whole contrastive_loss_param block.
LayerParameter LossParam(const std::string& settings = "") {
  return LayerFromText("name: 'loss' type: 'ContrastiveLoss' " + settings);
}

const char kLegacy[] = "contrastive_loss_param { legacy_version: true }";

template <typename TypeParam>
class ContrastiveLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ContrastiveLossLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Each case is a batch of one pair, so the loss is half of a single term. At d = 0.5 a similar
// pair costs 0.5^2 / 2 = 0.125 and a dissimilar one (1 - 0.5)^2 / 2 = 0.125, while the legacy form
// takes the margin less d^2, (1 - 0.25) / 2 = 0.375. A label is cut to an integer and a result
// other than 0 means similar, so 0.5 and -0.7 both read as 0.
TYPED_TEST(ContrastiveLossLayerTest, ComputesHandWorkedCases) {
  typedef typename TypeParam::Dtype Dtype;
  // One pair of two channels at d^2 = 0.25, d = 0.5, with the margin 1
  // unless a case says otherwise.
  const std::vector<double> a = {0.3, 0.4}, b = {0, 0};
  // The 1e-4 shifts an expected gradient of 0.3 by about 6e-5, well above the 1e-6 tolerance
  // below, so a layer that left the term out would fail.
  const double shrink = 0.5 / 0.5001;  // (m - d) / (d + 1e-4)
  // The loss is the value before any loss weight, and a_diff belongs to the first bottom. The
  // margins beyond which a pair is free differ by form: the plain one is held against d = 0.5, the
  // legacy one against d^2 = 0.25, so a legacy margin of 0.4 would still leave this pair inside.
  const struct {
    const char* what;
    std::vector<double> a, b, labels;
    std::string settings;
    double loss;
    std::vector<double> a_diff;
  } cases[] = {
      {"similar", a, b, {1}, "", 0.125, {0.3, 0.4}},
      {"dissimilar", a, b, {0}, "", 0.125, {-0.3 * shrink, -0.4 * shrink}},
      {"dissimilar, legacy", a, b, {0}, kLegacy, 0.375, {-0.3, -0.4}},
      {"a loss weight scales the gradients only",
       a,
       b,
       {1},
       "loss_weight: 2",
       0.125,
       {0.6, 0.8}},
      {"dissimilar beyond the margin",
       a,
       b,
       {0},
       "contrastive_loss_param { margin: 0.4 }",
       0,
       {0, 0}},
      {"dissimilar beyond the margin, legacy",
       a,
       b,
       {0},
       "contrastive_loss_param { margin: 0.2 legacy_version: true }",
       0,
       {0, 0}},
      {"similar and identical", a, a, {1}, "", 0, {0, 0}},
      // Identical members cost the margin's square (the margin in the legacy
      // form) and have no direction to move apart.
      {"dissimilar and identical",
       a,
       a,
       {0},
       "contrastive_loss_param { margin: 2 }",
       2,
       {0, 0}},
      {"dissimilar and identical, legacy",
       a,
       a,
       {0},
       "contrastive_loss_param { margin: 2 legacy_version: true }",
       1,
       {0, 0}},
      {"a label of 0.5 is dissimilar",
       a,
       b,
       {0.5},
       "",
       0.125,
       {-0.3 * shrink, -0.4 * shrink}},
      {"a label of -0.7 is dissimilar",
       a,
       b,
       {-0.7},
       "",
       0.125,
       {-0.3 * shrink, -0.4 * shrink}},
      {"a label of 2 is similar", a, b, {2}, "", 0.125, {0.3, 0.4}},
      {"a label of -1 is similar", a, b, {-1}, "", 0.125, {0.3, 0.4}},
      // Beyond int's range the label still reads as its truncation.
      {"a label of 1e30 is similar", a, b, {1e30}, "", 0.125, {0.3, 0.4}},
      {"a label of -1e30 is similar", a, b, {-1e30}, "", 0.125, {0.3, 0.4}},
      {"a NaN label is similar", a, b, {std::nan("")}, "", 0.125, {0.3, 0.4}},
      // A pair of no channels lies at distance 0 and has no gradient.
      {"similar, no channels", {}, {}, {1}, "", 0, {}},
      {"dissimilar, no channels",
       {},
       {},
       {0},
       "contrastive_loss_param { margin: 3 }",
       4.5,
       {}},
      {"dissimilar, no channels, legacy",
       {},
       {},
       {0},
       "contrastive_loss_param { margin: 3 legacy_version: true }",
       1.5,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empty vectors give bottoms of shape 1 0 1 1, which still count as one pair but have no
    // values to set.
    const int channels = static_cast<int>(c.a.size());
    Blob<Dtype> first(1, channels, 1, 1), second(1, channels, 1, 1),
        labels(1, 1, 1, 1);
    Blob<Dtype> loss;
    std::vector<Blob<Dtype>*> bottom_vec{&first, &second, &labels},
        top_vec{&loss};
    if (channels > 0) {
      SetData(&first, c.a);
      SetData(&second, c.b);
    }
    SetData(&labels, c.labels);
    // A marker in the label gradient: a backward pass that wrote there would replace the 7, which
    // is compared exactly at the end.
    SetDiff(&labels, {7});
    ContrastiveLossLayer<Dtype> layer(LossParam(c.settings));
    // Nothing here seeds the gradient of the loss, so the factor of 2 in the weighted case has to
    // reach Backward from the layer's settings by way of these calls.
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
    layer.Backward(top_vec, {true, true, true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.a_diff, Diff(first), 1e-6));
    // The loss depends on the members through their difference alone, so the second gradient is
    // the first with its sign turned, (-0.3, -0.4) for the plain similar pair.
    std::vector<double> b_diff;
    for (double d : c.a_diff) b_diff.push_back(-d);
    EXPECT_TRUE(ValuesNear(b_diff, Diff(second), 1e-6));
    // A gradient asked for the labels is ignored.
    EXPECT_TRUE(ValuesNear(std::vector<double>{7}, Diff(labels), 0));
  }
}

// Runs a set-up, forward and backward pass on `pairs` pairs of three
// channels from fixed draws, with a margin that leaves some dissimilar pairs
// inside and some beyond it.
template <typename Dtype>
struct Pairs {
  explicit Pairs(int pairs)
      : first(pairs, 3, 1, 1), second(pairs, 3, 1, 1), labels(pairs, 1, 1, 1) {
    Fill();
  }
  // Refilling from the same seeds makes a batch grown to 16 hold the same values as one
  // constructed with 16, which is what lets the two be compared.
  void Reshape(int pairs) {
    first.Reshape(pairs, 3, 1, 1);
    second.Reshape(pairs, 3, 1, 1);
    labels.Reshape(pairs, 1, 1, 1);
    Fill();
  }
  void Fill() {
    // The members need different seeds: drawn from one seed they would coincide and each distance
    // would be 0.
    FillGaussian(&first, 0, 1, kTestSeed);
    FillGaussian(&second, 0, 1, kTestSeed + 1);
    FillLabels(&labels, 2, kTestSeed + 2);
  }
  // The pointers lead into this object, so it must outlive the calls that use them.
  std::vector<Blob<Dtype>*> bottom() { return {&first, &second, &labels}; }
  Blob<Dtype> first, second, labels;
};

// A layer set up on 2 pairs and then given 16 must match a layer that started with 16, so whatever
// it sized for the first batch has to follow the new one.
TYPED_TEST(ContrastiveLossLayerTest, FollowsALargerBatchAfterSetUp) {
  typedef typename TypeParam::Dtype Dtype;
  // The legacy margin is held against d^2, so 6 cuts off at a distance of about 2.45, close to the
  // 2.5 of the plain form.
  for (const char* settings :
       {"contrastive_loss_param { margin: 2.5 }",
        "contrastive_loss_param { margin: 6 legacy_version: true }"}) {
    SCOPED_TRACE(settings);
    Pairs<Dtype> grown(2), fresh(16);
    grown.Reshape(16);
    Blob<Dtype> grown_loss, fresh_loss;
    std::vector<Blob<Dtype>*> grown_top{&grown_loss}, fresh_top{&fresh_loss};
    ContrastiveLossLayer<Dtype> grown_layer(LossParam(settings));
    ContrastiveLossLayer<Dtype> fresh_layer(LossParam(settings));
    {
      // The small batch dies with this scope, so the later passes cannot lean on the blobs the
      // layer was set up with.
      Pairs<Dtype> small(2);
      grown_layer.SetUp(small.bottom(), grown_top);
      grown_layer.Forward(small.bottom(), grown_top);
    }
    fresh_layer.SetUp(fresh.bottom(), fresh_top);
    // Forward reshapes the layer to the grown bottoms first.
    grown_layer.Forward(grown.bottom(), grown_top);
    fresh_layer.Forward(fresh.bottom(), fresh_top);
    EXPECT_TRUE(ValuesNear(Data(fresh_loss), Data(grown_loss), 1e-6));
    // Keeps the comparison from passing merely because both losses are 0.
    EXPECT_GT(Data(fresh_loss)[0], 0);
    grown_layer.Backward(grown_top, {true, true, false}, grown.bottom());
    fresh_layer.Backward(fresh_top, {true, true, false}, fresh.bottom());
    EXPECT_TRUE(ValuesNear(Diff(fresh.first), Diff(grown.first), 1e-6));
    EXPECT_TRUE(ValuesNear(Diff(fresh.second), Diff(grown.second), 1e-6));
  }
}

// The answer depends on the bottom's index and is available before SetUp.
TEST(ContrastiveLossLayerTest, ForcedBackwardNeverReachesTheLabels) {
  ContrastiveLossLayer<float> layer(LossParam());
  EXPECT_TRUE(layer.AllowForceBackward(0));
  EXPECT_TRUE(layer.AllowForceBackward(1));
  EXPECT_FALSE(layer.AllowForceBackward(2));
}

void SetUpOn(const std::vector<int>& first_shape,
             const std::vector<int>& second_shape,
             const std::vector<int>& label_shape) {
  Blob<float> first(first_shape), second(second_shape), labels(label_shape);
  Blob<float> loss;
  std::vector<Blob<float>*> bottom_vec{&first, &second, &labels},
      top_vec{&loss};
  ContrastiveLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
}

// The messages are regular expressions, hence the escaped brackets. Axes that a shape lacks count
// as 1, so {2, 3} passes the height and width checks and labels of shape {2} pass as one channel.
TEST(ContrastiveLossLayerDeathTest, RefusesBadShapes) {
  const struct {
    std::vector<int> first, second, labels;
    const char* message;
  } cases[] = {
      {{2, 3},
       {2, 4},
       {2},
       "Check failed: bottom\\[0\\]->channels\\(\\) == "
       "bottom\\[1\\]->channels\\(\\) \\(3 vs. 4\\)"},
      {{2, 3, 2, 1},
       {2, 3},
       {2},
       "Check failed: bottom\\[0\\]->height\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3, 1, 2},
       {2, 3},
       {2},
       "Check failed: bottom\\[0\\]->width\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3},
       {2, 3, 2},
       {2},
       "Check failed: bottom\\[1\\]->height\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3},
       {2, 3, 1, 2},
       {2},
       "Check failed: bottom\\[1\\]->width\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3},
       {2, 3},
       {2, 2},
       "Check failed: bottom\\[2\\]->channels\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3},
       {2, 3},
       {2, 1, 2},
       "Check failed: bottom\\[2\\]->height\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3},
       {2, 3},
       {2, 1, 1, 2},
       "Check failed: bottom\\[2\\]->width\\(\\) == 1 \\(2 vs. 1\\)"},
      {{2, 3}, {3, 3}, {3}, "The data and label should have the same number."},
      {{2, 3},
       {2, 3},
       {1},
       "Check failed: bottom\\[2\\]->count\\(\\) >= num \\(1 vs. 2\\) "
       "ContrastiveLoss Layer needs a label for every pair."},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(SetUpOn(c.first, c.second, c.labels), c.message);
  }
}

// Forward has to repeat the checks of SetUp because bottoms can change in between. A death
// statement runs in a child process, so the parent's layer stays as SetUp left it and serves the
// second check too.
TEST(ContrastiveLossLayerDeathTest, RefusesAGrownBatchWithoutItsLabels) {
  Pairs<float> pairs(2);
  Blob<float> loss;
  std::vector<Blob<float>*> top_vec{&loss};
  ContrastiveLossLayer<float> layer(LossParam());
  layer.SetUp(pairs.bottom(), top_vec);
  pairs.first.Reshape(4, 3, 1, 1);
  pairs.second.Reshape(4, 3, 1, 1);
  EXPECT_DEATH(layer.Forward(pairs.bottom(), top_vec),
               "ContrastiveLoss Layer needs a label for every pair.");
  // With 2 pairs again the labels suffice, and the height of 2 is what stops the pass.
  pairs.first.Reshape(2, 3, 2, 1);
  pairs.second.Reshape(2, 3, 2, 1);
  EXPECT_DEATH(layer.Forward(pairs.bottom(), top_vec),
               "Check failed: bottom\\[0\\]->height\\(\\) == 1 \\(2 vs. 1\\)");
}

// Backward reads the difference, the distances and the labels of the pairs
// the last forward pass saw; bottoms reshaped since would be read past them.
TEST(ContrastiveLossLayerDeathTest, BackwardRefusesBottomsReshapedSinceForward) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    Pairs<float> pairs(2);
    Blob<float> loss;
    std::vector<Blob<float>*> top_vec{&loss};
    ContrastiveLossLayer<float> layer(LossParam());
    layer.SetUp(pairs.bottom(), top_vec);
    layer.Forward(pairs.bottom(), top_vec);
    // Bottom 1 alone grows, from 2 * 3 = 6 values to 4 * 3 = 12, and the flags below ask for just
    // its gradient.
    pairs.second.Reshape(4, 3, 1, 1);
    EXPECT_DEATH(layer.Backward(top_vec, {false, true, false}, pairs.bottom()),
                 test::Literal("ContrastiveLoss backward: bottom 1 of shape 4 "
                               "3 1 1 (12) does not fit the difference of "
                               "shape 2 3 1 1 (6) its last forward pass "
                               "formed; run forward before backward."));
    // Putting the member back lets the next call get past the shape check and reach the label
    // count, 1 label for 2 pairs.
    pairs.second.Reshape(2, 3, 1, 1);
    pairs.labels.Reshape(1, 1, 1, 1);
    EXPECT_DEATH(layer.Backward(top_vec, {true, false, false}, pairs.bottom()),
                 test::Literal("Check failed: bottom[2]->count() >= num (1 vs. "
                               "2) ContrastiveLoss Layer needs a label for "
                               "every pair."));
    // The mode is global, so GPU mode would otherwise carry over into tests that do not set one.
    Kessra::set_mode(Kessra::CPU);
  }
}

}  // namespace
}  // namespace kessra
