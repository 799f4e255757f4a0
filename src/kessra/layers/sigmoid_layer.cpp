/*
 * Applies the logistic function to each element and computes its gradient from the output rather
 * than the input.
 */
#include "kessra/layers/sigmoid_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layers/neuron_elementwise.hpp"

namespace kessra {
namespace {

// The exponential and the quotient are evaluated in double precision for
// both element types.
template <typename Dtype>
inline Dtype sigmoid(Dtype x) {
  // For a very negative x the exponential becomes infinite and the quotient 0; x = 0 gives 0.5.
  return static_cast<Dtype>(1. / (1. + std::exp(static_cast<double>(-x))));
}

}  // namespace

template <typename Dtype>
void SigmoidLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardEach(bottom, top, [](Dtype x) { return sigmoid(x); });
}

template <typename Dtype>
void SigmoidLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  // Passing the top as the value source makes y the sigmoid already computed: y = 0.5 scales the
  // top diff by 0.25.
  NeuronBackwardEach(top, propagate_down, bottom, *top[0],
                     [](Dtype top_diff, Dtype y) {
                       return static_cast<Dtype>(top_diff * y * (1. - y));
                     });
}

INSTANTIATE_CLASS(SigmoidLayer);

}  // namespace kessra
