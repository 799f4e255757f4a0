/*
 * Compares the local response normalization layer with DirectLRN, a plain loop over each output's
 * window that serves as the reference. ExpectTheFormula fills a random bottom, runs set-up and the
 * forward pass, and gives the same settings and data to the reference, so a case is just a
 * settings text and a shape. Both regions, across channels and within a channel, go through it.
 * The remaining tests use hand-worked values, a backward pass that was not requested, and the
 * settings, shapes and blob sharing that set-up refuses.
 */
#include "kessra/layers/lrn_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// The normalization computed straight from its formula, in double
// precision: across channels the window runs over channels at one position,
// within a channel over a size x size square whose divisor stays size^2 at
// the border.
std::vector<double> DirectLRN(const std::vector<double>& x,
                              const std::vector<int>& shape,
                              const LRNParameter& p) {
  const int num = shape[0], channels = shape[1], height = shape[2],
            width = shape[3];
  // The window reaches this far to each side of its centre: 2 for size 5, 0 for size 1. An odd
  // size makes it symmetric.
  const int size = p.local_size(), half = (size - 1) / 2;
  std::vector<double> y(x.size());
  // Flat index with the width running fastest: in shape {2, 4, 2, 3} the position (1, 2, 1, 0) is
  // ((1 x 4 + 2) x 2 + 1) x 3 + 0 = 39.
  auto at = [&](int n, int c, int h, int w) {
    return ((n * channels + c) * height + h) * width + w;
  };
  for (int n = 0; n < num; ++n) {
    for (int c = 0; c < channels; ++c) {
      for (int h = 0; h < height; ++h) {
        for (int w = 0; w < width; ++w) {
          double sum = 0, denominator;
          if (p.norm_region() == LRNParameter_NormRegion_ACROSS_CHANNELS) {
            // Clipping to the existing channels bounds the work even for a huge size. At c = 0 a
            // size of 5 sums channels 0 to 2 at most, while alpha is still divided by 5.
            for (int d = std::max(0, c - half);
                 d <= std::min(channels - 1, c + half); ++d) {
              sum += x[at(n, d, h, w)] * x[at(n, d, h, w)];
            }
            denominator = p.k() + p.alpha() / size * sum;
          } else {
            for (int i = std::max(0, h - half);
                 i <= std::min(height - 1, h + half); ++i) {
              for (int j = std::max(0, w - half);
                   j <= std::min(width - 1, w + half); ++j) {
                sum += x[at(n, c, i, j)] * x[at(n, c, i, j)];
              }
            }
            // The constant is 1 here, not k. A window of size 3 at a corner sums at most 4 cells,
            // yet alpha is divided by 9. The product is formed in int, so the size may not exceed
            // 46340.
            denominator = 1 + p.alpha() / (size * size) * sum;
          }
          y[at(n, c, h, w)] =
              x[at(n, c, h, w)] * std::pow(denominator, -double(p.beta()));
        }
      }
    }
  }
  return y;
}

template <typename Dtype>
void ExpectTheFormula(const std::string& settings,
                      const std::vector<int>& shape) {
  SCOPED_TRACE(settings);
  Blob<Dtype> bottom(shape);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1.5);
  const LayerParameter param = LayerFromText(settings);
  LRNLayer<Dtype> layer(param);
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_STREQ("LRN", layer.type());
  layer.Forward(bottom_vec, top_vec);
  // A wrong shape ends this helper before the values are compared, but the calling loop still goes
  // on to its next case.
  ASSERT_EQ(shape, top.shape());
  // The reference reads the bottom after Forward, so it relies on the layer leaving its input
  // unchanged.
  EXPECT_TRUE(
      ValuesNear(DirectLRN(AsDoubles(Data(bottom)), shape, param.lrn_param()),
                 Data(top), 1e-5));
}

