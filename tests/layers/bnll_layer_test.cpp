/*
 * Supplies the BNLL layer and its expected values to the shared neuron layer tests, which run them
 * for every mode and number type.
 */
#include "kessra/layers/bnll_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

struct BNLLLayers {
  template <typename Dtype>
  using Layer = BNLLLayer<Dtype>;
  static constexpr const char* kType = "BNLL";
  static LayerParameter Param() { return LayerParameter(); }
  // Large inputs neither overflow nor lose their gradient.
  static HandCase Hand() {
    // Outputs are ln(1 + e^x) and gradients e^x / (1 + e^x): 0 gives ln 2 and 0.5.
    return {{0, 1, -1, 100, -100, 1000},
            {std::log(2.0), 1.3132617, 0.3132617, 100, 0, 1000},
            {0.5, 0.7310586, 0.2689414, 1, 0, 1}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(BNLL, NeuronLayerTest,
                               AllModesAndTypesOf<BNLLLayers>,
                               ModeAndTypeNames);

}  // namespace
}  // namespace kessra
