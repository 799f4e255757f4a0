#include "kessra/layers/relu_layer.hpp"

#include <algorithm>
#include <vector>

#include "kessra/layers/neuron_passes.hpp"

namespace kessra {

template <typename Dtype>
void ReLULayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  NeuronForwardOn<CpuMath>(
      bottom, top, [negative_slope](int count, const Dtype* x, Dtype* out) {
        for (int i = 0; i < count; ++i) {
          out[i] = std::max(x[i], Dtype(0)) +
                   negative_slope * std::min(x[i], Dtype(0));
        }
      });
}

template <typename Dtype>
void ReLULayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  // Two selects instead of the sum of converted comparisons, so that the
  // loop vectorizes; the factor is the same: 1 above zero, the slope at or
  // below it, 0 for an input that is not a number.
  NeuronBackwardOn<CpuMath>(
      top, propagate_down, bottom, *bottom[0],
      [negative_slope](int count, const Dtype* top_diff, const Dtype* x,
                       Dtype* bottom_diff) {
        for (int i = 0; i < count; ++i) {
          const Dtype factor =
              x[i] > 0 ? Dtype(1) : (x[i] <= 0 ? negative_slope : Dtype(0));
          bottom_diff[i] = top_diff[i] * factor;
        }
      });
}

INSTANTIATE_CLASS(ReLULayer);

}  // namespace kessra
