/*
 * Applies the hyperbolic tangent to each element, and derives the gradient from the output instead
 * of the input.
 */
#include "kessra/layers/tanh_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layers/neuron_elementwise.hpp"

namespace kessra {

template <typename Dtype>
void TanHLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardEach(bottom, top, [](Dtype x) { return std::tanh(x); });
}

template <typename Dtype>
void TanHLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  // The top is passed as the value blob because the derivative of tanh is 1 - y * y; an output of
  // 0.5 scales the gradient by 0.75.
  NeuronBackwardEach(
      top, propagate_down, bottom, *top[0],
      [](Dtype top_diff, Dtype y) { return top_diff * (1 - y * y); });
}

INSTANTIATE_CLASS(TanHLayer);

}  // namespace kessra
