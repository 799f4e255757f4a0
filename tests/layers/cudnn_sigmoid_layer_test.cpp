/*
 * Runs the shared activation suites on the plain and cuDNN sigmoid layers through one struct that
 * names both classes, their parameters and the inputs to skip.
 */
#include "kessra/layers/cudnn_sigmoid_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/layers/sigmoid_layer.hpp"
#include "layers/cudnn_activation_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

struct SigmoidLayers {
  template <typename Dtype>
  using Plain = SigmoidLayer<Dtype>;
  template <typename Dtype>
  using CuDNN = CuDNNSigmoidLayer<Dtype>;
  static LayerParameter Param() { return LayerParameter(); }
  // One default parameter is enough, as no setting is varied for this layer.
  static std::vector<LayerParameter> PlainParams() { return {Param()}; }
  // Smooth everywhere: every input is checked.
  static constexpr double kKinkRange = -1;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sigmoid, CuDNNLayerTest,
                               AllModesAndTypesOf<SigmoidLayers>,
                               ModeAndTypeNames);
INSTANTIATE_TYPED_TEST_SUITE_P(Sigmoid, CuDNNActivationLayerTest,
                               AllModesAndTypesOf<SigmoidLayers>,
                               ModeAndTypeNames);
// The death suite is given the bare struct, not its combinations with modes and types.
INSTANTIATE_TYPED_TEST_SUITE_P(Sigmoid, CuDNNActivationLayerDeathTest,
                               ::testing::Types<SigmoidLayers>);

}  // namespace
}  // namespace kessra
