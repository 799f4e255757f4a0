/*
 * Puts the cuDNN tanh layer through the shared cuDNN suites and has no test bodies of its own:
 * TanHLayers names the two layers to compare and their parameters, and the instantiations below
 * pass it on.
 */
#include "kessra/layers/cudnn_tanh_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/layers/tanh_layer.hpp"
#include "layers/cudnn_activation_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

struct TanHLayers {
  template <typename Dtype>
  using Plain = TanHLayer<Dtype>;
  template <typename Dtype>
  using CuDNN = CuDNNTanHLayer<Dtype>;
  static LayerParameter Param() { return LayerParameter(); }
  static std::vector<LayerParameter> PlainParams() { return {Param()}; }
  // Smooth everywhere: every input is checked.
  static constexpr double kKinkRange = -1;
};

INSTANTIATE_TYPED_TEST_SUITE_P(TanH, CuDNNLayerTest,
                               AllModesAndTypesOf<TanHLayers>,
                               ModeAndTypeNames);
INSTANTIATE_TYPED_TEST_SUITE_P(TanH, CuDNNActivationLayerTest,
                               AllModesAndTypesOf<TanHLayers>,
                               ModeAndTypeNames);
// The death suite is typed on the traits alone, not on their product with modes and types.
INSTANTIATE_TYPED_TEST_SUITE_P(TanH, CuDNNActivationLayerDeathTest,
                               ::testing::Types<TanHLayers>);

}  // namespace
}  // namespace kessra
