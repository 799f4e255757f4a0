/*
 * Supplies the sigmoid's layer, parameters and hand-worked values to the shared neuron layer
 * tests, which run them for the modes and types AllModesAndTypesOf lists.
 */
#include "kessra/layers/sigmoid_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "layers/neuron_layer_test_cases.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"

namespace kessra {
namespace {

struct SigmoidLayers {
  template <typename Dtype>
  using Layer = SigmoidLayer<Dtype>;
  static constexpr const char* kType = "Sigmoid";
  static LayerParameter Param() { return LayerParameter(); }
  // Large inputs saturate and pass back exactly 0.
  static HandCase Hand() {
    // Inputs, outputs and input gradients, in that order; each gradient is y * (1 - y), so input 1
    // gives 0.7310586 * 0.2689414 = 0.1966119.
    return {{0, 1, -1, 1000, -1000},
            {0.5, 0.7310586, 0.2689414, 1, 0},
            {0.25, 0.1966119, 0.1966119, 0, 0}};
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Sigmoid, NeuronLayerTest,
                               AllModesAndTypesOf<SigmoidLayers>,
                               ModeAndTypeNames);

}  // namespace
}  // namespace kessra
