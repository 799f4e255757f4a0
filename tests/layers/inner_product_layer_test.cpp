/*
 * Checks a fully connected layer, which flattens the bottom from a chosen axis on into rows,
 * multiplies them by a weight matrix and adds an optional bias. Parameters come from fillers or
 * from blobs stored in the layer's description, and SetUp must run before they can be read or a
 * pass can be made. The tests follow them through set-up, forward and backward, checking shapes,
 * values, and which gradients are added to, overwritten or left alone. The death tests cover a row
 * length that changes after set-up and stored blobs that do not fit.
 */
#include "kessra/layers/inner_product_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"

namespace kessra {
namespace {

// A description with Gaussian weights and uniform biases, so that every
// learnable value matters in a check.
LayerParameter FilledParam(int num_output, int axis, bool bias_term) {
  return LayerFromText(
      "name: 'ip' type: 'InnerProduct' inner_product_param { num_output: " +
      std::to_string(num_output) + " axis: " + std::to_string(axis) +
      " bias_term: " + (bias_term ? "true" : "false") +
      " weight_filler { type: 'gaussian' std: 1 }"
      " bias_filler { type: 'uniform' min: -1 max: 1 } }");
}

template <typename TypeParam>
class InnerProductLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(InnerProductLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Axes before `axis` stay in the top, and the rest are multiplied into the row length. For 64 x
// 256 x 6 x 6, axis 1 gives rows of 256 * 6 * 6 = 9216 and a top of 64 x 10, while axis 2 gives
// rows of 36 and a top of 64 x 256 x 10. Axis -1 means the last one. Axis 0 leaves no leading
// axes, so 8 x 100 becomes one row of 800 and the top has the single axis 10.
TYPED_TEST(InnerProductLayerTest, ShapesFollowTheAxis) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    std::vector<int> bottom;
    int axis;
    bool bias_term;
    std::vector<int> weight, top;
  } cases[] = {
      {{64, 256, 6, 6}, 1, true, {10, 9216}, {64, 10}},
      {{64, 256, 6, 6}, 2, true, {10, 36}, {64, 256, 10}},
      {{8, 100}, -1, true, {10, 100}, {8, 10}},
      {{8, 100}, 0, true, {10, 800}, {10}},
      {{8, 100}, 1, false, {10, 100}, {8, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis);
    Blob<Dtype> bottom(c.bottom);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    InnerProductLayer<Dtype> layer(FilledParam(10, c.axis, c.bias_term));
    layer.SetUp(bottom_vec, top_vec);
    EXPECT_STREQ("InnerProduct", layer.type());
    EXPECT_EQ(c.top, top.shape());
    // A fatal assertion, because the lines below index the blobs and would read past the vector if
    // one were absent.
    ASSERT_EQ(c.bias_term ? 2u : 1u, layer.blobs().size());
    EXPECT_EQ(c.weight, layer.blobs()[0]->shape());
    if (c.bias_term) {
      EXPECT_EQ(std::vector<int>{10}, layer.blobs()[1]->shape());
    }
    // Each existing blob must be marked for a gradient and no others. Without a bias there is one
    // blob, and asking about index 1 must answer false instead of failing, so the sum of the two
    // flags equals the number of blobs.
    EXPECT_EQ(layer.blobs().size(),
              static_cast<size_t>(layer.param_propagate_down(0) +
                                  layer.param_propagate_down(1)));
  }
}

// Row (1, 2, 3) gives 1 - 3 + 10 = 8 and 0.5 * 6 + 20 = 23; row (4, 5, 6) gives 4 - 6 + 10 = 8 and
// 0.5 * 15 + 20 = 27.5. The cases with a single row use the first three values and expect the
// first two results.
TYPED_TEST(InnerProductLayerTest, ComputesRowsTimesWeightPlusBias) {
  typedef typename TypeParam::Dtype Dtype;
  // Weight rows (1, 0, -1) and (0.5, 0.5, 0.5), bias (10, 20), given as
  // stored blobs. Axis 0 reads the whole bottom as one row, which the GPU
  // computes through its single-row path.
  const std::string stored =
      " blobs { shape { dim: 2 dim: 3 } data: [1, 0, -1, 0.5, 0.5, 0.5] }"
      " blobs { shape { dim: 2 } data: [10, 20] }";
  const struct {
    std::vector<int> bottom;
    int axis;
    std::string blobs;
    std::vector<double> top;
  } cases[] = {
      {{2, 3}, 1, stored, {8, 23, 8, 27.5}},
      {{1, 3}, 1, stored, {8, 23}},
      {{3}, 0, stored, {8, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis);
    Blob<Dtype> bottom(c.bottom);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    const std::vector<double> values{1, 2, 3, 4, 5, 6};
    SetData(&bottom, std::vector<double>(values.begin(),
                                         values.begin() + bottom.count()));
    InnerProductLayer<Dtype> layer(LayerFromText(
        "inner_product_param { num_output: 2 axis: " + std::to_string(c.axis) +
        " }" + c.blobs));
    // The capture has to exist before SetUp, which logs the message. One message shows that the
    // stored blobs were kept and no filler replaced them.
    LogCapture log;
    layer.SetUp(bottom_vec, top_vec);
    EXPECT_EQ(1u, log.Messages("Skipping parameter initialization").size());
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(c.top, Data(top), 1e-6));
  }
}

TYPED_TEST(InnerProductLayerTest, WithoutFillersEveryWeightIsZero) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  // A random, nonzero bottom makes sure that the zero top comes from the parameters and not from
  // the input. The sizes are 4 x 3 = 12 weights, 4 biases and 2 x 4 = 8 outputs.
  FillGaussian(&bottom, 0, 1);
  InnerProductLayer<Dtype> layer(
      LayerFromText("inner_product_param { num_output: 4 }"));
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>(12, 0), Data(*layer.blobs()[0]), 0));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>(4, 0), Data(*layer.blobs()[1]), 0));
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(8, 0), Data(top), 0));
}

