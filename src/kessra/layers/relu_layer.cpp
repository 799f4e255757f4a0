#include "kessra/layers/relu_layer.hpp"

#include <algorithm>
#include <vector>

namespace kessra {

template <typename Dtype>
void ReLULayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  // An empty blob has no memory to read.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  const int count = bottom[0]->count();
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  for (int i = 0; i < count; ++i) {
    top_data[i] = std::max(bottom_data[i], Dtype(0)) +
                  negative_slope * std::min(bottom_data[i], Dtype(0));
  }
}

template <typename Dtype>
void ReLULayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  const int count = bottom[0]->count();
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  // Two selects instead of the sum of converted comparisons, so that the
  // loop vectorizes; the factor is the same: 1 above zero, the slope at or
  // below it, 0 for an input that is not a number.
  for (int i = 0; i < count; ++i) {
    const Dtype x = bottom_data[i];
    const Dtype factor =
        x > 0 ? Dtype(1) : (x <= 0 ? negative_slope : Dtype(0));
    bottom_diff[i] = top_diff[i] * factor;
  }
}

INSTANTIATE_CLASS(ReLULayer);

}  // namespace kessra
