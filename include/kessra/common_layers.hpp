// Layers that reshape, route and normalize blobs.
#ifndef KESSRA_COMMON_LAYERS_HPP_
#define KESSRA_COMMON_LAYERS_HPP_

#include "kessra/layers/argmax_layer.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/layers/batch_norm_layer.hpp"
#include "kessra/layers/batch_reindex_layer.hpp"
#include "kessra/layers/concat_layer.hpp"
#include "kessra/layers/cudnn_softmax_layer.hpp"
#include "kessra/layers/data_layer.hpp"
#include "kessra/layers/dummy_data_layer.hpp"
#include "kessra/layers/eltwise_layer.hpp"
#include "kessra/layers/filter_layer.hpp"
#include "kessra/layers/flatten_layer.hpp"
#include "kessra/layers/hdf5_data_layer.hpp"
#include "kessra/layers/hdf5_output_layer.hpp"
#include "kessra/layers/image_data_layer.hpp"
#include "kessra/layers/image_gt2_data_layer.hpp"
#include "kessra/layers/image_gt3_data_layer.hpp"
#include "kessra/layers/image_gt_data_layer.hpp"
#include "kessra/layers/memory_data_layer.hpp"
#include "kessra/layers/mvn_layer.hpp"
#include "kessra/layers/reduction_layer.hpp"
#include "kessra/layers/reshape_layer.hpp"
#include "kessra/layers/silence_layer.hpp"
#include "kessra/layers/slice_layer.hpp"
#include "kessra/layers/softmax_layer.hpp"
#include "kessra/layers/split_layer.hpp"
#include "kessra/layers/tile_layer.hpp"
#include "kessra/layers/window_data_layer.hpp"
#include "kessra/layers/window_ped_data_layer.hpp"

#endif  // KESSRA_COMMON_LAYERS_HPP_
