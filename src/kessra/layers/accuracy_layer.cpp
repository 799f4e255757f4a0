#include "kessra/layers/accuracy_layer.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void AccuracyLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  const AccuracyParameter& param = this->layer_param_.accuracy_param();
  top_k_ = SettingAsInt(param.top_k(), "accuracy_param.top_k");
  has_ignore_label_ = param.has_ignore_label();
  ignore_label_ = has_ignore_label_ ? param.ignore_label() : 0;
}

template <typename Dtype>
void AccuracyLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  // An empty label blob has no class count to derive; it leaves nothing to
  // rank either, so only a batch that has labels is held to top_k.
  if (bottom[1]->count() > 0) {
    CHECK_LE(top_k_, bottom[0]->count() / bottom[1]->count())
        << "top_k must be less than or equal to the number of classes.";
  }
  label_axis_ =
      bottom[0]->CanonicalAxisIndex(this->layer_param_.accuracy_param().axis());
  outer_num_ = bottom[0]->count(0, label_axis_);
  inner_num_ = bottom[0]->count(label_axis_ + 1);
  CHECK_EQ(outer_num_ * inner_num_, bottom[1]->count())
      << "Number of labels must match number of predictions; "
      << "e.g., if label axis == 1 and prediction shape is (N, C, H, W), "
      << "label count (number of labels) must be N*H*W, "
      << "with integer values in {0, 1, ..., C-1}.";
  top[0]->Reshape(std::vector<int>());
  if (top.size() >= 2) {
    const std::vector<int> per_class(1, bottom[0]->shape(label_axis_));
    top[1]->Reshape(per_class);
    class_counts_.Reshape(per_class);
  }
}

template <typename Dtype>
void AccuracyLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  // An empty blob has no memory; without a position nothing below reads the
  // labels, without a class nothing reads the scores or the class counts.
  const Dtype* bottom_data =
      bottom[0]->count() > 0 ? bottom[0]->cpu_data() : nullptr;
  const Dtype* bottom_label =
      bottom[1]->count() > 0 ? bottom[1]->cpu_data() : nullptr;
  const int dim = outer_num_ > 0 ? bottom[0]->count() / outer_num_ : 0;
  const int num_labels = bottom[0]->shape(label_axis_);
  const bool per_class = top.size() >= 2;
  Dtype* nums_buffer = nullptr;
  Dtype* per_class_accuracy = nullptr;
  if (per_class && num_labels > 0) {
    nums_buffer = class_counts_.mutable_cpu_data();
    per_class_accuracy = top[1]->mutable_cpu_data();
    kessra_set(class_counts_.count(), Dtype(0), nums_buffer);
    kessra_set(top[1]->count(), Dtype(0), per_class_accuracy);
  }
  // A pair ranks above another by its score, and between scores neither
  // greater than the other (ties, NaN) by its class index.
  typedef std::pair<Dtype, int> Scored;
  const std::greater<Scored> ranks_above;
  std::vector<Scored> scored(num_labels);
  Dtype accuracy = 0;
  int count = 0;
  for (int i = 0; i < outer_num_; ++i) {
    for (int j = 0; j < inner_num_; ++j) {
      const int label_value = ClassIndex(bottom_label[i * inner_num_ + j]);
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      if (per_class) {
        // The per-class blobs are indexed by the label; without them a label
        // outside the classes is simply never among the best.
        CheckClassLabel(type(), label_value, num_labels);
        ++nums_buffer[label_value];
      }
      for (int k = 0; k < num_labels; ++k) {
        scored[k] = Scored(bottom_data[i * dim + k * inner_num_ + j], k);
      }
      // Bounded heap selection of the top_k_ best: the heap's head is the
      // lowest-ranked pair kept so far.
      std::make_heap(scored.begin(), scored.begin() + top_k_, ranks_above);
      for (int k = top_k_; k < num_labels && top_k_ > 0; ++k) {
        if (ranks_above(scored[k], scored.front())) {
          std::pop_heap(scored.begin(), scored.begin() + top_k_, ranks_above);
          scored[top_k_ - 1] = scored[k];
          std::push_heap(scored.begin(), scored.begin() + top_k_, ranks_above);
        }
      }
      for (int k = 0; k < top_k_; ++k) {
        if (scored[k].second == label_value) {
          ++accuracy;
          if (per_class) ++per_class_accuracy[label_value];
          break;
        }
      }
      ++count;
    }
  }
  top[0]->mutable_cpu_data()[0] = accuracy / static_cast<Dtype>(count);
  if (per_class) {
    for (int c = 0; c < top[1]->count(); ++c) {
      per_class_accuracy[c] = nums_buffer[c] == 0
                                  ? Dtype(0)
                                  : per_class_accuracy[c] / nums_buffer[c];
    }
  }
}

template <typename Dtype>
void AccuracyLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  for (size_t i = 0; i < propagate_down.size(); ++i) {
    if (propagate_down[i]) {
      NOT_IMPLEMENTED;
    }
  }
}

INSTANTIATE_CLASS(AccuracyLayer);
REGISTER_LAYER_CLASS(Accuracy);

}  // namespace kessra
