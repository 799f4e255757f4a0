#include "kessra/layers/tanh_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class TanHLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(TanHLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(TanHLayerTest, ComputesValuesAndGradients) {
  typedef typename TypeParam::Dtype Dtype;
  // Inputs, their outputs, and the factor the backward pass applies to the
  // top diff; large inputs saturate and pass back exactly 0.
  const std::vector<double> x = {0, 0.5, -0.5, 1000, -1000};
  const std::vector<double> y = {0, 0.4621172, -0.4621172, 1, -1};
  const std::vector<double> factor = {1, 0.7864477, 0.7864477, 0, 0};
  Blob<Dtype> bottom(std::vector<int>{static_cast<int>(x.size())});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, x);
  TanHLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_STREQ("TanH", layer.type());
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(y, Data(top), 1e-6));
  SetDiff(&top, std::vector<double>(x.size(), 2));
  layer.Backward(top_vec, {true}, bottom_vec);
  std::vector<double> expected_diff;
  for (double f : factor) expected_diff.push_back(2 * f);
  EXPECT_TRUE(ValuesNear(expected_diff, Diff(bottom), 1e-6));
}

struct TanHLayers {
  template <typename Dtype>
  using Layer = TanHLayer<Dtype>;
  static LayerParameter Param() { return LayerParameter(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(TanH, NeuronLayerTest,
                               AllModesAndTypesOf<TanHLayers>, ModeAndTypeNames);

}  // namespace
}  // namespace kessra
