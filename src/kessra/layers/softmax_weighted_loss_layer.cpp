#include "kessra/layers/softmax_weighted_loss_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::LayerSetUp(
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
void SoftmaxWithWeightedLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  softmax_layer_->Reshape(softmax_bottom_vec_, softmax_top_vec_);
  softmax_axis_ =
      bottom[0]->CanonicalAxisIndex(this->layer_param_.softmax_param().axis());
  weight_map_.ReshapeLike(*bottom[1]);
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
Dtype SoftmaxWithWeightedLossLayer<Dtype>::Normalizer(Dtype count) const {
  return normalize_ ? count : static_cast<Dtype>(outer_num_);
}

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::CheckLabels(
    const Blob<Dtype>& labels) const {
  if (labels.count() == 0) return;
  const int num_classes = prob_.shape(softmax_axis_);
  const Dtype* label = labels.cpu_data();
  for (int i = 0; i < labels.count(); ++i) {
    const int label_value = ClassIndex(label[i]);
    if (has_ignore_label_ && label_value == ignore_label_) continue;
    CheckClassLabel(type(), label_value, num_classes);
  }
}

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::FillWeightMap(
    const std::vector<Blob<Dtype>*>& bottom, bool gpu) {
  if (bottom.size() == 3) {
    CHECK_EQ(outer_num_*inner_num_, bottom[2]->count());  // NOLINT
    CHECK_EQ(weight_map_.count(), bottom[2]->count());
  }
  const int count = weight_map_.count();
  if (count == 0) return;
  if (gpu) {
    kessra_gpu_set(count, Dtype(1), weight_map_.mutable_gpu_data());
    if (bottom.size() == 3) {
      kessra_gpu_memcpy(count * sizeof(Dtype), bottom[2]->gpu_data(),
                        weight_map_.mutable_gpu_data());
    }
  } else {
    kessra_set(count, Dtype(1), weight_map_.mutable_cpu_data());
    if (bottom.size() == 3) {
      kessra_copy(count, bottom[2]->cpu_data(), weight_map_.mutable_cpu_data());
    }
  }
}

template <typename Dtype>
void SoftmaxWithWeightedLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);
  FillWeightMap(bottom, false);
  CheckLabels(*bottom[1]);
  if (prob_.count() == 0) {
    // Nothing to read and nothing counted; a second top stays empty, as an
    // empty blob has no memory to share.
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const Dtype* prob_data = prob_.cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  const Dtype* weight = weight_map_.cpu_data();
  const int dim = prob_.count() / outer_num_;
  Dtype loss = 0;
  int count = 0;
  for (int i = 0; i < outer_num_; ++i) {
    for (int j = 0; j < inner_num_; ++j) {
      const int label_value = ClassIndex(label[i * inner_num_ + j]);
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      const Dtype p = prob_data[i * dim + label_value * inner_num_ + j];
      // The logarithm and the product run in double precision.
      loss = static_cast<Dtype>(
          loss - std::log(static_cast<double>(std::max(p, Dtype(FLT_MIN)))) *
                     static_cast<double>(weight[i * inner_num_ + j]));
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
void SoftmaxWithWeightedLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (!propagate_down[0]) return;
  if (prob_.count() == 0) return;
  CheckLabels(*bottom[1]);
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  const Dtype* label = bottom[1]->cpu_data();
  const Dtype* weight = weight_map_.cpu_data();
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
      bottom_diff[i * dim + label_value * inner_num_ + j] -= 1;
      ++count;
    }
  }
  if (inner_num_ > 0) {
    for (int i = 0; i < outer_num_; ++i) {
      for (int c = 0; c < num_classes; ++c) {
        Dtype* row = bottom_diff + i * dim + c * inner_num_;
        kessra_mul(inner_num_, row, weight + i * inner_num_, row);
      }
    }
  }
  const Dtype normalizer = Normalizer(static_cast<Dtype>(count));
  const Dtype loss_weight = top[0]->cpu_diff()[0];
  kessra_scal(prob_.count(), normalizer > 0 ? loss_weight / normalizer : 0,
              bottom_diff);
}

INSTANTIATE_CLASS(SoftmaxWithWeightedLossLayer);
REGISTER_LAYER_CLASS(SoftmaxWithWeightedLoss);

}  // namespace kessra
