// The convolution, pooling and inner-product layers.
#ifndef KESSRA_VISION_LAYERS_HPP_
#define KESSRA_VISION_LAYERS_HPP_

#include "kessra/layers/inner_product_layer.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "kessra/layers/spp_layer.hpp"

#endif  // KESSRA_VISION_LAYERS_HPP_
