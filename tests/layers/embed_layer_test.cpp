// The Embed layer's hand cases and messages; gradients, modes and empty
// bottoms are the conformance table's.
#include "kessra/layers/embed_layer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Table rows (0, 1), (10, 11), (20, 21), bias (100, 200), given as stored
// blobs.
LayerParameter StoredTable(bool bias_term = true) {
  // Set-up expects 1 + bias_term stored blobs, so the second blob has to come and go with the
  // flag. Row r holds (10r, 10r + 1), which lets a top value be traced back to its row and column.
  return LayerFromText(
      std::string("embed_param { num_output: 2 input_dim: 3 bias_term: ") +
      (bias_term ? "true" : "false") +
      " } blobs { shape { dim: 3 dim: 2 } data: [0, 1, 10, 11, 20, 21] }" +
      (bias_term ? " blobs { shape { dim: 2 } data: [100, 200] }" : ""));
}

template <typename TypeParam>
class EmbedLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(EmbedLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(EmbedLayerTest, TopRowsAreTableRowsPlusBias) {
  typedef typename TypeParam::Dtype Dtype;
  // 2.7 selects row 2 and -0.5 row 0: values truncate toward zero.
  Blob<Dtype> bottom(std::vector<int>{2, 2}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {2.7, -0.5, 1, 2});
  EmbedLayer<Dtype> layer(StoredTable());
  // The capture has to exist before set-up runs, since that is where the message is logged.
  // Exactly one message shows that the stored blobs were taken in place of freshly filled ones.
  LogCapture log;
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_EQ(1u, log.Messages("Skipping parameter initialization").size());
  EXPECT_EQ((std::vector<int>{2, 2, 2}), top.shape());
  layer.Forward(bottom_vec, top_vec);
  // The first pair is row 2 plus the bias: 20 + 100 and 21 + 200. The second is row 0 plus the
  // bias: 0 + 100 and 1 + 200.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{120, 221, 100, 201, 110, 211, 120, 221},
                 Data(top), 1e-6));
}

TYPED_TEST(EmbedLayerTest, ShapesAppendTheRowLength) {
  typedef typename TypeParam::Dtype Dtype;
  EmbedLayer<Dtype> layer(StoredTable(false));
  Blob<Dtype> bottom(std::vector<int>{5}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{5, 2}), top.shape());
  EXPECT_EQ(1u, layer.blobs().size());
  // The bottom changes shape after set-up with no further set-up call, so the forward pass itself
  // has to reshape the top to match. The new axis of length 1 is kept and the row length still
  // comes last.
  bottom.Reshape(std::vector<int>{5, 1});
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{5, 1, 2}), top.shape());
  // The indices are not filled in and read as 0, so the top is row 0 five times, without a bias.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
                         Data(top), 0));
}

// A repeated index sums its top diff rows into its table row; rows no index
// selects keep what they held.
TYPED_TEST(EmbedLayerTest, BackwardAddsTopDiffRowsIntoTheirTableRows) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{3}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {2, 0, 2});
  EmbedLayer<Dtype> layer(StoredTable());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 2, 3, 4, 5, 6});
  // The gradients start from nonzero values to show that the pass adds to them and does not
  // overwrite them; row 1, which no index selects, must stay at 7.
  SetDiff(layer.blobs()[0].get(), {7, 7, 7, 7, 7, 7});
  SetDiff(layer.blobs()[1].get(), {1, 1});
  layer.Backward(top_vec, {false}, bottom_vec);
  // Indices 2, 0, 2 take the top diff rows (1, 2), (3, 4), (5, 6). Row 2 becomes 7 + 1 + 5 = 13
  // and 7 + 2 + 6 = 15, and row 0 becomes 7 + 3 = 10 and 7 + 4 = 11.
  EXPECT_TRUE(ValuesNear(std::vector<double>{10, 11, 7, 7, 13, 15},
                         Diff(*layer.blobs()[0]), 1e-6));
  // Each bottom element adds its row to the bias gradient: 1 + (1 + 3 + 5) = 10 and 1 + (2 + 4 +
  // 6) = 13.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{10, 13}, Diff(*layer.blobs()[1]), 1e-6));
  // Without the table's flag only the bias gradient grows.
  layer.set_param_propagate_down(0, false);
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{10, 11, 7, 7, 13, 15},
                         Diff(*layer.blobs()[0]), 1e-6));
  // The second pass adds the same column sums again, 10 + 9 = 19 and 13 + 12 = 25, while the table
  // keeps its values from the first.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{19, 25}, Diff(*layer.blobs()[1]), 1e-6));
}