// Parameter gradients add up over backward passes, so that several passes can contribute to one
// update, while the bottom's gradient is overwritten by each pass.
TYPED_TEST(InnerProductLayerTest, BackwardAddsParameterGradients) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{4, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  InnerProductLayer<Dtype> layer(FilledParam(2, 1, true));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // Random values are drawn into the top's data and copied to its diff. The forward output is
  // lost, which does no harm here because the two backward passes are compared with each other.
  // The other seed keeps the values from repeating those of the bottom.
  FillGaussian(&top, 0, 1, kTestSeed + 1);
  SetDiff(&top, AsDoubles(Data(top)));
  layer.Backward(top_vec, {true}, bottom_vec);
  const std::vector<Dtype> weight_once = Diff(*layer.blobs()[0]);
  const std::vector<Dtype> bias_once = Diff(*layer.blobs()[1]);
  const std::vector<Dtype> bottom_once = Diff(bottom);
  // The same inputs a second time must double the parameter diffs. This also relies on those diffs
  // being zero before the first pass: a leftover d would give d + 2g here, not the expected 2(d +
  // g).
  layer.Backward(top_vec, {true}, bottom_vec);
  std::vector<double> weight_twice, bias_twice;
  for (Dtype v : weight_once) weight_twice.push_back(2 * v);
  for (Dtype v : bias_once) bias_twice.push_back(2 * v);
  EXPECT_TRUE(ValuesNear(weight_twice, Diff(*layer.blobs()[0]), 1e-6));
  EXPECT_TRUE(ValuesNear(bias_twice, Diff(*layer.blobs()[1]), 1e-6));
  // The tolerance is zero because the second pass repeats the same computation on the same values
  // and must not add to the earlier result.
  EXPECT_TRUE(ValuesNear(bottom_once, Diff(bottom), 0));
}

TYPED_TEST(InnerProductLayerTest, BackwardWritesOnlyWhatIsAskedFor) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{4, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  InnerProductLayer<Dtype> layer(FilledParam(2, 1, true));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, std::vector<double>(8, 1));
  // The 7s are markers: a gradient that was not asked for must leave them as they are, neither
  // zeroed nor added to. The bottom is switched off by the flag given to Backward, the weight by
  // its own param_propagate_down entry, and the bias stays on.
  SetDiff(&bottom, std::vector<double>(12, 7));
  SetDiff(layer.blobs()[0].get(), std::vector<double>(6, 7));
  layer.set_param_propagate_down(0, false);
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(12, 7), Diff(bottom), 0));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>(6, 7), Diff(*layer.blobs()[0]), 0));
  // The bias gradient is the column sums of the top diff.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{4, 4}, Diff(*layer.blobs()[1]), 1e-6));
}

