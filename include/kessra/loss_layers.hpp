// The loss and accuracy layers.
#ifndef KESSRA_LOSS_LAYERS_HPP_
#define KESSRA_LOSS_LAYERS_HPP_

#include "kessra/layers/accuracy_layer.hpp"
#include "kessra/layers/bbox_accuracy_layer.hpp"
#include "kessra/layers/contrastive_loss_layer.hpp"
#include "kessra/layers/detection_accuracy_layer.hpp"
#include "kessra/layers/detection_layer.hpp"
#include "kessra/layers/euclidean_loss_layer.hpp"
#include "kessra/layers/hinge_loss_layer.hpp"
#include "kessra/layers/infogain_loss_layer.hpp"
#include "kessra/layers/iou_loss_layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/layers/multinomial_logistic_loss_layer.hpp"
#include "kessra/layers/sigmoid_cross_entropy_loss_layer.hpp"
#include "kessra/layers/smooth_l1_loss_layer.hpp"
#include "kessra/layers/softmax_loss_layer.hpp"
#include "kessra/layers/softmax_weighted_loss_layer.hpp"

#endif  // KESSRA_LOSS_LAYERS_HPP_
