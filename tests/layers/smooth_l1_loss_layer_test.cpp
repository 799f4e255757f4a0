/*
 * Checks the smooth L1 loss layer against hand-worked losses and gradients, with and without
 * element weights. Each run builds its bottoms in the order predictions, targets, inside weights,
 * outside weights, then goes through set-up, forward and backward in GPU mode. The mode is global,
 * so the tests that select GPU put it back to CPU before they end. The death tests cover bad
 * bottoms, CPU mode and bottoms reshaped between the two passes.
 */
#include "kessra/layers/smooth_l1_loss_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

struct SmoothL1Case {
  const char* what;
  std::string settings;
  // Shared by all bottoms of the case; its first extent is the item count that divides the loss.
  std::vector<int> shape;
  std::vector<std::vector<double>> bottoms;  // predictions, targets, weights
  // The loss as the top holds it, before the loss weight is applied.
  double loss;
  std::vector<double> gradient;  // of the predictions, loss weight 2
};

// Runs forward and backward in GPU mode, the only mode the layer has.
template <typename Dtype>
void ExpectSmoothL1(const SmoothL1Case& c) {
  SCOPED_TRACE(c.what);
  Kessra::set_mode(Kessra::GPU);
  std::vector<std::unique_ptr<Blob<Dtype>>> blobs;
  std::vector<Blob<Dtype>*> bottom_vec;
  for (const auto& values : c.bottoms) {
    blobs.emplace_back(new Blob<Dtype>(c.shape));
    SetData(blobs.back().get(), values);
    bottom_vec.push_back(blobs.back().get());
  }
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> top_vec{&top};
  SmoothL1LossLayer<Dtype> layer(
      LayerFromText("type: 'SmoothL1Loss' loss_weight: 2 " + c.settings));
  layer.SetUp(bottom_vec, top_vec);
  const Dtype loss = layer.Forward(bottom_vec, top_vec);
  // The top keeps the plain loss, while Forward returns it multiplied by the loss weight of 2; the
  // second tolerance is doubled to match.
  EXPECT_NEAR(c.loss, top.cpu_data()[0], 1e-6);
  EXPECT_NEAR(2 * c.loss, loss, 2e-6);
  // Gradients are requested for predictions and targets only, also when weight bottoms are
  // present.
  std::vector<bool> down(bottom_vec.size(), false);
  down[0] = down[1] = true;
  layer.Backward(top_vec, down, bottom_vec);
  EXPECT_TRUE(ValuesNear(c.gradient, Diff(*bottom_vec[0]), 1e-6));
  // The loss depends only on prediction minus target, so the targets' gradient is the predictions'
  // with the sign turned.
  std::vector<double> negated;
  for (double g : c.gradient) negated.push_back(-g);
  EXPECT_TRUE(ValuesNear(negated, Diff(*bottom_vec[1]), 1e-6));
  Kessra::set_mode(Kessra::CPU);
}

// With d the difference times the inside weight, an element costs 0.5 * sigma^2 * d^2 below the
// threshold 1 / sigma^2 and |d| - 0.5 / sigma^2 from there on. Gradients are multiplied by both
// weights and by the loss weight 2, then divided by the item count. In the weights case, the third
// element has d = 0.5 * 2 = 1, so it costs 0.5 and its gradient is 2 * 1 * 2 * 1 = 4.
const SmoothL1Case kCases[] = {
    // Differences 0.5, 2, -2, 0 under sigma 1: 0.125 + 1.5 + 1.5 + 0.
    {"sigma 1",
     "",
     {1, 4, 1, 1},
     {{0.5, 2, -2, 0}, {0, 0, 0, 0}},
     3.125,
     {1, 2, -2, 0}},
    // Threshold 1/9: 0.1 lies inside, 0.2 outside.
    {"sigma 3",
     "smooth_l1_loss_param { sigma: 3 }",
     {1, 2, 1, 1},
     {{0.1, 0.3}, {0, 0.1}},
     0.045 + 0.2 - 0.5 / 9,
     {1.8, 2}},
    // Every difference is 1, which is not below the threshold 1.
    {"per item",
     "",
     {2, 4, 1, 1},
     {std::vector<double>(8, 1), std::vector<double>(8, 0)},
     2,
     std::vector<double>(8, 1)},
    // Inside weights scale the difference before the function, outside
    // weights the loss after it; weight 0 removes an element.
    {"weights",
     "",
     {1, 4, 1, 1},
     {{0.5, 0.5, 0.5, 2}, {0, 0, 0, 0}, {0, 1, 2, 1}, {1, 3, 1, 0.5}},
     0 + 0.375 + 0.5 + 0.75,
     {0, 3, 4, 1}},
    // With sigma 0 the quadratic zone is unbounded and scaled by 0.
    {"sigma 0",
     "smooth_l1_loss_param { sigma: 0 }",
     {1, 2, 1, 1},
     {{5, -3}, {0, 0}},
     0,
     {0, 0}},
};

TEST(SmoothL1LossLayerTest, ValuesAndGradients) {
  for (const SmoothL1Case& c : kCases) {
    ExpectSmoothL1<float>(c);
    ExpectSmoothL1<double>(c);
  }
}

