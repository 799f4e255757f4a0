// The set-up and the passes of the softmax losses ("SoftmaxWithLoss" and
// "SoftmaxWithWeightedLoss"), written once for both layers and both devices.
//
// The passes take a blob of one weight per position, indexed like the
// labels, or null for the plain loss, whose every weight is 1.
#ifndef KESSRA_LAYERS_SOFTMAX_LOSS_CORE_HPP_
#define KESSRA_LAYERS_SOFTMAX_LOSS_CORE_HPP_

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/layers/loss_layer.hpp"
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

// The state and the passes the softmax losses share; a layer holds one and
// hands it its description, its type (for messages) and, for the weighted
// loss, its weight map.
template <typename Dtype>
struct SoftmaxLossCore {
  // After LossLayer::LayerSetUp: builds the inner "Softmax" layer from a copy
  // of the layer's description and reads the loss settings.
  void LayerSetUp(const LayerParameter& layer_param,
                  const std::vector<Blob<Dtype>*>& bottom) {
    LayerParameter softmax_param(layer_param);
    softmax_param.set_type("Softmax");
    softmax_param.clear_loss_weight();
    softmax_layer_ = LayerRegistry<Dtype>::CreateLayer(softmax_param);
    softmax_bottom_vec_.clear();
    softmax_bottom_vec_.push_back(bottom[0]);
    softmax_top_vec_.clear();
    softmax_top_vec_.push_back(&prob_);
    softmax_layer_->SetUp(softmax_bottom_vec_, softmax_top_vec_);

    has_ignore_label_ = layer_param.loss_param().has_ignore_label();
    if (has_ignore_label_) {
      ignore_label_ = layer_param.loss_param().ignore_label();
    }
    normalize_ = layer_param.loss_param().normalize();
  }

  // After LossLayer::Reshape: the inner layer, the class axis and the
  // positions around it.
  void Reshape(const LayerParameter& layer_param,
               const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) {
    softmax_layer_->Reshape(softmax_bottom_vec_, softmax_top_vec_);
    softmax_axis_ =
        bottom[0]->CanonicalAxisIndex(layer_param.softmax_param().axis());
    outer_num_ = bottom[0]->count(0, softmax_axis_);
    inner_num_ = bottom[0]->count(softmax_axis_ + 1);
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
  void CheckLabels(const char* type, const Blob<Dtype>& labels,
                   int num_classes) const {
    if (labels.count() == 0) return;
    const Dtype* label = labels.cpu_data();
    for (int i = 0; i < labels.count(); ++i) {
      const int label_value = ClassIndex(label[i]);
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      CheckClassLabel(type, label_value, num_classes);
    }
  }

  // Runs the inner softmax on bottom 0.
  void ForwardSoftmax() {
    softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);
  }

  // After ForwardSoftmax: the loss into top 0, the probabilities shared into
  // top 1. The GPU uses the diffs of bottom 0 (which the backward pass
  // overwrites anyway) and of prob_ (which nothing else uses) as scratch for
  // the per-position terms and counts.
  template <typename M>
  void Forward(const char* type, const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top,
               const Blob<Dtype>* weights) {
    const SoftmaxLossLayout layout = Layout(*bottom[0]);
    CheckLabels(type, *bottom[1], layout.num_classes);
    if (prob_.count() == 0) {
      // No probability, so every label left was ignored: nothing adds to the
      // loss, and an empty blob has no memory to read. A second top stays
      // empty: an empty blob has no memory to share.
      top[0]->mutable_cpu_data()[0] = 0;
      return;
    }
    const Dtype* label = M::data(*bottom[1]);
    const Dtype* weight = weights ? M::data(*weights) : nullptr;
    Dtype loss = 0;
    Dtype count = 0;
    if constexpr (M::kGpu) {
      SumLoss_gpu(layout, label, weight, bottom[0], &loss, &count);
    } else {
      SumLoss_cpu(layout, label, weight, &loss, &count);
    }
    const Dtype normalizer = Normalizer(count);
    top[0]->mutable_cpu_data()[0] = normalizer > 0 ? loss / normalizer : 0;
    if (top.size() == 2) {
      top[1]->ShareData(prob_);
    }
  }

