#include "kessra/layers/hinge_loss_layer.hpp"

#include <algorithm>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

// The classes per item. Taken from the axes rather than as count / num, so
// that an empty batch divides nothing by 0.
template <typename Dtype>
int ClassesPerItem(const Blob<Dtype>& scores) {
  return scores.num_axes() == 0 ? 1 : scores.count(1);
}

}  // namespace

template <typename Dtype>
void HingeLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  const int dim = ClassesPerItem(*bottom[0]);
  const int count = bottom[0]->count();
  if (ZeroLossIfEmpty(num, top)) return;
  const Dtype* label = bottom[1]->cpu_data();
  // Every label is checked before the flips index a row by it.
  for (int i = 0; i < num; ++i) {
    CheckClassLabel(type(), ClassIndex(label[i]), dim);
  }
  Dtype* margin = bottom[0]->mutable_cpu_diff();
  kessra_copy(count, bottom[0]->cpu_data(), margin);
  for (int i = 0; i < num; ++i) {
    const int l = ClassIndex(label[i]);
    margin[i * dim + l] = -margin[i * dim + l];
  }
  for (int k = 0; k < count; ++k) {
    // A NaN score fails the comparison and leaves a margin of 0.
    const Dtype m = 1 + margin[k];
    margin[k] = m > 0 ? m : Dtype(0);
  }
  Dtype loss = 0;
  switch (this->layer_param_.hinge_loss_param().norm()) {
    case HingeLossParameter_Norm_L1:
      loss = count > 0 ? kessra_cpu_asum(count, margin) : Dtype(0);
      break;
    case HingeLossParameter_Norm_L2:
      loss = count > 0 ? kessra_cpu_dot(count, margin, margin) : Dtype(0);
      break;
    default: LOG(FATAL) << "Unknown Norm";
  }
  top[0]->mutable_cpu_data()[0] = loss / static_cast<Dtype>(num);
}

template <typename Dtype>
void HingeLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  RefuseLabelGradient(type(), propagate_down);
  if (!propagate_down[0]) return;
  CheckSameNumber(bottom);
  const int num = bottom[0]->num();
  const int dim = ClassesPerItem(*bottom[0]);
  const int count = bottom[0]->count();
  if (num == 0) return;
  const Dtype* label = bottom[1]->cpu_data();
  for (int i = 0; i < num; ++i) {
    CheckClassLabel(type(), ClassIndex(label[i]), dim);
  }
  // The diff holds the margins of the last forward pass; flipped back at the
  // labels it holds -t_ik * margin_ik.
  Dtype* diff = bottom[0]->mutable_cpu_diff();
  for (int i = 0; i < num; ++i) {
    const int l = ClassIndex(label[i]);
    diff[i * dim + l] = -diff[i * dim + l];
  }
  if (count == 0) return;
  const Dtype loss_weight = top[0]->cpu_diff()[0];
  switch (this->layer_param_.hinge_loss_param().norm()) {
    case HingeLossParameter_Norm_L1:
      kessra_cpu_sign(count, diff, diff);
      kessra_scal(count, loss_weight / num, diff);
      break;
    case HingeLossParameter_Norm_L2:
      kessra_scal(count, (loss_weight + loss_weight) / num, diff);
      break;
    default: LOG(FATAL) << "Unknown Norm";
  }
}

INSTANTIATE_CLASS(HingeLossLayer);
REGISTER_LAYER_CLASS(HingeLoss);

}  // namespace kessra
