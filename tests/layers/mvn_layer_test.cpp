#include "kessra/layers/mvn_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class MVNLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(MVNLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Every group of the output has mean 0 and, with variance normalization,
// the standard deviation sigma / (sigma + eps) of the centred input's.
TYPED_TEST(MVNLayerTest, GroupsHaveZeroMeanAndUnitVariance) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    std::string settings;
    int groups;  // of the (2, 3, 4, 5) bottom
    bool unit_variance;
  } cases[] = {
      {"", 6, true},
      {"mvn_param { across_channels: true }", 2, true},
      {"mvn_param { normalize_variance: false }", 6, false},
      {"mvn_param { normalize_variance: false across_channels: true }", 2,
       false},
      {"mvn_param { eps: 0.5 }", 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom(2, 3, 4, 5);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    FillGaussian(&bottom, 3, 2);
    const LayerParameter param = LayerFromText(c.settings);
    MVNLayer<Dtype> layer(param);
    layer.SetUp(bottom_vec, top_vec);
    EXPECT_STREQ("MVN", layer.type());
    layer.Forward(bottom_vec, top_vec);
    ASSERT_EQ(bottom.shape(), top.shape());
    const double eps = param.mvn_param().eps();
    const int dim = bottom.count() / c.groups;
    for (int g = 0; g < c.groups; ++g) {
      const Dtype* x = bottom.cpu_data() + g * dim;
      const Dtype* y = top.cpu_data() + g * dim;
      double x_mean = 0, y_mean = 0;
      for (int i = 0; i < dim; ++i) {
        x_mean += x[i] / dim;
        y_mean += y[i] / dim;
      }
      double x_var = 0, y_var = 0;
      for (int i = 0; i < dim; ++i) {
        x_var += (x[i] - x_mean) * (x[i] - x_mean) / dim;
        y_var += (y[i] - y_mean) * (y[i] - y_mean) / dim;
      }
      EXPECT_NEAR(0, y_mean, 1e-5);
      const double sigma = std::sqrt(x_var);
      const double expected_std =
          c.unit_variance ? sigma / (sigma + eps) : sigma;
      EXPECT_NEAR(expected_std, std::sqrt(y_var), 1e-4);
      // Each element is its centred input, scaled by 1 / (sigma + eps).
      const double divisor = c.unit_variance ? sigma + eps : 1;
      for (int i = 0; i < dim; ++i) {
        EXPECT_NEAR((x[i] - x_mean) / divisor, y[i], 1e-4);
      }
    }
  }
}

// A (N, C) bottom reads as (N, C, 1, 1): every group holds one value.
TYPED_TEST(MVNLayerTest, TwoAxisBottomGivesZeros) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{3, 4});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  MVNLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{3, 4, 1, 1}), top.shape());
  EXPECT_TRUE(ValuesNear(std::vector<double>(12, 0), Data(top), 0));
}

// Without variance normalization the gradient is the top diff minus its
// group mean.
TYPED_TEST(MVNLayerTest, CentringBackwardSubtractsTheRowMeanOfTheDiff) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(1, 2, 1, 2);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {1, 5, -2, 2});
  MVNLayer<Dtype> layer(
      LayerFromText("mvn_param { normalize_variance: false }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{-2, 2, -2, 2}, Data(top), 1e-6));
  SetDiff(&top, {1, 3, 0, 4});
  layer.Backward(top_vec, std::vector<bool>{true}, bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{-1, 1, -2, 2}, Diff(bottom), 1e-6));
}

TEST(MVNLayerDeathTest, RefusesMoreThanFourAxes) {
  Blob<float> bottom(std::vector<int>{1, 2, 2, 2, 2});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  MVNLayer<float> layer((LayerParameter()));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               "Cannot use legacy accessors on Blobs with > 4 axes.");
}

// With variance normalization the backward pass overwrites the bottom diff
// before its last read of the top diff: in place it is refused, not wrong.
TEST(MVNLayerDeathTest, RefusesInPlaceVarianceNormalization) {
  Blob<float> blob(2, 3, 2, 2);
  std::vector<Blob<float>*> vec{&blob};
  MVNLayer<float> layer((LayerParameter()));
  EXPECT_DEATH(layer.SetUp(vec, vec),
               "MVN Layer does not allow in-place computation.");
}

}  // namespace
}  // namespace kessra
