/*
 * Runs a dropout layer through set-up, forward and backward and compares every value it leaves in
 * its blobs with what the ratio predicts. In training a kept element is multiplied by 1 / (1 -
 * ratio) and a dropped one becomes 0; in the TEST phase data and gradients pass unchanged. The
 * mask comes from the seeded generators, so tests that need a known mask seed right before the
 * forward pass. The remaining tests pin the set-up constants and the settings and shapes that
 * set-up refuses.
 */
#include "kessra/layers/dropout_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "support/in_place_layer.hpp"

namespace kessra {
namespace {

// The phase is part of the layer's parameter, so a test picks training or testing when it builds
// the layer, not at each pass.
LayerParameter DropoutParam(double ratio, Phase phase = TRAIN) {
  LayerParameter param;
  param.set_phase(phase);
  param.mutable_dropout_param()->set_dropout_ratio(ratio);
  return param;
}

// Shows the constants the layer derives at set-up.
template <typename Dtype>
class DropoutProbe : public DropoutLayer<Dtype> {
 public:
  using DropoutLayer<Dtype>::DropoutLayer;
  // The base class depends on the template parameter, so its members are found only through
  // this->.
  unsigned int drop_threshold() const { return this->drop_threshold_; }
  Dtype keep_scale() const { return this->keep_scale_; }
};

// Half of the 32-bit range differs by precision. In float 4294967295 rounds to 4294967296, and
// half of that is 2147483648; in double the half is 2147483647.5, which loses its fraction and
// gives 2147483647.
TEST(DropoutLayerTest, ScalesTheRatioToThe32BitRangeInEachPrecision) {
  Blob<float> float_bottom(std::vector<int>{2}), float_top;
  std::vector<Blob<float>*> float_bottoms{&float_bottom},
      float_tops{&float_top};
  DropoutProbe<float> float_layer(DropoutParam(0.5));
  float_layer.SetUp(float_bottoms, float_tops);
  EXPECT_EQ(2147483648u, float_layer.drop_threshold());
  EXPECT_EQ(2.0f, float_layer.keep_scale());

  Blob<double> double_bottom(std::vector<int>{2}), double_top;
  std::vector<Blob<double>*> double_bottoms{&double_bottom},
      double_tops{&double_top};
  DropoutProbe<double> double_layer(DropoutParam(0.5));
  double_layer.SetUp(double_bottoms, double_tops);
  EXPECT_EQ(2147483647u, double_layer.drop_threshold());
  EXPECT_EQ(2.0, double_layer.keep_scale());

  // A ratio of 0 is allowed: the threshold is 0 and kept values are scaled by 1, so nothing is
  // dropped or changed.
  DropoutProbe<double> zero_layer(DropoutParam(0));
  zero_layer.SetUp(double_bottoms, double_tops);
  EXPECT_EQ(0u, zero_layer.drop_threshold());
  EXPECT_EQ(1.0, zero_layer.keep_scale());
}

template <typename TypeParam>
class DropoutLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // A training forward pass over `count` ones with `ratio`, after seeding
  // the generators with `seed`; the top's values.
  std::vector<Dtype> DropOnes(int count, double ratio, unsigned seed) {
    Blob<Dtype> bottom(std::vector<int>{count});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, std::vector<double>(count, 1));
    DropoutLayer<Dtype> layer(DropoutParam(ratio));
    layer.SetUp(bottom_vec, top_vec);
    // Seeding comes after set-up and directly before the forward pass, so the mask depends on the
    // seed alone and not on anything drawn earlier.
    Kessra::set_random_seed(seed);
    layer.Forward(bottom_vec, top_vec);
    return Data(top);
  }
};
TYPED_TEST_SUITE(DropoutLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(DropoutLayerTest, KeepsAtOneMinusTheRatioAndScalesWhatItKeeps) {
  typedef typename TypeParam::Dtype Dtype;
  const int count = 20000;
  for (double ratio : {0.0, 0.3, 0.5, 0.9}) {
    SCOPED_TRACE(::testing::Message() << "ratio " << ratio);
    const std::vector<Dtype> top = this->DropOnes(count, ratio, kTestSeed);
    // The expected scale is worked out in float and only then widened, so in double it carries
    // float rounding too; the relative tolerance of 1e-6 below covers such differences even at
    // ratio 0.9.
    const Dtype scale = static_cast<Dtype>(1 / (1 - static_cast<float>(ratio)));
    int kept = 0;
    for (Dtype y : top) {
      // The inputs are all 1, so a zero output can only be a dropped element.
      if (y != 0) {
        ++kept;
        EXPECT_NEAR(scale, y, 1e-6 * scale);
      }
    }
    // Four standard deviations of the binomial count.
    const double expected = count * (1 - ratio);
    // For ratio 0.3 the expected count is 14000 and the deviation sqrt(20000 x 0.3 x 0.7) = 64.8,
    // so the count may be off by about 260. At ratio 0 the deviation is 0 and only the added 1 is
    // left as slack.
    EXPECT_NEAR(expected, kept, 4 * std::sqrt(count * ratio * (1 - ratio)) + 1);
  }
}

TYPED_TEST(DropoutLayerTest, ASeedReproducesTheMask) {
  // Each call builds a new layer and new blobs, so equal results can come only from the equal
  // seed.
  EXPECT_EQ(this->DropOnes(1000, 0.5, 7), this->DropOnes(1000, 0.5, 7));
  EXPECT_NE(this->DropOnes(1000, 0.5, 7), this->DropOnes(1000, 0.5, 8));
}

TYPED_TEST(DropoutLayerTest,
           OutsideTrainingIsTheIdentityAndInPlaceTouchesNothing) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<double> x{-1, 2, 3, 0.5, 4, -7};
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, x);
  DropoutLayer<Dtype> layer(DropoutParam(0.5, TEST));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(x, Data(top), 0));
  // Six different gradients, compared with tolerance 0, would reveal a scaled, dropped or
  // misplaced element.
  SetDiff(&top, {1, 2, 3, 4, 5, 6});
  layer.Backward(top_vec, {true}, bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 2, 3, 4, 5, 6}, Diff(bottom), 0));

  Blob<Dtype> blob(std::vector<int>{2, 3});
  // One blob serves as bottom and top, so data and diff are both set before the passes and must
  // both survive them.
  std::vector<Blob<Dtype>*> vec{&blob};
  SetData(&blob, x);
  SetDiff(&blob, {6, 5, 4, 3, 2, 1});
  DropoutLayer<Dtype> in_place(DropoutParam(0.5, TEST));
  in_place.SetUp(vec, vec);
  in_place.Forward(vec, vec);
  in_place.Backward(vec, {true}, vec);
  EXPECT_TRUE(ValuesNear(x, Data(blob), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{6, 5, 4, 3, 2, 1}, Diff(blob), 0));
}

