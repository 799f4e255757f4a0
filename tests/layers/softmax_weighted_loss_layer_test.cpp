/*
 * Checks the weighted softmax loss by comparing it with the plain softmax loss, with values worked
 * out in double precision, and with the messages it stops on. The typed tests go through Run,
 * which loads fixed scores into the fixture's blobs and drives set-up, forward and backward in
 * that order. The loss comes back as the return value, while the gradient stays in scores_ until
 * the next Run replaces it. The death test builds its own blobs, because it needs labels, flags
 * and weight counts that Run does not produce.
 */
#include "kessra/layers/softmax_weighted_loss_layer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/softmax_loss_layer.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class SoftmaxWithWeightedLossLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // Scores (4, 3), one label per row; returns the loss and leaves the
  // gradient (loss weight 1) in scores_.
  Dtype Run(Layer<Dtype>* layer, const std::vector<double>& labels,
            const std::vector<double>& weights = {}) {
    scores_.Reshape(std::vector<int>{4, 3});
    labels_.Reshape(std::vector<int>{4});
    SetData(&scores_, {1, 2, 3, -1, 0, 1, 0.5, 0.5, 0.5, 2, -2, 0});
    SetData(&labels_, labels);
    std::vector<Blob<Dtype>*> bottom_vec{&scores_, &labels_}, top_vec{&top_};
    if (!weights.empty()) {
      // The weights are 2 x 2 although the labels are a vector of 4: the forward pass compares
      // counts, not shapes.
      weights_.Reshape(std::vector<int>{2, 2});
      SetData(&weights_, weights);
      bottom_vec.push_back(&weights_);
    }
    layer->SetUp(bottom_vec, top_vec);
    layer->Forward(bottom_vec, top_vec);
    // One flag per bottom, and only the scores ask for a gradient. A true flag for the labels
    // would stop the backward pass.
    std::vector<bool> down(bottom_vec.size(), false);
    down[0] = true;
    layer->Backward(top_vec, down, bottom_vec);
    return top_.cpu_data()[0];
  }

  Blob<Dtype> scores_, labels_, weights_, top_;
};

TYPED_TEST_SUITE(SoftmaxWithWeightedLossLayerTest, AllModesAndTypes,
                 ModeAndTypeNames);

TYPED_TEST(SoftmaxWithWeightedLossLayerTest, WithoutWeightsIsThePlainLoss) {
  typedef typename TypeParam::Dtype Dtype;
  // With ignore_label 2 the labels {2, 0, 1, 2} leave only rows 1 and 2 in the loss, so both
  // layers must skip the same rows.
  for (const char* settings : {"", "loss_param { normalize: false }",
                               "loss_param { ignore_label: 2 }"}) {
    SCOPED_TRACE(settings);
    const std::string text = std::string(" ") + settings;
    SoftmaxWithLossLayer<Dtype> plain(
        LayerFromText("type: 'SoftmaxWithLoss'" + text));
    const Dtype plain_loss = this->Run(&plain, {2, 0, 1, 2});
    // Taken before the second Run, which writes the weighted layer's gradient into the same
    // scores_ blob.
    const auto plain_diff = Diff(this->scores_);
    SoftmaxWithWeightedLossLayer<Dtype> weighted(
        LayerFromText("type: 'SoftmaxWithWeightedLoss'" + text));
    EXPECT_NEAR(plain_loss, this->Run(&weighted, {2, 0, 1, 2}), 1e-6);
    EXPECT_TRUE(ValuesNear(plain_diff, Diff(this->scores_), 1e-6));
  }
}