TEST(SmoothL1LossLayerTest, WithoutLossWeightTheTopStillHoldsTheLoss) {
  Kessra::set_mode(Kessra::GPU);
  Blob<float> pred(std::vector<int>{1, 2, 1, 1}), target(pred.shape()), top;
  SetData(&pred, {2, 0});
  SetData(&target, {0, 0});
  std::vector<Blob<float>*> bottom_vec{&pred, &target}, top_vec{&top};
  SmoothL1LossLayer<float> layer(LayerFromText("type: 'SmoothL1Loss'"));
  layer.SetUp(bottom_vec, top_vec);
  // This layer's loss weight is 0 unless one is given, so Forward returns 0 even though the top
  // holds 2 - 0.5 = 1.5.
  EXPECT_EQ(0, layer.loss(0));
  EXPECT_EQ(0, layer.Forward(bottom_vec, top_vec));
  EXPECT_FLOAT_EQ(1.5, top.cpu_data()[0]);
  Kessra::set_mode(Kessra::CPU);
}

TEST(SmoothL1LossLayerDeathTest, Refusals) {
  Blob<float> a(std::vector<int>{2, 3, 1, 1}), b(a.shape()), c(a.shape()),
      other(std::vector<int>{2, 4, 1, 1}), top;
  std::vector<Blob<float>*> top_vec{&top};
  const LayerParameter param = LayerFromText("type: 'SmoothL1Loss'");
  {
    SmoothL1LossLayer<float> layer(param);
    // The third bottom would be inside weights without the outside weights that belong with them.
    std::vector<Blob<float>*> three{&a, &b, &c};
    EXPECT_DEATH(layer.SetUp(three, top_vec),
                 "If weights are used, must specify both inside and outside "
                 "weights");
  }
  {
    SmoothL1LossLayer<float> layer(param);
    std::vector<Blob<float>*> mismatch{&a, &other};
    EXPECT_DEATH(
        layer.SetUp(mismatch, top_vec),
        test::Literal("bottom[0]->channels() == bottom[1]->channels()"));
  }
  {
    SmoothL1LossLayer<float> layer(param);
    // Only the outside weights have another channel count, 4 instead of 3, so the check of the
    // last bottom is the one that fails.
    std::vector<Blob<float>*> weights{&a, &b, &c, &other};
    EXPECT_DEATH(
        layer.SetUp(weights, top_vec),
        test::Literal("bottom[0]->channels() == bottom[3]->channels()"));
  }
  SmoothL1LossLayer<float> layer(param);
  std::vector<Blob<float>*> bottom_vec{&a, &b};
  layer.SetUp(bottom_vec, top_vec);
  // Set-up has succeeded by now; it is the passes themselves that refuse to run in CPU mode.
  Kessra::set_mode(Kessra::CPU);
  EXPECT_DEATH(layer.Forward(bottom_vec, top_vec), "Not Implemented Yet");
  EXPECT_DEATH(layer.Backward(top_vec, {true, true}, bottom_vec),
               "Not Implemented Yet");
}

// Backward writes the bottoms' diffs over the difference of the last forward
// pass and reads the weights over it; bottoms reshaped since would be read or
// written past their ends.
TEST(SmoothL1LossLayerDeathTest, BackwardRefusesBottomsReshapedSinceForward) {
  Kessra::set_mode(Kessra::GPU);
  // The first case asks for the targets' gradient, which Backward writes into the reshaped bottom.
  // The second asks for the predictions' gradient, for which it reads the reshaped outside
  // weights.
  const struct {
    int reshaped;
    std::vector<bool> propagate_down;
    const char* message;
  } cases[] = {
      {1, {false, true, false, false},
       "SmoothL1Loss backward: bottom 1 of shape 1 3 1 1 (3) does not fit the "
       "difference of shape 2 3 1 1 (6) its last forward pass formed; run "
       "forward before backward."},
      {3, {true, false, false, false},
       "SmoothL1Loss backward: bottom 3 of shape 1 3 1 1 (3) does not cover "
       "the difference of shape 2 3 1 1 (6) its last forward pass formed; run "
       "forward before backward."},
  };
  for (const auto& c : cases) {
    Blob<float> pred(std::vector<int>{2, 3, 1, 1}), target(pred.shape()),
        inside(pred.shape()), outside(pred.shape()), top;
    std::vector<Blob<float>*> bottom_vec{&pred, &target, &inside, &outside},
        top_vec{&top};
    SmoothL1LossLayer<float> layer(
        LayerFromText("type: 'SmoothL1Loss' loss_weight: 1"));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    // Halves one bottom from 6 elements to 3 after Forward, while the layer still holds its
    // difference of 6.
    bottom_vec[c.reshaped]->Reshape(1, 3, 1, 1);
    EXPECT_DEATH(layer.Backward(top_vec, c.propagate_down, bottom_vec),
                 test::Literal(c.message));
  }
  Kessra::set_mode(Kessra::CPU);
}

}  // namespace
}  // namespace kessra
