/*
 * Checks the layer y = log_base(shift + scale x) against values worked out by hand. LogLayers
 * hands one setting with its inputs, outputs and slopes to the neuron-layer suite of the shared
 * header, while LogLayerTest runs other bases, scales and shifts forward and then backward. The
 * death test covers bases that the layer refuses.
 */
#include "kessra/layers/log_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter LogParam(double base, double scale, double shift) {
  LayerParameter param;
  param.mutable_log_param()->set_base(base);
  param.mutable_log_param()->set_scale(scale);
  param.mutable_log_param()->set_shift(shift);
  return param;
}

// The decimal logarithm of 9 + 2x: the shift keeps the shared in-place
// case's inputs, drawn with deviation 2, in the logarithm's domain.
struct LogLayers {
  template <typename Dtype>
  using Layer = LogLayer<Dtype>;
  static constexpr const char* kType = "Log";
  static LayerParameter Param() { return LogParam(10, 2, 9); }
  // The logarithm's arguments are 9 - 8 = 1, 9 - 7 = 2 and 9 + 1 = 10. The slope is scale /
  // (argument x ln 10), so k is divided by those same three numbers.
  static HandCase Hand() {
    const double k = 2 / std::log(10.0);
    return {{-4, -3.5, 0.5}, {0, std::log10(2.0), 1}, {k, k / 2, k / 10}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Log, NeuronLayerTest,
                               AllModesAndTypesOf<LogLayers>, ModeAndTypeNames);

template <typename TypeParam>
class LogLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(LogLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(LogLayerTest, ComputesEachBaseScaleAndShift) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<double> x{0.5, 1, 4};
  // A base of -1 selects the natural logarithm, so its slopes are plain 1 / x. In the last case x
  // = 4 gives log10(1 + 2 x 4) = log10(9) and the slope 2 / (9 ln 10).
  const struct {
    double base, scale, shift;
    std::vector<double> y, factor;
  } cases[] = {
      {-1, 1, 0, {std::log(0.5), 0, std::log(4.0)}, {2, 1, 0.25}},
      {10,
       1,
       0,
       {std::log10(0.5), 0, std::log10(4.0)},
       {2 / std::log(10.0), 1 / std::log(10.0), 0.25 / std::log(10.0)}},
      {10,
       2,
       1,
       {std::log10(2.0), std::log10(3.0), std::log10(9.0)},
       {1 / std::log(10.0), 2 / 3. / std::log(10.0), 2 / 9. / std::log(10.0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "base " << c.base << ", scale "
                                      << c.scale << ", shift " << c.shift);
    Blob<Dtype> bottom(std::vector<int>{3});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, x);
    LogLayer<Dtype> layer(LogParam(c.base, c.scale, c.shift));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(c.y, Data(top), 1e-6));
    // With ones as the top's diff, the chain rule leaves the layer's own slope in the bottom's
    // diff.
    SetDiff(&top, {1, 1, 1});
    layer.Backward(top_vec, {true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.factor, Diff(bottom), 1e-6));
  }
}

void SetUpWithBase(double base) {
  Blob<float> bottom(std::vector<int>{1}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  LogLayer<float> layer(LogParam(base, 1, 0));
  layer.SetUp(bottom_vec, top_vec);
}

// A base of -1 has a special meaning, but -2 has none and fails. Base 1 is positive, yet ln 1 = 0
// leaves no finite factor.
TEST(LogLayerDeathTest, RefusesABaseWithoutAFiniteReciprocalLogarithm) {
  EXPECT_DEATH(SetUpWithBase(-2),
               "Check failed: base > 0 .*base must be strictly positive.");
  EXPECT_DEATH(SetUpWithBase(1),
               "Check failed: !isinf\\(base_scale_\\) Inf result: "
               "1/log\\(base\\) = 1/log\\(1\\) = inf");
}

}  // namespace
}  // namespace kessra