TYPED_TEST(SoftmaxWithWeightedLossLayerTest, WeightsScaleEachPosition) {
  typedef typename TypeParam::Dtype Dtype;
  // Hand-computed softmax of each row; weight 0 still counts in the divisor,
  // and a negative weight subtracts its term.
  const std::vector<std::vector<double>> scores = {
      {1, 2, 3}, {-1, 0, 1}, {0.5, 0.5, 0.5}, {2, -2, 0}};
  const std::vector<int> labels = {2, 0, 1, 2};
  const std::vector<double> weights = {2, 0, 1, -0.5};
  double loss = 0;
  std::vector<double> diff;
  for (int i = 0; i < 4; ++i) {
    double z = 0;
    for (double s : scores[i]) z += std::exp(s);
    // The rows add about 0.815, 0, 1.099 and -1.071, so the sum is 0.842 and the expected loss,
    // over 4 rows, is 0.211.
    loss -= weights[i] * std::log(std::exp(scores[i][labels[i]]) / z);
    for (int c = 0; c < 3; ++c) {
      // Softmax minus one at the label's class, times the weight. Row 2 has probability 1/3
      // throughout, so its label entry is 1 * (1/3 - 1) / 4 = -1/6.
      diff.push_back(weights[i] *
                     (std::exp(scores[i][c]) / z - (c == labels[i])) / 4);
    }
  }
  SoftmaxWithWeightedLossLayer<Dtype> layer(
      LayerFromText("type: 'SoftmaxWithWeightedLoss'"));
  EXPECT_NEAR(loss / 4, this->Run(&layer, {2, 0, 1, 2}, weights), 1e-5);
  EXPECT_TRUE(ValuesNear(diff, Diff(this->scores_), 1e-5));
}

TYPED_TEST(SoftmaxWithWeightedLossLayerTest, EveryLabelIgnoredGivesZero) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxWithWeightedLossLayer<Dtype> layer(LayerFromText(
      "type: 'SoftmaxWithWeightedLoss' loss_param { ignore_label: 1 }"));
  // No row counts here, so a division by that count would give NaN, which does not equal 0. The
  // nonzero weights must not bring any row back.
  EXPECT_EQ(0, this->Run(&layer, {1, 1, 1, 1}, {1, 2, 3, 4}));
  EXPECT_TRUE(ValuesNear(std::vector<double>(12, 0), Diff(this->scores_), 0));
}

TEST(SoftmaxWithWeightedLossLayerDeathTest, Refusals) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    Blob<float> scores(std::vector<int>{2, 3}), labels(std::vector<int>{2}),
        weights(std::vector<int>{3}), top;
    // With 3 classes, label 3 is the first value past the range.
    SetData(&labels, {0, 3});
    std::vector<Blob<float>*> bottom_vec{&scores, &labels}, top_vec{&top};
    {
      SoftmaxWithWeightedLossLayer<float> layer(LayerFromText(
          "type: 'SoftmaxWithWeightedLoss' loss_param { ignore_label: 3 }"));
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);  // the ignore label is no class
    }
    SoftmaxWithWeightedLossLayer<float> layer(
        LayerFromText("type: 'SoftmaxWithWeightedLoss'"));
    layer.SetUp(bottom_vec, top_vec);
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("SoftmaxWithWeightedLoss Layer got label 3, "
                               "outside the class range [0, 3)."));
    // Both labels are valid now, so the stop can only come from the true flag for the labels. The
    // forward pass above died in a child process, so here the layer has only been set up.
    SetData(&labels, {0, 1});
    EXPECT_DEATH(layer.Backward(top_vec, {true, true}, bottom_vec),
                 test::Literal("SoftmaxWithWeightedLoss Layer cannot "
                               "backpropagate to label inputs."));
    // A weight map of the wrong count passes set-up and stops in forward.
    std::vector<Blob<float>*> with_weights{&scores, &labels, &weights};
    SoftmaxWithWeightedLossLayer<float> weighted(
        LayerFromText("type: 'SoftmaxWithWeightedLoss'"));
    weighted.SetUp(with_weights, top_vec);
    EXPECT_DEATH(weighted.Forward(with_weights, top_vec),
                 test::Literal("outer_num_*inner_num_ == bottom[2]->count()"));
    // The mode outlasts the test, so CPU is put back for whatever runs next.
    Kessra::set_mode(Kessra::CPU);
  }
}

}  // namespace
}  // namespace kessra