// On the GPU an index outside the table cannot stop the process: its top row
// is 0 plus the bias, its gradient goes nowhere, and nothing outside the
// table is read or written.
TEST(EmbedLayerGPUTest, AnIndexOutsideTheTableTouchesNothing) {
  Kessra::set_mode(Kessra::GPU);
  Blob<float> bottom(std::vector<int>{4}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  // Only the first index is in the table. The others are one past the last row, one before the
  // first, and a value too large for an int.
  SetData(&bottom, {1, 3, -1, 1e20});
  EmbedLayer<float> layer(StoredTable());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{110, 211, 100, 200, 100, 200, 100, 200},
                 Data(top), 1e-6));
  SetDiff(&top, std::vector<double>(8, 1));
  layer.Backward(top_vec, {false}, bottom_vec);
  // Of the four top diff rows only the first lands in the table, in row 1; the other three are
  // dropped.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0, 1, 1, 0, 0},
                         Diff(*layer.blobs()[0]), 0));
  // The mode outlasts the test, and ForwardIndices below relies on the CPU mode without setting
  // it.
  Kessra::set_mode(Kessra::CPU);
}

// Runs set-up and one pass in the current mode. Callers wrap it in EXPECT_DEATH, as the pass is
// expected to stop the process.
void ForwardIndices(const std::vector<double>& indices, bool backward) {
  Blob<float> bottom(std::vector<int>{static_cast<int>(indices.size())});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, indices);
  EmbedLayer<float> layer(StoredTable());
  layer.SetUp(bottom_vec, top_vec);
  // No forward pass comes first, so the backward pass has to check the indices itself.
  if (backward) {
    layer.Backward(top_vec, {false}, bottom_vec);
  } else {
    layer.Forward(bottom_vec, top_vec);
  }
}

TEST(EmbedLayerDeathTest, CPURefusesAnIndexOutsideTheTable) {
  // The lower bound is -1, exclusive, because values truncate toward zero: -0.5 still selects row
  // 0, but -1 does not. NaN fails both comparisons and is therefore refused as well.
  const char* kCheck =
      "Check failed: value > Dtype\\(-1\\) && value < Dtype\\(K\\) ";
  EXPECT_DEATH(ForwardIndices({0, 3}, false),
               std::string(kCheck) +
                   "EmbedLayer index 3 of bottom element 1 "
                   "is outside \\[0, 3\\).");
  EXPECT_DEATH(ForwardIndices({-1}, false),
               "EmbedLayer index -1 of bottom element 0 is outside");
  EXPECT_DEATH(ForwardIndices({1e20}, false),
               "EmbedLayer index 1e\\+20 of bottom element 0 is outside");
  EXPECT_DEATH(
      ForwardIndices({std::numeric_limits<double>::quiet_NaN()}, false),
      "EmbedLayer index nan of bottom element 0 is outside");
  EXPECT_DEATH(ForwardIndices({1, 5}, true),
               "EmbedLayer index 5 of bottom element 1 is outside");
}

// Does not restore the mode: it is called only inside EXPECT_DEATH, so the change stays in the
// child process.
void BackwardToTheBottom(Kessra::Brew mode) {
  Kessra::set_mode(mode);
  Blob<float> bottom(std::vector<int>{2}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  EmbedLayer<float> layer(StoredTable());
  layer.SetUp(bottom_vec, top_vec);
  // With both parameter flags off, the bottom's gradient is the only one requested.
  layer.set_param_propagate_down(0, false);
  layer.set_param_propagate_down(1, false);
  layer.Backward(top_vec, {true}, bottom_vec);
}

TEST(EmbedLayerDeathTest, RefusesToBackpropagateToItsInput) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    EXPECT_DEATH(BackwardToTheBottom(mode),
                 "Check failed: !propagate_down\\[0\\] Can't backpropagate to "
                 "EmbedLayer input.");
  }
}

