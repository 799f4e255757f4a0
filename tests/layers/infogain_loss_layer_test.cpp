/*
 * Checks an information-gain loss: for each item, the row of a matrix H picked by its label
 * weights the negative logs of the item's class probabilities, and the sum is divided by the
 * number of items. Small blobs go through SetUp, Forward and Backward in that order, with H coming
 * either from bottom 2 or from a file named in the layer's parameters, and the loss and the
 * gradient of bottom 0 are compared with hand-worked values. The death tests cover what the layer
 * refuses: unusable matrix files, shapes that do not fit, labels without a row in H, and gradients
 * asked for labels or H.
 */
#include "kessra/layers/infogain_loss_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/util/io.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// The settings are appended at the level of the layer's own fields, so a caller can pass a plain
// field such as loss_weight or a whole infogain_loss_param block.
LayerParameter LossParam(const std::string& settings = "") {
  return LayerFromText("name: 'loss' type: 'InfogainLoss' " + settings);
}

LayerParameter FromFile(const std::string& path) {
  return LossParam("infogain_loss_param { source: '" + path + "' }");
}

// Writes `values` as a dim x dim matrix file of legacy shape.
void WriteMatrix(const std::string& path, int dim,
                 const std::vector<double>& values) {
  // The matrix is written in double precision even when the layer that loads it works in float, so
  // both element types have to read the same file.
  Blob<double> matrix(1, 1, dim, dim);
  SetData(&matrix, values);
  BlobProto proto;
  matrix.ToProto(&proto);
  WriteProtoToBinaryFile(proto, path);
}

// The single-precision value of 1e-20 below which probabilities are raised.
const double kThreshold = static_cast<double>(1e-20f);

template <typename TypeParam>
class InfogainLossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(InfogainLossLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(InfogainLossLayerTest, ComputesHandWorkedCasesFromABottomAndAFile) {
  typedef typename TypeParam::Dtype Dtype;
  // In each case the probabilities are two rows of two classes and the matrix is H, row by row.
  // The expected diff of an item with label l at class k is -H[l][k] / (2 p), times the loss
  // weight. In the first case item 1 has label 1, so class 1 gives -2 / (2 * 0.75) = -4/3, while
  // the zero entries of H give no gradient. In "truncated labels", 1.9 becomes 1 and -0.5 becomes
  // 0; rounding down would turn -0.5 into -1, which has no row.
  const struct {
    const char* what;
    std::vector<double> probabilities, labels, matrix;
    std::string settings;
    double loss;
    std::vector<double> diff;
  } cases[] = {
      // (log 2 + 2 log(4/3)) / 2.
      {"a weighted row",
       {0.5, 0.5, 0.25, 0.75},
       {0, 1},
       {1, 0, 0, 2},
       "",
       0.6342562,
       {-1, 0, 0, -4.0 / 3}},
      {"a loss weight scales the gradient only",
       {0.5, 0.5, 0.25, 0.75},
       {0, 1},
       {1, 0, 0, 2},
       "loss_weight: 3",
       0.6342562,
       {-3, 0, 0, -4}},
      // With the identity: -(log 0.25 + log 0.75) / 2.
      {"the identity",
       {0.75, 0.25, 0.25, 0.75},
       {1, 1},
       {1, 0, 0, 1},
       "",
       0.8369882,
       {0, -2, 0, -2.0 / 3}},
      // Rows 1 and 0: -(log 0.25 + log 0.25) / 2.
      {"truncated labels",
       {0.75, 0.25, 0.25, 0.75},
       {1.9, -0.5},
       {1, 0, 0, 1},
       "",
       1.3862944,
       {0, -2, -2, 0}},
      {"every class of the row",
       {0.5, 0.5, 0.25, 0.75},
       {1, 0},
       {1, 0.5, 0.5, 1},
       "",
       (1.5 * std::log(2.0) + std::log(4.0) + 0.5 * std::log(4.0 / 3)) / 2,
       {-0.5, -1, -2, -1.0 / 3}},
  };
  // Both sources of H must give the same numbers, so every case runs once with H as a third bottom
  // and once with H loaded from disk.
  for (bool from_file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.what << (from_file ? ", from a file" : ", bottom 2"));
      test::TempDir dir;
      Blob<Dtype> prob(std::vector<int>{2, 2});
      // The labels have four axes here and a single axis in later tests; the layer accepts both as
      // long as there is one value per item.
      Blob<Dtype> labels(std::vector<int>{2, 1, 1, 1});
      Blob<Dtype> matrix(1, 1, 2, 2);
      Blob<Dtype> loss;
      SetData(&prob, c.probabilities);
      SetData(&labels, c.labels);
      SetData(&matrix, c.matrix);
      std::vector<Blob<Dtype>*> bottom_vec{&prob, &labels}, top_vec{&loss};
      LayerParameter param = LossParam(c.settings);
      // The matrix blob is filled in both runs but joins the bottoms in just one of them, so in
      // the file run the layer can get H from the file alone. The file is written before the layer
      // is built.
      if (from_file) {
        const std::string path = dir.path("matrix.binaryproto");
        WriteMatrix(path, 2, c.matrix);
        param.mutable_infogain_loss_param()->set_source(path);
      } else {
        bottom_vec.push_back(&matrix);
      }
      InfogainLossLayer<Dtype> layer(param);
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);
      EXPECT_TRUE(ValuesNear(std::vector<double>{c.loss}, Data(loss), 1e-6));
      // The flags need one entry per bottom, two or three depending on the source of H. Just
      // bottom 0 may be asked for, because the layer dies when asked for a gradient of the labels
      // or of H.
      std::vector<bool> propagate_down(bottom_vec.size(), false);
      propagate_down[0] = true;
      layer.Backward(top_vec, propagate_down, bottom_vec);
      EXPECT_TRUE(ValuesNear(c.diff, Diff(prob), 1e-6));
    }
  }
}

