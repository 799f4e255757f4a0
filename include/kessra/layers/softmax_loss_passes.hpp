// The set-up and the passes of the softmax losses ("SoftmaxWithLoss" and
// "SoftmaxWithWeightedLoss"), written once for both layers and both devices.
//
// A layer that uses them names SoftmaxLossPasses a friend and holds the
// members they work on: softmax_layer_, prob_, softmax_bottom_vec_,
// softmax_top_vec_, has_ignore_label_, ignore_label_, normalize_,
// softmax_axis_, outer_num_ and inner_num_. The passes take a blob of one
// weight per position, indexed like the labels, or null for the plain loss,
// whose every weight is 1.
#ifndef KESSRA_LAYERS_SOFTMAX_LOSS_PASSES_HPP_
#define KESSRA_LAYERS_SOFTMAX_LOSS_PASSES_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// Where the probabilities, labels and weights of position (i, j) lie: the
// probability of class c at i * dim + c * inner_num + j, with dim =
// num_classes * inner_num, the label and the weight at i * inner_num + j.
struct SoftmaxLossLayout {
  int outer_num = 0;
  int inner_num = 0;
  int num_classes = 0;
  bool has_ignore_label = false;
  int ignore_label = 0;
};

// The GPU's per-position work, one work item a position. The forward writes
// each position's loss term (0 where ignored) and whether it counts (1 or 0);
// the backward subtracts 1 at the labelled class of the gradient, zeroes
// every class of an ignored position and writes the counts. The labels are
// checked before.
template <typename Dtype>
void softmax_loss_terms_gpu(const SoftmaxLossLayout& layout,
                            const Dtype* prob, const Dtype* label,
                            const Dtype* weight, Dtype* loss, Dtype* counts);
template <typename Dtype>
void softmax_loss_diff_gpu(const SoftmaxLossLayout& layout,
                           const Dtype* label, Dtype* bottom_diff,
                           Dtype* counts);

// The summed loss of the counted positions and their number (the count is
// only formed when `count_needed`). On the CPU the terms are added in order,
// each step in double precision; on the GPU the per-position terms go to the
// diff of `scores` and the counts to the diff of `prob`, and are summed
// there. Without weights the GPU sum is an absolute sum (every term is at
// least 0); with weights it is the dot product with the counts, so that
// negative weights keep their sign.
template <typename Dtype>
void SumSoftmaxLoss(CpuMath, const SoftmaxLossLayout& layout,
                    const Dtype* label, const Dtype* weight, bool count_needed,
                    Blob<Dtype>* scores, Blob<Dtype>* prob, Dtype* loss,
                    Dtype* count);
template <typename Dtype>
void SumSoftmaxLoss(GpuMath, const SoftmaxLossLayout& layout,
                    const Dtype* label, const Dtype* weight, bool count_needed,
                    Blob<Dtype>* scores, Blob<Dtype>* prob, Dtype* loss,
                    Dtype* count);

// Turns the copy of the probabilities in bottom_diff into the unscaled
// gradient and returns the number of counted positions (only formed when
// `count_needed`; the GPU counts in the diff of `prob`).
template <typename Dtype>
Dtype SoftmaxLossDiff(CpuMath, const SoftmaxLossLayout& layout,
                      const Dtype* label, bool count_needed,
                      Blob<Dtype>* prob, Dtype* bottom_diff);
template <typename Dtype>
Dtype SoftmaxLossDiff(GpuMath, const SoftmaxLossLayout& layout,
                      const Dtype* label, bool count_needed,
                      Blob<Dtype>* prob, Dtype* bottom_diff);

struct SoftmaxLossPasses {
  // After LossLayer::LayerSetUp: builds the inner "Softmax" layer from a copy
  // of the layer's description and reads the loss settings.
  template <typename Dtype, typename L>
  static void LayerSetUp(L* layer, const std::vector<Blob<Dtype>*>& bottom) {
    LayerParameter softmax_param(layer->layer_param_);
    softmax_param.set_type("Softmax");
    softmax_param.clear_loss_weight();
    layer->softmax_layer_ = LayerRegistry<Dtype>::CreateLayer(softmax_param);
    layer->softmax_bottom_vec_.clear();
    layer->softmax_bottom_vec_.push_back(bottom[0]);
    layer->softmax_top_vec_.clear();
    layer->softmax_top_vec_.push_back(&layer->prob_);
    layer->softmax_layer_->SetUp(layer->softmax_bottom_vec_,
                                 layer->softmax_top_vec_);

    const LossParameter& loss_param = layer->layer_param_.loss_param();
    layer->has_ignore_label_ = loss_param.has_ignore_label();
    if (layer->has_ignore_label_) {
      layer->ignore_label_ = loss_param.ignore_label();
    }
    layer->normalize_ = loss_param.normalize();
  }

