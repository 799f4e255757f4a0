#include "kessra/layers/power_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter PowerParam(double power, double scale, double shift) {
  LayerParameter param;
  param.mutable_power_param()->set_power(power);
  param.mutable_power_param()->set_scale(scale);
  param.mutable_power_param()->set_shift(shift);
  return param;
}

// One suite per way the backward pass forms the derivative from the input:
// squares, a shift of 0 (y / x) and any other power (y / (shift + scale x)).
struct SquareLayers {
  template <typename Dtype>
  using Layer = PowerLayer<Dtype>;
  static constexpr const char* kType = "Power";
  static LayerParameter Param() { return PowerParam(2, 3, 1); }
  static HandCase Hand() {
    return {{-1, 0, 0.5, 2}, {4, 1, 6.25, 49}, {-12, 6, 15, 42}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(PowerSquare, NeuronLayerTest,
                               AllModesAndTypesOf<SquareLayers>,
                               ModeAndTypeNames);

struct CubeLayers {
  template <typename Dtype>
  using Layer = PowerLayer<Dtype>;
  static constexpr const char* kType = "Power";
  static LayerParameter Param() { return PowerParam(3, 1, 0); }
  static HandCase Hand() { return {{-2, 1, 3}, {-8, 1, 27}, {12, 3, 27}}; }
};
INSTANTIATE_TYPED_TEST_SUITE_P(PowerCube, NeuronLayerTest,
                               AllModesAndTypesOf<CubeLayers>,
                               ModeAndTypeNames);

struct RootLayers {
  template <typename Dtype>
  using Layer = PowerLayer<Dtype>;
  static constexpr const char* kType = "Power";
  // The shift keeps the shared in-place case's inputs in the domain.
  static LayerParameter Param() { return PowerParam(0.5, 0.5, 8); }
  static HandCase Hand() {
    return {{-14, -8, 2}, {1, 2, 3}, {0.25, 0.125, 0.25 / 3}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(PowerRoot, NeuronLayerTest,
                               AllModesAndTypesOf<RootLayers>,
                               ModeAndTypeNames);

template <typename TypeParam>
class PowerLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(PowerLayerTest, AllModesAndTypes, ModeAndTypeNames);

// The settings whose derivative does not read the input: constant outputs
// and the affine map.
TYPED_TEST(PowerLayerTest, ComputesConstantAndAffineSettings) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<double> x{-1, 0, 2};
  const struct {
    double power, scale, shift;
    std::vector<double> y, factor;
  } cases[] = {
      {1, 1, 0, {-1, 0, 2}, {1, 1, 1}},  // the defaults copy
      {0, 3, -1, {1, 1, 1}, {0, 0, 0}},  // power 0, also where 3x - 1 = 0
      {2, 0, 3, {9, 9, 9}, {0, 0, 0}},   // scale 0: shift ^ power
      {1, 2, 1, {-1, 1, 5}, {2, 2, 2}},  // power 1: affine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "power " << c.power << ", scale "
                                      << c.scale << ", shift " << c.shift);
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "out of place");
      Blob<Dtype> bottom(std::vector<int>{3});
      Blob<Dtype> separate_top;
      Blob<Dtype>* top = in_place ? &bottom : &separate_top;
      std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{top};
      SetData(&bottom, x);
      PowerLayer<Dtype> layer(PowerParam(c.power, c.scale, c.shift));
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);
      EXPECT_TRUE(ValuesNear(c.y, Data(*top), 1e-6));
      SetDiff(top, {3, 3, 3});
      layer.Backward(top_vec, {true}, bottom_vec);
      std::vector<double> expected;
      for (double f : c.factor) expected.push_back(3 * f);
      EXPECT_TRUE(ValuesNear(expected, Diff(bottom), 1e-6));
    }
  }
}

// A constant output has a zero gradient whatever reaches it from the top:
// an infinite or NaN top diff must not turn it into NaN in either mode.
TYPED_TEST(PowerLayerTest, ConstantSettingsGiveZeroGradientForAnyTopDiff) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    double power, scale, shift;
  } cases[] = {{0, 3, -1}, {2, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "power " << c.power << ", scale "
                                      << c.scale << ", shift " << c.shift);
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "out of place");
      Blob<Dtype> bottom(std::vector<int>{3});
      Blob<Dtype> separate_top;
      Blob<Dtype>* top = in_place ? &bottom : &separate_top;
      std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{top};
      SetData(&bottom, {-1, 0, 2});
      PowerLayer<Dtype> layer(PowerParam(c.power, c.scale, c.shift));
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);
      SetDiff(top, {INFINITY, NAN, -3});
      layer.Backward(top_vec, {true}, bottom_vec);
      EXPECT_EQ(std::vector<Dtype>({0, 0, 0}), Diff(bottom));
    }
  }
}

}  // namespace
}  // namespace kessra