TYPED_TEST(InnerProductLayerTest, ANewBatchSizeReshapesTheTop) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  InnerProductLayer<Dtype> layer(FilledParam(2, 1, true));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  const std::vector<Dtype> two_rows = Data(top);
  // Five rows, the first two as before.
  Blob<Dtype> five(std::vector<int>{5, 3});
  FillGaussian(&five, 0, 1, kTestSeed + 1);
  std::vector<double> values = AsDoubles(Data(five));
  // The old rows are read out before the bottom is reshaped, so the test does not depend on what
  // Reshape does with existing contents.
  const std::vector<Dtype> first = Data(*bottom_vec[0]);
  std::copy(first.begin(), first.end(), values.begin());
  bottom.Reshape(std::vector<int>{5, 3});
  SetData(&bottom, values);
  // No second SetUp is needed: the forward pass itself fits the top to the new batch size, and the
  // weights stay the same. The first two rows must therefore give the same four outputs as before.
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{5, 2}), top.shape());
  const std::vector<Dtype> five_rows = Data(top);
  EXPECT_TRUE(ValuesNear(
      two_rows, std::vector<Dtype>(five_rows.begin(), five_rows.begin() + 4),
      1e-6));
}

TEST(InnerProductLayerDeathTest, RefusesAnotherRowLength) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  InnerProductLayer<float> layer(FilledParam(2, 1, true));
  layer.SetUp(bottom_vec, top_vec);
  // The batch size may change after set-up, but the weight has 3 columns for good, so rows of 4
  // values cannot be multiplied by it. The refusal comes from the forward pass, which checks the
  // shapes again.
  bottom.Reshape(std::vector<int>{2, 4});
  EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
               "Check failed: K_ == new_K \\(3 vs. 4\\) Input size "
               "incompatible with inner product parameters.");
}

// Sets up a two-output layer with `blobs` as its stored blobs on a 2 x 3
// bottom.
void SetUpWithStoredBlobs(const std::string& settings,
                          const std::string& blobs) {
  Blob<float> bottom(std::vector<int>{2, 3});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  // The settings go inside inner_product_param and the blobs beside it, at the level of the layer.
  // The weight expected here is 2 x 3 and the bias has 2 values.
  InnerProductLayer<float> layer(LayerFromText(
      "inner_product_param { num_output: 2 " + settings + " } " + blobs));
  layer.SetUp(bottom_vec, top_vec);
}

TEST(InnerProductLayerDeathTest, RefusesStoredBlobsOfTheWrongNumberOrShape) {
  const std::string weight =
      "blobs { shape { dim: 2 dim: 3 } data: [1, 2, 3, 4, 5, 6] }";
  const std::string bias = "blobs { shape { dim: 2 } data: [1, 2] }";
  // Both the number and the exact shape of stored blobs must match. A surplus bias is refused, not
  // ignored, and an equal count of values is not enough: 3 x 2 holds six values like 2 x 3 but in
  // another layout, and a 1 x 2 bias has one axis too many.
  const struct {
    std::string settings, blobs, message;
  } cases[] = {
      // A weight without the bias the layer adds.
      {"", weight,
       "Check failed: 1 \\+ bias_term_ == this->blobs_.size\\(\\) \\(2 vs. "
       "1\\) Incorrect number of weight blobs."},
      {"bias_term: false", weight + " " + bias,
       "Check failed: 1 \\+ bias_term_ == this->blobs_.size\\(\\) \\(1 vs. "
       "2\\) Incorrect number of weight blobs."},
      // One value standing for a 2 x 3 weight.
      {"", "blobs { shape { dim: 1 } data: [1] } " + bias,
       "Incorrect weight shape: expected shape 2 3 \\(6\\); instead, shape "
       "was 1 \\(1\\)"},
      // The right count in the wrong layout.
      {"", "blobs { shape { dim: 3 dim: 2 } data: [1, 2, 3, 4, 5, 6] } " + bias,
       "Incorrect weight shape: expected shape 2 3 \\(6\\); instead, shape "
       "was 3 2 \\(6\\)"},
      {"", weight + " blobs { shape { dim: 1 dim: 2 } data: [1, 2] }",
       "Incorrect bias shape: expected shape 2 \\(2\\); instead, shape was 1 "
       "2 \\(2\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blobs);
    EXPECT_DEATH(SetUpWithStoredBlobs(c.settings, c.blobs), c.message);
  }
}

}  // namespace
}  // namespace kessra