TYPED_TEST(DropoutLayerTest, LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TypeParam::Dtype Dtype;
  for (Phase phase : {TRAIN, TEST}) {
    Blob<Dtype> bottom(std::vector<int>{4});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    FillGaussian(&bottom, 0, 1);
    // The 7s mark an untouched diff. A gradient of 1 passed down would arrive as 0 or 2 in
    // training and as 1 in testing, never as 7.
    SetDiff(&bottom, {7, 7, 7, 7});
    DropoutLayer<Dtype> layer(DropoutParam(0.5, phase));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    SetDiff(&top, {1, 1, 1, 1});
    layer.Backward(top_vec, {false}, bottom_vec);
    EXPECT_TRUE(ValuesNear(std::vector<double>(4, 7), Diff(bottom), 0));
  }
}

// The gradient of a real mask, out of place and in place: the checker seeds
// the generators before every forward pass, so each pass draws that mask.
TYPED_TEST(DropoutLayerTest, GradientMatchesFiniteDifferences) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "out of place");
    Blob<Dtype> bottom(std::vector<int>{2, 3, 4, 5});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    FillGaussian(&bottom, 0, 1);
    shared_ptr<Layer<Dtype>> layer(new DropoutLayer<Dtype>(DropoutParam(0.5)));
    // The in-place variant wraps the same kind of layer, so the checker is called alike for both.
    if (in_place) layer.reset(new InPlaceLayer<Dtype>(layer));
    layer->SetUp(bottom_vec, top_vec);
    GradientChecker<Dtype> checker(1e-2, 1e-3);
    checker.CheckGradientEltwise(layer.get(), bottom_vec, top_vec);
  }
}

