// The element-wise layers.
#ifndef KESSRA_NEURON_LAYERS_HPP_
#define KESSRA_NEURON_LAYERS_HPP_

#include "kessra/layers/absval_layer.hpp"
#include "kessra/layers/bnll_layer.hpp"
#include "kessra/layers/cudnn_relu_layer.hpp"
#include "kessra/layers/cudnn_sigmoid_layer.hpp"
#include "kessra/layers/cudnn_tanh_layer.hpp"
#include "kessra/layers/dropout_layer.hpp"
#include "kessra/layers/exp_layer.hpp"
#include "kessra/layers/log_layer.hpp"
#include "kessra/layers/neuron_layer.hpp"
#include "kessra/layers/power_layer.hpp"
#include "kessra/layers/prelu_layer.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "kessra/layers/sigmoid_layer.hpp"
#include "kessra/layers/tanh_layer.hpp"
#include "kessra/layers/threshold_layer.hpp"

#endif  // KESSRA_NEURON_LAYERS_HPP_
