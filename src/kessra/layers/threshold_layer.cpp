/*
 * Maps each element to 1 or 0 by comparing it with a threshold that setup reads from the layer's
 * parameters.
 */
#include "kessra/layers/threshold_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"

namespace kessra {

template <typename Dtype>
void ThresholdLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  threshold_ =
      static_cast<Dtype>(this->layer_param_.threshold_param().threshold());
}

template <typename Dtype>
void ThresholdLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // An empty blob has no memory to read.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  for (int i = 0; i < count; ++i) {
    // The comparison is strict: with a threshold of 0.5, an input of 0.5 gives 0 and 0.6 gives 1.
    // A NaN compares false and also gives 0.
    top_data[i] = (bottom_data[i] > threshold_) ? Dtype(1) : Dtype(0);
  }
}

template <typename Dtype>
void ThresholdLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  // The output is a step, whose slope is zero wherever it is defined.
  NOT_IMPLEMENTED;
}

INSTANTIATE_CLASS(ThresholdLayer);
REGISTER_LAYER_CLASS(Threshold);

}  // namespace kessra