template <typename TypeParam>
class LRNLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(LRNLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(LRNLayerTest, AcrossChannelsFollowsTheFormula) {
  typedef typename TypeParam::Dtype Dtype;
  // Size 1001 reaches 500 channels to each side, so with 4 channels each window sums them all, and
  // alpha / size = 1 keeps that sum from vanishing beside k. The largest int is a legal size here
  // because this region does not square it.
  const struct {
    std::string settings;
    std::vector<int> shape;
  } cases[] = {
      {"", {2, 7, 3, 3}},
      {"lrn_param { local_size: 3 alpha: 2 beta: 0.5 k: 3 }", {2, 4, 2, 3}},
      // The window is one channel: y = x (k + alpha x^2)^-beta.
      {"lrn_param { local_size: 1 alpha: 0.5 }", {1, 3, 2, 2}},
      // Fewer channels than the window: the padding clips it.
      {"lrn_param { local_size: 5 }", {2, 1, 2, 3}},
      {"lrn_param { local_size: 7 beta: 1.5 }", {1, 3, 1, 2}},
      // Windows far wider than the channels cost what the channels cost.
      {"lrn_param { local_size: 1001 alpha: 1001 beta: 0.5 }", {1, 4, 2, 1}},
      {"lrn_param { local_size: 2147483647 alpha: 2147483647 }", {2, 3, 2, 2}},
  };
  for (const auto& c : cases) ExpectTheFormula<Dtype>(c.settings, c.shape);
}

// One channel and size 5: the scale is k + alpha / 5 x^2.
TYPED_TEST(LRNLayerTest, AcrossChannelsOfOneChannel) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(1, 1, 1, 2);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  // For 1 the scale is 1 + 5 / 5 x 1 = 2, giving 0.5; for -2 it is 1 + 5 / 5 x 4 = 5, giving -0.4
  // with the sign kept.
  SetData(&bottom, {1, -2});
  LRNLayer<Dtype> layer(LayerFromText("lrn_param { alpha: 5 beta: 1 k: 1 }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.5, -0.4}, Data(top), 1e-6));
}

// These run the chain of inner layers, average pooling among them.
template <typename TypeParam>
class LRNWithinChannelTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(LRNWithinChannelTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(LRNWithinChannelTest, FollowsTheFormula) {
  typedef typename TypeParam::Dtype Dtype;
  // On a 3 x 3 plane with size 3 the centre sees 9 cells, the middle of an edge 6 and a corner 4,
  // so the case shows the clipping at the border. Size 1 reduces to x (1 + 3 x^2)^-beta.
  const struct {
    std::string settings;
    std::vector<int> shape;
  } cases[] = {
      {"lrn_param { norm_region: WITHIN_CHANNEL }", {2, 2, 6, 5}},
      {"lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 alpha: 2 "
       "beta: 0.5 }",
       {1, 3, 4, 4}},
      // k plays no part within a channel.
      {"lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 k: 4 }",
       {1, 2, 3, 3}},
      {"lrn_param { norm_region: WITHIN_CHANNEL local_size: 1 alpha: 3 }",
       {1, 2, 2, 2}},
  };
  for (const auto& c : cases) ExpectTheFormula<Dtype>(c.settings, c.shape);
}

// Without a request for the bottom's gradient the chain leaves its diff
// alone.
TYPED_TEST(LRNWithinChannelTest, BackwardSkipsWhenNotAsked) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(1, 1, 3, 3);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  LRNLayer<Dtype> layer(
      LayerFromText("lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // The ones give a backward pass something to propagate, and the sevens mark the bottom's diff.
  // With a tolerance of 0, a change to any of them fails the test.
  SetDiff(&top, std::vector<double>(9, 1));
  SetDiff(&bottom, std::vector<double>(9, 7));
  layer.Backward(top_vec, std::vector<bool>{false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(9, 7), Diff(bottom), 0));
}

TEST(LRNLayerDeathTest, RefusesBadSettingsAndShapes) {
  // The messages are regular expressions, hence the escaped parentheses. 4294967295 is odd, so the
  // int limit has to stop it, not the parity check. 46341 is the smallest size whose square is too
  // large: 46340 squared is 2147395600, which still fits.
  const struct {
    std::string settings;
    std::vector<int> shape;
    std::string message;
  } cases[] = {
      {"lrn_param { local_size: 2 }",
       {1, 2, 2, 2},
       "Check failed: size_ % 2 == 1 \\(0 vs. 1\\) LRN only supports odd "
       "values for local_size"},
      {"lrn_param { local_size: 0 }",
       {1, 2, 2, 2},
       "LRN only supports odd values for local_size"},
      {"lrn_param { local_size: 4294967295 }",
       {1, 2, 2, 2},
       "lrn_param.local_size must not exceed 2147483647"},
      // Within a channel the window's cell count is local_size squared.
      {"lrn_param { norm_region: WITHIN_CHANNEL local_size: 46341 }",
       {1, 2, 2, 2},
       "lrn_param.local_size squared, the window's cell count, does not fit "
       "in an int \\(2147488281\\)"},
      {"lrn_param { norm_region: WITHIN_CHANNEL local_size: 2147483647 }",
       {1, 2, 2, 2},
       "lrn_param.local_size squared, the window's cell count, does not fit "
       "in an int"},
      {"",
       {2, 3, 4},
       "Check failed: 4 == bottom\\[0\\]->num_axes\\(\\) \\(4 vs. 3\\) Input "
       "must have 4 axes, corresponding to \\(num, channels, height, "
       "width\\)"},
      {"",
       {1, 2, 3, 4, 5},
       "Input must have 4 axes, corresponding to \\(num, channels, height, "
       "width\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<float> bottom(c.shape);
    Blob<float> top;
    std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
    // The constructor runs outside the death assertion, so the refusal has to come from SetUp.
    LRNLayer<float> layer(LayerFromText(c.settings));
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), c.message);
  }
}

// Both regions read the input after the output is written, so in place
// they would give wrong values: the layer refuses it.
TEST(LRNLayerDeathTest, RefusesInPlaceUse) {
  Blob<float> blob(1, 3, 2, 2);
  // Passing this one vector as both bottoms and tops makes input and output the same blob.
  std::vector<Blob<float>*> vec{&blob};
  // The extra parentheses keep this line from being parsed as a function declaration.
  LRNLayer<float> layer((LayerParameter()));
  EXPECT_DEATH(layer.SetUp(vec, vec),
               "LRN Layer does not allow in-place computation.");
}

}  // namespace
}  // namespace kessra
