/*
 * Supplies the layer type, settings and hand-worked values with which the shared neuron layer
 * tests are instantiated for TanH.
 */
#include "kessra/layers/tanh_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"

namespace kessra {
namespace {

struct TanHLayers {
  template <typename Dtype>
  using Layer = TanHLayer<Dtype>;
  static constexpr const char* kType = "TanH";
  static LayerParameter Param() { return LayerParameter(); }
  // Large inputs saturate and pass back exactly 0.
  static HandCase Hand() {
    // Inputs, outputs and slopes, in that order. The slope is 1 - y * y: for 0.5 it is 1 -
    // 0.4621172 * 0.4621172 = 0.7864477.
    return {{0, 0.5, -0.5, 1000, -1000},
            {0, 0.4621172, -0.4621172, 1, -1},
            {1, 0.7864477, 0.7864477, 0, 0}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(TanH, NeuronLayerTest,
                               AllModesAndTypesOf<TanHLayers>,
                               ModeAndTypeNames);

}  // namespace
}  // namespace kessra