// A zero and a negative probability are both raised to the threshold before the log and before the
// division. Label 0 picks row (2, 1), so the one item loses -(2 + 1) log(threshold), about 138.2,
// and its gradients are -2 and -1 over the threshold instead of infinite or of the wrong sign.
TYPED_TEST(InfogainLossLayerTest, RaisesTinyProbabilities) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> prob(std::vector<int>{1, 2});
  Blob<Dtype> labels(std::vector<int>{1});
  Blob<Dtype> matrix(1, 1, 2, 2);
  Blob<Dtype> loss;
  SetData(&prob, {0, -1});
  SetData(&labels, {0});
  SetData(&matrix, {2, 1, 0, 0});
  std::vector<Blob<Dtype>*> bottom_vec{&prob, &labels, &matrix}, top_vec{&loss};
  InfogainLossLayer<Dtype> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{-3 * std::log(kThreshold)},
                         Data(loss), 1e-6));
  layer.Backward(top_vec, {true, false, false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{-2 / kThreshold, -1 / kThreshold},
                         Diff(prob), 1e-6));
}

// The source names a file that does not exist, which is fatal with two bottoms. Getting through
// SetUp shows that bottom 2 takes precedence. Label 1 picks row (0, 1) of the identity, so the
// loss is -log 0.5.
TEST(InfogainLossLayerTest, ThreeBottomsNeverOpenTheSource) {
  test::TempDir dir;
  Blob<float> prob(std::vector<int>{1, 2});
  Blob<float> labels(std::vector<int>{1});
  Blob<float> matrix(1, 1, 2, 2);
  Blob<float> loss;
  SetData(&prob, {0.5, 0.5});
  SetData(&labels, {1});
  SetData(&matrix, {1, 0, 0, 1});
  std::vector<Blob<float>*> bottom_vec{&prob, &labels, &matrix}, top_vec{&loss};
  InfogainLossLayer<float> layer(FromFile(dir.path("missing.binaryproto")));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_NEAR(std::log(2.0), Data(loss)[0], 1e-6);
}

// Sets up the two-bottom form on two items of two classes.
void SetUpWith(const LayerParameter& param,
               const std::vector<int>& label_shape = {2, 1, 1, 1},
               const std::vector<int>& prob_shape = {2, 2}) {
  // The blobs are left unfilled because nothing runs after SetUp: the refusals tested through this
  // helper have to come from set-up, before any value is used.
  Blob<float> prob(prob_shape), labels(label_shape), loss;
  std::vector<Blob<float>*> bottom_vec{&prob, &labels}, top_vec{&loss};
  InfogainLossLayer<float> layer(param);
  layer.SetUp(bottom_vec, top_vec);
}

class InfogainLossLayerDeathTest : public test::TempDirTest {};

TEST_F(InfogainLossLayerDeathTest, RefusesAMissingOrBadMatrixFile) {
  // The expected messages are regular expressions, hence the escaped brackets; paths go through
  // test::Literal so that their characters match as themselves.
  EXPECT_DEATH(SetUpWith(LossParam()),
               "Check failed: this->layer_param_.infogain_loss_param\\(\\)"
               ".has_source\\(\\) Infogain matrix source must be specified.");
  const std::string missing = Path("missing.binaryproto");
  EXPECT_DEATH(SetUpWith(FromFile(missing)),
               "File not found: " + test::Literal(missing));
  const std::string garbage = WriteFile("garbage.binaryproto", "\xff\xff\xff");
  EXPECT_DEATH(
      SetUpWith(FromFile(garbage)),
      "Cannot parse the infogain matrix file " + test::Literal(garbage));
  // An empty file parses as a message without values.
  const std::string empty = WriteFile("empty.binaryproto", "");
  EXPECT_DEATH(SetUpWith(FromFile(empty)),
               "Check failed: count_ == proto.data_size\\(\\) \\(1 vs. 0\\)");
  const std::string three = Path("three.binaryproto");
  // A 3 x 3 identity is a well-formed matrix in itself, but H needs one row and one column per
  // class of bottom 0, which has two.
  WriteMatrix(three, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_DEATH(SetUpWith(FromFile(three)),
               "Check failed: infogain->height\\(\\) == dim \\(3 vs. 2\\)");
}

TEST_F(InfogainLossLayerDeathTest, RefusesBadShapes) {
  const std::string path = Path("matrix.binaryproto");
  WriteMatrix(path, 2, {1, 0, 0, 1});
  EXPECT_DEATH(
      SetUpWith(FromFile(path), {2, 2}),
      "Check failed: bottom\\[1\\]->channels\\(\\) == 1 \\(2 vs. 1\\)");
  EXPECT_DEATH(SetUpWith(FromFile(path), {2, 1, 2}),
               "Check failed: bottom\\[1\\]->height\\(\\) == 1 \\(2 vs. 1\\)");
  EXPECT_DEATH(SetUpWith(FromFile(path), {2, 1, 1, 1}, {2, 3}),
               "Check failed: infogain->height\\(\\) == dim \\(2 vs. 3\\)");
  EXPECT_DEATH(SetUpWith(FromFile(path), {3, 1, 1, 1}),
               "The data and label should have the same number.");

  Blob<float> prob(std::vector<int>{2, 2}), labels(std::vector<int>{2}), loss;
  // Axes are counted from the front, so a 1 x 2 x 2 blob has 2 channels and is refused although it
  // holds the four values of a 2 x 2 matrix. H has to lie in the last two of four axes.
  Blob<float> matrix(std::vector<int>{1, 2, 2});
  std::vector<Blob<float>*> bottom_vec{&prob, &labels, &matrix}, top_vec{&loss};
  InfogainLossLayer<float> layer(LossParam());
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               "Check failed: infogain->channels\\(\\) == 1 \\(2 vs. 1\\)");
}