  // The gradient of the scores: the probabilities less the one-hot label,
  // times the position's weight, times the loss weight over the normalizer.
  template <typename M>
  void Backward(const char* type, const std::vector<Blob<Dtype>*>& top,
                const std::vector<bool>& propagate_down,
                const std::vector<Blob<Dtype>*>& bottom,
                const Blob<Dtype>* weights) {
    RefuseLabelGradient(type, propagate_down);
    if (!propagate_down[0]) return;
    // An empty bottom has no gradient to write.
    if (prob_.count() == 0) return;
    const SoftmaxLossLayout layout = Layout(*bottom[0]);
    CheckLabels(type, *bottom[1], layout.num_classes);
    Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
    M::copy(prob_.count(), M::data(prob_), bottom_diff);
    const Dtype* label = M::data(*bottom[1]);
    Dtype count = 0;
    if constexpr (M::kGpu) {
      count = LossDiff_gpu(layout, label, bottom_diff);
    } else {
      count = LossDiff_cpu(layout, label, bottom_diff);
    }
    if (weights) {
      const Dtype* weight = M::data(*weights);
      const int dim = prob_.count() / outer_num_;
      for (int i = 0; i < outer_num_; ++i) {
        for (int c = 0; c < layout.num_classes; ++c) {
          Dtype* row = bottom_diff + i * dim + c * inner_num_;
          M::mul(inner_num_, row, weight + i * inner_num_, row);
        }
      }
    }
    const Dtype normalizer = Normalizer(count);
    const Dtype loss_weight = top[0]->cpu_diff()[0];
    M::scal(prob_.count(), normalizer > 0 ? loss_weight / normalizer : 0,
            bottom_diff);
  }

  // The per-position work, the steps of the passes that differ by device
  // (in softmax_loss_layer.cpp and softmax_loss_layer.cu).
  //
  // The summed loss of the counted positions and their number (the count is
  // only formed when normalize_ is set). On the CPU the terms are added in
  // order, each step in double precision; on the GPU a kernel writes the
  // per-position terms to the diff of `scores` and the counts to the diff of
  // prob_, and they are summed there. Without weights the GPU sum is an
  // absolute sum (every term is at least 0); with weights it is the dot
  // product with the counts, so that negative weights keep their sign.
  void SumLoss_cpu(const SoftmaxLossLayout& layout, const Dtype* label,
                   const Dtype* weight, Dtype* loss, Dtype* count) const;
  void SumLoss_gpu(const SoftmaxLossLayout& layout, const Dtype* label,
                   const Dtype* weight, Blob<Dtype>* scores, Dtype* loss,
                   Dtype* count);
  // Turns the copy of the probabilities in bottom_diff into the unscaled
  // gradient: 1 less at the labelled class, every class 0 at an ignored
  // position. Returns the number of counted positions (only formed when
  // normalize_ is set; the GPU counts in the diff of prob_). The labels are
  // checked before.
  Dtype LossDiff_cpu(const SoftmaxLossLayout& layout, const Dtype* label,
                     Dtype* bottom_diff) const;
  Dtype LossDiff_gpu(const SoftmaxLossLayout& layout, const Dtype* label,
                     Dtype* bottom_diff);

  SoftmaxLossLayout Layout(const Blob<Dtype>& scores) const {
    SoftmaxLossLayout layout;
    layout.outer_num = outer_num_;
    layout.inner_num = inner_num_;
    layout.num_classes = scores.shape(softmax_axis_);
    layout.has_ignore_label = has_ignore_label_;
    layout.ignore_label = ignore_label_;
    return layout;
  }

  // The divisor for `count` counted positions; 0 when nothing is counted.
  Dtype Normalizer(Dtype count) const {
    return normalize_ ? count : static_cast<Dtype>(outer_num_);
  }

  std::shared_ptr<Layer<Dtype>> softmax_layer_;
  Blob<Dtype> prob_;
  std::vector<Blob<Dtype>*> softmax_bottom_vec_;
  std::vector<Blob<Dtype>*> softmax_top_vec_;
  bool has_ignore_label_ = false;
  int ignore_label_ = 0;
  bool normalize_ = true;
  int softmax_axis_ = 0;
  int outer_num_ = 0;
  int inner_num_ = 0;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SOFTMAX_LOSS_CORE_HPP_