// A forward pass in one mode and the backward pass in the other, as a
// session that switches modes between the passes runs them: the gradient
// passes, scaled, exactly where the forward pass let the value through.
TYPED_TEST(DropoutLayerTest, BackwardInTheOtherModeRoutesAsTheForwardPass) {
  typedef typename TypeParam::Dtype Dtype;
  const Kessra::Brew forward_mode = this->mode();
  const Kessra::Brew backward_mode =
      forward_mode == Kessra::CPU ? Kessra::GPU : Kessra::CPU;
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "out of place");
    Blob<Dtype> bottom(std::vector<int>{4, 50});
    Blob<Dtype> separate_top;
    // In place, the top is the bottom itself: the forward pass overwrites the inputs and the
    // backward pass the gradients it reads. That is why the values are copied out between the
    // steps.
    Blob<Dtype>* top = in_place ? &bottom : &separate_top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{top};
    // Inputs away from 0, so that a kept element never outputs 0.
    FillUniform(&bottom, 1, 2);
    const std::vector<Dtype> x = Data(bottom);
    DropoutLayer<Dtype> layer(DropoutParam(0.4));
    layer.SetUp(bottom_vec, top_vec);
    Kessra::set_mode(forward_mode);
    layer.Forward(bottom_vec, top_vec);
    const std::vector<Dtype> y = Data(*top);
    SetDiff(top, std::vector<double>(x.size(), 3));
    Kessra::set_mode(backward_mode);
    layer.Backward(top_vec, {true}, bottom_vec);
    // Goes back to the fixture's mode before the next round of the loop builds and sets up its
    // layer.
    Kessra::set_mode(forward_mode);
    const std::vector<Dtype> dx = Diff(bottom);
    int kept = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Inputs lie between 1 and 2, so a kept output is at least 1 / 0.6, about 1.67, and 0 marks
      // a dropped element without doubt.
      if (y[i] == 0) {
        EXPECT_EQ(Dtype(0), dx[i]) << "element " << i;
      } else {
        ++kept;
        // With ratio 0.4 a kept gradient of 3 arrives as 3 / 0.6 = 5.
        EXPECT_NEAR(3 / 0.6, dx[i], 1e-5) << "element " << i;
        EXPECT_NEAR(x[i] / 0.6, y[i], 1e-5) << "element " << i;
      }
    }
    // Some of the 200 elements must be kept and some dropped, or one of the two branches above
    // would have checked nothing.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<int>(x.size()));
  }
}

// Puts the whole set-up in one call, which the death tests can take as their statement.
void SetUpWithRatio(double ratio) {
  Blob<float> bottom(std::vector<int>{2}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  DropoutLayer<float> layer(DropoutParam(ratio));
  layer.SetUp(bottom_vec, top_vec);
}

// The interval is half open: 0 passes, while 1 is refused because the scale 1 / (1 - ratio) would
// divide by zero. NaN fails every ordered comparison, so its case expects only the shared message
// and not a particular check.
TEST(DropoutLayerDeathTest, RefusesARatioOutsideZeroToOne) {
  EXPECT_DEATH(
      SetUpWithRatio(1),
      "Check failed: ratio < 1 .*Dropout ratio must lie in \\[0, 1\\).");
  EXPECT_DEATH(SetUpWithRatio(1.5), "Dropout ratio must lie in \\[0, 1\\).");
  EXPECT_DEATH(
      SetUpWithRatio(-0.1),
      "Check failed: ratio >= 0 .*Dropout ratio must lie in \\[0, 1\\).");
  EXPECT_DEATH(SetUpWithRatio(std::nan("")),
               "Dropout ratio must lie in \\[0, 1\\).");
}

TEST(DropoutLayerDeathTest, TakesTheLegacyShapeOfItsBottom) {
  // Five axes are one more than the legacy num, channels, height and width can describe, so set-up
  // dies although the blob holds only two values.
  Blob<float> bottom(std::vector<int>{1, 1, 1, 1, 2}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  DropoutLayer<float> layer(DropoutParam(0.5));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               "Cannot use legacy accessors on Blobs with > 4 axes.");
}

}  // namespace
}  // namespace kessra