// Sets up on two items of three classes, H the identity as bottom 2, and
// runs forward with `labels`, or forward and backward.
void RunWithLabels(Kessra::Brew mode, const std::vector<double>& label_values,
                   bool backward) {
  Kessra::set_mode(mode);
  Blob<float> prob(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> matrix(1, 1, 3, 3);
  Blob<float> loss;
  FillUniform(&prob, 0.1, 1);
  SetData(&matrix, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  std::vector<Blob<float>*> bottom_vec{&prob, &labels, &matrix}, top_vec{&loss};
  InfogainLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  // A first forward pass with valid labels comes before the tested ones. When `backward` is set,
  // the bad labels therefore arrive after a good forward pass, and the refusal has to come from
  // the backward pass's own check.
  SetData(&labels, {0, 0});
  layer.Forward(bottom_vec, top_vec);
  SetData(&labels, label_values);
  if (backward) {
    layer.Backward(top_vec, {true, false, false}, bottom_vec);
  } else {
    layer.Forward(bottom_vec, top_vec);
  }
}

TEST(InfogainLossLayerLabelDeathTest, RefusesLabelsOutsideTheRows) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    for (bool backward : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << ", backward " << backward);
      // Label 3 is the first value past the three rows, placed on the second item so that a check
      // of the first label alone would miss it. The next case puts -1 on the first item.
      EXPECT_DEATH(RunWithLabels(mode, {1, 3}, backward),
                   "InfogainLoss Layer got label 3, outside the class range "
                   "\\[0, 3\\).");
      EXPECT_DEATH(RunWithLabels(mode, {-1, 0}, backward),
                   "InfogainLoss Layer got label -1, outside the class range "
                   "\\[0, 3\\).");
    }
  }
}

TEST(InfogainLossLayerLabelDeathTest, BackwardRefusals) {
  Blob<float> prob(std::vector<int>{1, 2});
  Blob<float> labels(std::vector<int>{1});
  Blob<float> matrix(1, 1, 2, 2);
  Blob<float> loss;
  SetData(&prob, {0.5, 0.5});
  std::vector<Blob<float>*> bottom_vec{&prob, &labels, &matrix}, top_vec{&loss};
  InfogainLossLayer<float> layer(LossParam());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // The net's forced backward pass asks for the matrix: only the labels are
  // refused by the rule.
  EXPECT_FALSE(layer.AllowForceBackward(1));
  EXPECT_TRUE(layer.AllowForceBackward(2));
  // EXPECT_DEATH runs its statement in a child process, so the layer and blobs here keep the state
  // of the forward pass and serve the next refusals too.
  EXPECT_DEATH(layer.Backward(top_vec, {true, false, true}, bottom_vec),
               "InfogainLoss Layer cannot backpropagate to infogain inputs.");
  // The label test comes first.
  EXPECT_DEATH(layer.Backward(top_vec, {false, true, true}, bottom_vec),
               "InfogainLoss Layer cannot backpropagate to label inputs.");
  // Backward reads H over bottom 0's classes and a label per item: bottoms
  // reshaped since the forward pass would be read past their ends.
  prob.Reshape(std::vector<int>{1, 3});
  EXPECT_DEATH(layer.Backward(top_vec, {true, false, false}, bottom_vec),
               test::Literal("Check failed: infogain->height() == dim (2 vs. "
                             "3)"));
  // Two classes fit H again, so the class check passes, but there are now two items and still one
  // label.
  prob.Reshape(std::vector<int>{2, 2});
  EXPECT_DEATH(layer.Backward(top_vec, {true, false, false}, bottom_vec),
               "The data and label should have the same number.");
}

}  // namespace
}  // namespace kessra