  // After LossLayer::Reshape: the inner layer, the class axis and the
  // positions around it.
  template <typename Dtype, typename L>
  static void Reshape(L* layer, const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) {
    layer->softmax_layer_->Reshape(layer->softmax_bottom_vec_,
                                   layer->softmax_top_vec_);
    layer->softmax_axis_ = bottom[0]->CanonicalAxisIndex(
        layer->layer_param_.softmax_param().axis());
    int& outer_num_ = layer->outer_num_;
    int& inner_num_ = layer->inner_num_;
    outer_num_ = bottom[0]->count(0, layer->softmax_axis_);
    inner_num_ = bottom[0]->count(layer->softmax_axis_ + 1);
    CHECK_EQ(outer_num_ * inner_num_, bottom[1]->count())
        << "Number of labels must match number of predictions; "
        << "e.g., if softmax axis == 1 and prediction shape is (N, C, H, W), "
        << "label count (number of labels) must be N*H*W, "
        << "with integer values in {0, 1, ..., C-1}.";
    if (top.size() >= 2) {
      top[1]->ReshapeLike(*bottom[0]);
    }
  }

  // Stops at the first label that is neither ignored nor a class. Both
  // devices index the probabilities by label, so every pass checks them on
  // the host before.
  template <typename Dtype, typename L>
  static void CheckLabels(const L& layer, const Blob<Dtype>& labels,
                          int num_classes) {
    if (labels.count() == 0) return;
    const Dtype* label = labels.cpu_data();
    for (int i = 0; i < labels.count(); ++i) {
      const int label_value = ClassIndex(label[i]);
      if (layer.has_ignore_label_ && label_value == layer.ignore_label_) {
        continue;
      }
      CheckClassLabel(layer.type(), label_value, num_classes);
    }
  }

  // The loss into top 0, the probabilities shared into top 1. The GPU uses
  // the diffs of bottom 0 (which the backward pass overwrites anyway) and of
  // prob_ (which nothing else uses) as scratch for the per-position terms and
  // counts.
  template <typename M, typename Dtype, typename L>
  static void Forward(L* layer, const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top,
                      const Blob<Dtype>* weights) {
    const SoftmaxLossLayout layout = Layout(*layer, *bottom[0]);
    CheckLabels(*layer, *bottom[1], layout.num_classes);
    Blob<Dtype>& prob = layer->prob_;
    if (prob.count() == 0) {
      // No probability, so every label left was ignored: nothing adds to the
      // loss, and an empty blob has no memory to read. A second top stays
      // empty: an empty blob has no memory to share.
      top[0]->mutable_cpu_data()[0] = 0;
      return;
    }
    Dtype loss = 0;
    Dtype count = 0;
    SumSoftmaxLoss(M(), layout, M::data(*bottom[1]),
                   weights ? M::data(*weights) : nullptr, layer->normalize_,
                   bottom[0], &prob, &loss, &count);
    const Dtype normalizer = Normalizer(*layer, count);
    top[0]->mutable_cpu_data()[0] = normalizer > 0 ? loss / normalizer : 0;
    if (top.size() == 2) {
      top[1]->ShareData(prob);
    }
  }

  // The gradient of the scores: the probabilities less the one-hot label,
  // times the position's weight, times the loss weight over the normalizer.
  template <typename M, typename Dtype, typename L>
  static void Backward(L* layer, const std::vector<Blob<Dtype>*>& top,
                       const std::vector<bool>& propagate_down,
                       const std::vector<Blob<Dtype>*>& bottom,
                       const Blob<Dtype>* weights) {
    if (propagate_down[1]) {
      LOG(FATAL) << layer->type()
                 << " Layer cannot backpropagate to label inputs.";
    }
    if (!propagate_down[0]) return;
    Blob<Dtype>& prob = layer->prob_;
    // An empty bottom has no gradient to write.
    if (prob.count() == 0) return;
    const SoftmaxLossLayout layout = Layout(*layer, *bottom[0]);
    CheckLabels(*layer, *bottom[1], layout.num_classes);
    Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
    M::copy(prob.count(), M::data(prob), bottom_diff);
    const Dtype count = SoftmaxLossDiff(M(), layout, M::data(*bottom[1]),
                                        layer->normalize_, &prob, bottom_diff);
    if (weights) {
      const Dtype* weight = M::data(*weights);
      const int dim = prob.count() / layout.outer_num;
      for (int i = 0; i < layout.outer_num; ++i) {
        for (int c = 0; c < layout.num_classes; ++c) {
          Dtype* row = bottom_diff + i * dim + c * layout.inner_num;
          M::mul(layout.inner_num, row, weight + i * layout.inner_num, row);
        }
      }
    }
    const Dtype normalizer = Normalizer(*layer, count);
    const Dtype loss_weight = top[0]->cpu_diff()[0];
    M::scal(prob.count(), normalizer > 0 ? loss_weight / normalizer : 0,
            bottom_diff);
  }

 private:
  template <typename Dtype, typename L>
  static SoftmaxLossLayout Layout(const L& layer, const Blob<Dtype>& scores) {
    SoftmaxLossLayout layout;
    layout.outer_num = layer.outer_num_;
    layout.inner_num = layer.inner_num_;
    layout.num_classes = scores.shape(layer.softmax_axis_);
    layout.has_ignore_label = layer.has_ignore_label_;
    layout.ignore_label = layer.ignore_label_;
    return layout;
  }

  // The divisor for `count` counted positions; 0 when nothing is counted.
  template <typename Dtype, typename L>
  static Dtype Normalizer(const L& layer, Dtype count) {
    return layer.normalize_ ? count : static_cast<Dtype>(layer.outer_num_);
  }
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SOFTMAX_LOSS_PASSES_HPP_
