/*
 * Exercises what a layer inherits from LossLayer, through a small derived layer whose dot product
 * can be checked by hand. Set-up shapes the scalar top, supplies the weight and compares the
 * bottoms' num; Forward then returns the weighted loss while the top keeps the raw one. The other
 * tests cover mismatched bottoms and the blob counts the layer states. No test runs the backward
 * pass.
 */
#include "kessra/layers/loss_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// The sum of the products of predictions and targets.
template <typename Dtype>
class DotLossLayer : public LossLayer<Dtype> {
 public:
  explicit DotLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  const char* type() const override { return "DotLoss"; }

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    Dtype sum = 0;
    for (int i = 0; i < bottom[0]->count(); ++i) {
      sum += bottom[0]->cpu_data()[i] * bottom[1]->cpu_data()[i];
    }
    // Writes one element without shaping the top, so the inherited set-up must already have made
    // it a scalar.
    top[0]->mutable_cpu_data()[0] = sum;
  }
  void Backward_cpu(const vector<Blob<Dtype>*>&, const vector<bool>&,
                    const vector<Blob<Dtype>*>&) override {}
};

template <typename TypeParam>
class LossLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(LossLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(LossLayerTest, GivesOneScalarTopAWeightOfOneByDefault) {
  typedef typename TypeParam::Dtype Dtype;
  // The flag separates an absent weight from a written one: an explicit 0 must stay 0 and not turn
  // into the default 1.
  const struct {
    bool given;
    float weight;
  } cases[] = {{false, 1}, {true, 0.5f}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "weight " << c.weight);
    LayerParameter param;
    if (c.given) param.add_loss_weight(c.weight);
    Blob<Dtype> prediction(std::vector<int>{2, 2}),
        target(std::vector<int>{2, 2});
    Blob<Dtype> loss;
    SetData(&prediction, {1, 2, 3, 4});
    SetData(&target, {1, 0, 0, 2});
    std::vector<Blob<Dtype>*> bottom{&prediction, &target}, top{&loss};
    DotLossLayer<Dtype> layer(param);
    layer.SetUp(bottom, top);
    EXPECT_EQ(0, loss.num_axes());
    EXPECT_EQ(1, loss.count());
    EXPECT_EQ(Dtype(c.weight), layer.loss(0));
    // The loss is 1 x 1 + 2 x 0 + 3 x 0 + 4 x 2 = 9, so a weight of 0.5 makes Forward return 4.5
    // while the stored value stays 9.
    EXPECT_NEAR(9 * c.weight, layer.Forward(bottom, top), 1e-6);
    EXPECT_EQ(Dtype(9), loss.cpu_data()[0]);
    // The weight in use is written out even when the parameter had none, so the default appears as
    // an explicit 1.
    LayerParameter written;
    layer.ToProto(&written);
    ASSERT_EQ(1, written.loss_weight_size());
    EXPECT_EQ(c.weight, written.loss_weight(0));
  }
}

// Just the first axis has to match: 10 x 5 predictions go with 10 labels. Since num() is a legacy
// accessor, a blob of five axes fails although both first axes are 2.
TEST(LossLayerTest, BottomsMustAgreeInNum) {
  const struct {
    std::vector<int> prediction, label;
    const char* failure;  // a regular expression; null when accepted
  } cases[] = {
      {{10, 5}, {10}, nullptr},
      {{1, 5}, {}, nullptr},  // a blob without axes counts as num 1
      {{10, 5},
       {8},
       "Check failed: bottom\\[0\\]->num\\(\\) == bottom\\[1\\]->num\\(\\) "
       "\\(10 vs. 8\\) The data and label should have the same number."},
      {{2, 1, 1, 1, 1},
       {2},
       "Cannot use legacy accessors on Blobs with > 4 axes."},
  };
  for (const auto& c : cases) {
    Blob<float> prediction(c.prediction), label(c.label), loss;
    std::vector<Blob<float>*> bottom{&prediction, &label}, top{&loss};
    DotLossLayer<float> layer(LayerParameter{});
    if (c.failure == nullptr) {
      layer.SetUp(bottom, top);
      EXPECT_EQ(1, loss.count());
    } else {
      EXPECT_DEATH(layer.SetUp(bottom, top), c.failure);
    }
  }
}

TEST(LossLayerTest, StatesTheShapeOfALoss) {
  DotLossLayer<float> layer(LayerParameter{});
  EXPECT_EQ(2, layer.ExactNumBottomBlobs());
  EXPECT_EQ(1, layer.ExactNumTopBlobs());
  EXPECT_TRUE(layer.AutoTopBlobs());
  // Of these indices, 1, the target's, is the one that refuses a forced gradient.
  EXPECT_TRUE(layer.AllowForceBackward(0));
  EXPECT_FALSE(layer.AllowForceBackward(1));
  EXPECT_TRUE(layer.AllowForceBackward(2));
  Blob<float> only(std::vector<int>{3}), loss;
  std::vector<Blob<float>*> bottom{&only}, top{&loss};
  EXPECT_DEATH(layer.SetUp(bottom, top),
               "DotLoss Layer takes 2 bottom blob\\(s\\) as input.");
}

}  // namespace
}  // namespace kessra
