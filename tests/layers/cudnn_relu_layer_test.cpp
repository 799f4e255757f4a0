/*
 * Runs the shared activation suites on the plain and cuDNN rectifiers, and then checks a leaky
 * slope against values worked out by hand. The struct of layers is the link: it tells the suites
 * which two classes to compare, with which parameters, and which inputs to keep away from.
 */
#include "kessra/layers/cudnn_relu_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "layers/cudnn_activation_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// A slope of 0 gives the ordinary rectifier; any other value makes it leaky.
LayerParameter ReLUParam(double negative_slope) {
  LayerParameter param;
  param.mutable_relu_param()->set_negative_slope(negative_slope);
  return param;
}

struct ReLULayers {
  template <typename Dtype>
  using Plain = ReLULayer<Dtype>;
  template <typename Dtype>
  using CuDNN = CuDNNReLULayer<Dtype>;
  static LayerParameter Param() { return ReLUParam(0); }
  // A leaky slope takes the plain kernels, and must still agree.
  static std::vector<LayerParameter> PlainParams() {
    return {ReLUParam(0), ReLUParam(0.1)};
  }
  // The rectifier has no derivative at 0.
  static constexpr double kKinkRange = 1e-2;
};

INSTANTIATE_TYPED_TEST_SUITE_P(ReLU, CuDNNLayerTest,
                               AllModesAndTypesOf<ReLULayers>,
                               ModeAndTypeNames);
INSTANTIATE_TYPED_TEST_SUITE_P(ReLU, CuDNNActivationLayerTest,
                               AllModesAndTypesOf<ReLULayers>,
                               ModeAndTypeNames);
// Takes the struct alone, without the modes and types that the other two suites are crossed with.
INSTANTIATE_TYPED_TEST_SUITE_P(ReLU, CuDNNActivationLayerDeathTest,
                               ::testing::Types<ReLULayers>);

template <typename TypeParam>
class CuDNNReLULayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(CuDNNReLULayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(CuDNNReLULayerTest, ALeakySlopeRunsThePlainKernels) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{4});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  // Negative inputs are scaled by 0.1, so -2 gives -0.2 and -1 gives -0.1, while 2 passes
  // unchanged.
  SetData(&bottom, {-2, 0, 2, -1});
  CuDNNReLULayer<Dtype> layer(ReLUParam(0.1));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{-0.2, 0, 2, -0.1}, Data(top), 1e-6));
  // With ones from above, the bottom diff is the slope itself. The input 0 gets 0.1, so it counts
  // with the negative side.
  SetDiff(&top, {1, 1, 1, 1});
  layer.Backward(top_vec, {true}, bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0.1, 0.1, 1, 0.1}, Diff(bottom), 1e-6));
}

}  // namespace
}  // namespace kessra
