#include "kessra/layers/softmax_loss_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::LayerSetUp(bottom, top);
  LayerParameter softmax_param(this->layer_param_);
  softmax_param.set_type("Softmax");
  softmax_param.clear_loss_weight();
  softmax_layer_ = LayerRegistry<Dtype>::CreateLayer(softmax_param);
  softmax_bottom_vec_.clear();
  softmax_bottom_vec_.push_back(bottom[0]);
  softmax_top_vec_.clear();
  softmax_top_vec_.push_back(&prob_);
  softmax_layer_->SetUp(softmax_bottom_vec_, softmax_top_vec_);

  has_ignore_label_ = this->layer_param_.loss_param().has_ignore_label();
  if (has_ignore_label_) {
    ignore_label_ = this->layer_param_.loss_param().ignore_label();
  }
  normalize_ = this->layer_param_.loss_param().normalize();
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  softmax_layer_->Reshape(softmax_bottom_vec_, softmax_top_vec_);
  softmax_axis_ =
      bottom[0]->CanonicalAxisIndex(this->layer_param_.softmax_param().axis());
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

template <typename Dtype>
Dtype SoftmaxWithLossLayer<Dtype>::Normalizer(Dtype count) const {
  return normalize_ ? count : static_cast<Dtype>(outer_num_);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::CheckLabels(const Blob<Dtype>& labels,
                                              int num_classes) const {
  if (labels.count() == 0) return;
  const Dtype* label = labels.cpu_data();
  for (int i = 0; i < labels.count(); ++i) {
    const int label_value = ClassIndex(label[i]);
    if (has_ignore_label_ && label_value == ignore_label_) continue;
    CheckClassLabel(type(), label_value, num_classes);
  }
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);
  const int num_classes = bottom[0]->shape(softmax_axis_);
  if (prob_.count() == 0) {
    // No probability, so a label left must be ignored: nothing adds to the
    // loss, and an empty blob has no memory to read.
    CheckLabels(*bottom[1], num_classes);
    // A second top stays empty: an empty blob has no memory to share.
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const Dtype* prob_data = prob_.cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  const int dim = prob_.count() / outer_num_;
  Dtype loss = 0;
  int count = 0;
  for (int i = 0; i < outer_num_; ++i) {
    for (int j = 0; j < inner_num_; ++j) {
      const int label_value = ClassIndex(label[i * inner_num_ + j]);
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      CheckClassLabel(type(), label_value, num_classes);
      const Dtype p = prob_data[i * dim + label_value * inner_num_ + j];
      // The logarithm and the subtraction run in double precision.
      loss -= std::log(static_cast<double>(std::max(p, Dtype(FLT_MIN))));
      ++count;
    }
  }
  const Dtype normalizer = Normalizer(static_cast<Dtype>(count));
  top[0]->mutable_cpu_data()[0] = normalizer > 0 ? loss / normalizer : 0;
  if (top.size() == 2) {
    top[1]->ShareData(prob_);
  }
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (!propagate_down[0]) return;
  // An empty bottom has no gradient to write.
  if (prob_.count() == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  const Dtype* label = bottom[1]->cpu_data();
  const int num_classes = bottom[0]->shape(softmax_axis_);
  const int dim = prob_.count() / outer_num_;
  kessra_copy(prob_.count(), prob_.cpu_data(), bottom_diff);
  int count = 0;
  for (int i = 0; i < outer_num_; ++i) {
    for (int j = 0; j < inner_num_; ++j) {
      const int label_value = ClassIndex(label[i * inner_num_ + j]);
      if (has_ignore_label_ && label_value == ignore_label_) {
        for (int c = 0; c < num_classes; ++c) {
          bottom_diff[i * dim + c * inner_num_ + j] = 0;
        }
        continue;
      }
      CheckClassLabel(type(), label_value, num_classes);
      bottom_diff[i * dim + label_value * inner_num_ + j] -= 1;
      ++count;
    }
  }
  const Dtype normalizer = Normalizer(static_cast<Dtype>(count));
  const Dtype loss_weight = top[0]->cpu_diff()[0];
  kessra_scal(prob_.count(), normalizer > 0 ? loss_weight / normalizer : 0,
              bottom_diff);
}

INSTANTIATE_CLASS(SoftmaxWithLossLayer);
REGISTER_LAYER_CLASS(SoftmaxWithLoss);

}  // namespace kessra