// The backward pass walks the M_ indices of the last reshape: a bottom or
// top reshaped since then would be read past its end. Refused, in either
// mode, before any table gradient is written.
TEST(EmbedLayerDeathTest, BackwardRefusesBlobsReshapedSinceForward) {
  // Each case makes one blob misfit while the other still fits. The 2 indices need a bottom of 2
  // elements and a top of 2 * 2 = 4; case one has a bottom of 4, case two a top of 6. The number
  // in parentheses in the messages is the element count.
  const struct {
    std::vector<int> bottom_shape, top_shape;  // after the forward pass
    const char* message;
  } cases[] = {
      {{4},
       {2, 2},
       "Embed backward: bottom of shape 4 (4) and top of shape 2 2 (4) do "
       "not fit the 2 indices of the last forward pass; run forward before "
       "backward."},
      {{2}, {3, 2}, "top of shape 3 2 (6) do not fit the 2 indices"},
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      Blob<float> bottom(std::vector<int>{2}), top;
      SetData(&bottom, {2, 0});
      std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
      EmbedLayer<float> layer(StoredTable());
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);
      bottom.Reshape(c.bottom_shape);
      // Index 1 is inside the table, so the range check on indices cannot be what stops the pass.
      SetData(&bottom, std::vector<double>(bottom.count(), 1));
      top.Reshape(c.top_shape);
      // These messages are written without regular expression escapes, so they go through
      // test::Literal.
      EXPECT_DEATH(layer.Backward(top_vec, {false}, bottom_vec),
                   test::Literal(c.message));
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

// The two-element bottom suits any of the descriptions, so a refusal comes from the settings or
// the stored blobs.
void SetUpEmbed(const std::string& text) {
  Blob<float> bottom(std::vector<int>{2}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  EmbedLayer<float> layer(LayerFromText(text));
  layer.SetUp(bottom_vec, top_vec);
}

TEST(EmbedLayerDeathTest, RefusesBadSettingsAndStoredBlobs) {
  const std::string table =
      "blobs { shape { dim: 3 dim: 2 } data: [0, 0, 0, 0, 0, 0] }";
  const std::string bias = "blobs { shape { dim: 2 } data: [0, 0] }";
  // The brace is left open so that a case can add bias_term before closing it. Without that field
  // the bias is on, which is why a lone table is reported as "2 vs. 1".
  const std::string settings = "embed_param { num_output: 2 input_dim: 3 ";
  // The 2 by 3 table has the right six elements in the wrong shape, so a comparison of counts
  // alone would let it through.
  const struct {
    std::string text, message;
  } cases[] = {
      {"embed_param { input_dim: 3 }",
       "Check failed: N_ > 0 \\(0 vs. 0\\) EmbedLayer num_output must be "
       "positive."},
      {"embed_param { num_output: 2 }",
       "Check failed: K_ > 0 \\(0 vs. 0\\) EmbedLayer input_dim must be "
       "positive."},
      {settings + "} " + table,
       "Check failed: 1 \\+ bias_term_ == this->blobs_.size\\(\\) \\(2 vs. "
       "1\\) Incorrect number of weight blobs."},
      {settings + "bias_term: false } " + table + " " + bias,
       "Check failed: 1 \\+ bias_term_ == this->blobs_.size\\(\\) \\(1 vs. "
       "2\\) Incorrect number of weight blobs."},
      {settings +
           "} blobs { shape { dim: 2 dim: 3 } data: [0, 0, 0, 0, 0, 0] } " +
           bias,
       "Incorrect weight shape: expected shape 3 2 \\(6\\); instead, shape "
       "was 2 3 \\(6\\)"},
      {settings + "} " + table + " blobs { shape { dim: 3 } data: [0, 0, 0] }",
       "Incorrect bias shape: expected shape 2 \\(2\\); instead, shape was 3 "
       "\\(3\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(SetUpEmbed(c.text), c.message);
  }
}

}  // namespace
}  // namespace kessra
