/*
 * Checks a layer computing base ^ (shift + scale * x), where a base of -1 selects e, together with
 * its gradient, which is the output times scale times ln(base). One parameter set goes through the
 * shared neuron layer suite by way of a traits struct, a table of bases and shifts is compared
 * with closed forms, and death tests cover bases that set-up must refuse.
 */
#include "kessra/layers/exp_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter ExpParam(double base, double scale, double shift) {
  LayerParameter param;
  param.mutable_exp_param()->set_base(base);
  param.mutable_exp_param()->set_scale(scale);
  param.mutable_exp_param()->set_shift(shift);
  return param;
}

// Traits that the shared suite is instantiated with: the layer template, its type name, its
// parameters and a hand-worked case. Param and Hand must describe the same function, so changing
// one means changing the other.
struct ExpLayers {
  template <typename Dtype>
  using Layer = ExpLayer<Dtype>;
  static constexpr const char* kType = "Exp";
  static LayerParameter Param() { return ExpParam(2, 0.5, 1); }
  // 2 ^ (1 + x / 2), whose derivative is ln 2 / 2 times itself.
  static HandCase Hand() {
    // k is scale * ln(base) = 0.5 * ln 2. At x = -2 the exponent is 1 - 1 = 0, giving output 1 and
    // derivative k; at x = 2 it is 2, giving 4 and 4k.
    const double k = std::log(2.0) / 2;
    return {{-2, 0, 2}, {1, 2, 4}, {k, 2 * k, 4 * k}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Exp, NeuronLayerTest,
                               AllModesAndTypesOf<ExpLayers>, ModeAndTypeNames);

template <typename TypeParam>
class ExpLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ExpLayerTest, AllModesAndTypes, ModeAndTypeNames);

// With base 2 and shift 3, x = -1 gives 2 ^ 2 = 4 and a factor of 4 ln 2. Base 1 has a logarithm
// of zero, so the output stays 1 and the gradient vanishes. Scale is 1 throughout; ExpLayers
// covers 0.5.
TYPED_TEST(ExpLayerTest, ComputesEachBaseScaleAndShift) {
  typedef typename TypeParam::Dtype Dtype;
  const double e = std::exp(1.0);
  const std::vector<double> x{-1, 0, 1.5};
  const struct {
    double base, scale, shift;
    std::vector<double> y, factor;
  } cases[] = {
      {-1, 1, 0, {1 / e, 1, std::exp(1.5)}, {1 / e, 1, std::exp(1.5)}},
      {2,
       1,
       0,
       {0.5, 1, std::pow(2, 1.5)},
       {0.5 * std::log(2.0), std::log(2.0), std::pow(2, 1.5) * std::log(2.0)}},
      {2,
       1,
       3,
       {4, 8, 8 * std::pow(2, 1.5)},
       {4 * std::log(2.0), 8 * std::log(2.0),
        8 * std::pow(2, 1.5) * std::log(2.0)}},
      {-1, 1, 1, {1, e, e * std::exp(1.5)}, {1, e, e * std::exp(1.5)}},
      {1, 1, 0, {1, 1, 1}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "base " << c.base << ", shift " << c.shift);
    Blob<Dtype> bottom(std::vector<int>{3});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, x);
    ExpLayer<Dtype> layer(ExpParam(c.base, c.scale, c.shift));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(c.y, Data(top), 1e-6));
    // A top diff of ones makes the bottom diff equal the local derivative, which is what factor
    // lists.
    SetDiff(&top, {1, 1, 1});
    layer.Backward(top_vec, {true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.factor, Diff(bottom), 1e-6));
  }
}

void SetUpWithBase(double base) {
  Blob<float> bottom(std::vector<int>{1}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  ExpLayer<float> layer(ExpParam(base, 1, 0));
  layer.SetUp(bottom_vec, top_vec);
}

// Zero, -2 and NaN each fail base > 0, NaN because comparisons with it are false. Infinity passes
// that test and is stopped by the later check on its logarithm.
TEST(ExpLayerDeathTest, RefusesABaseWithoutAFiniteLogarithm) {
  EXPECT_DEATH(SetUpWithBase(0),
               "Check failed: base > 0 .*base must be strictly positive.");
  EXPECT_DEATH(SetUpWithBase(-2),
               "Check failed: base > 0 .*base must be strictly positive.");
  EXPECT_DEATH(SetUpWithBase(std::numeric_limits<double>::quiet_NaN()),
               "base must be strictly positive.");
  EXPECT_DEATH(SetUpWithBase(std::numeric_limits<double>::infinity()),
               "Check failed: !isinf\\(log_base\\) Inf result: log\\(base\\) "
               "= log\\(inf\\) = inf");
}

}  // namespace
}  // namespace kessra
