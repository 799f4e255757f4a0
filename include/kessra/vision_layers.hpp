// The convolution, pooling and inner-product layers.
#ifndef KESSRA_VISION_LAYERS_HPP_
#define KESSRA_VISION_LAYERS_HPP_

#include "kessra/layers/inner_product_layer.hpp"
#include "kessra/layers/box_output_layer.hpp"

#endif  // KESSRA_VISION_LAYERS_HPP_
