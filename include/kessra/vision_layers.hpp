// The convolution, pooling and inner-product layers.
#ifndef KESSRA_VISION_LAYERS_HPP_
#define KESSRA_VISION_LAYERS_HPP_

#include "kessra/layers/base_conv_layer.hpp"
#include "kessra/layers/box_output_layer.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/layers/cudnn_conv_layer.hpp"
#include "kessra/layers/cudnn_lcn_layer.hpp"
#include "kessra/layers/cudnn_lrn_layer.hpp"
#include "kessra/layers/cudnn_pooling_layer.hpp"
#include "kessra/layers/deconv_layer.hpp"
#include "kessra/layers/embed_layer.hpp"
#include "kessra/layers/im2col_layer.hpp"
#include "kessra/layers/inner_product_layer.hpp"
#include "kessra/layers/lrn_layer.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "kessra/layers/proposal_target_layer.hpp"
#include "kessra/layers/roi_pooling_layer.hpp"
#include "kessra/layers/spp_layer.hpp"

#endif  // KESSRA_VISION_LAYERS_HPP_
