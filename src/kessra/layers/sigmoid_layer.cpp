#include "kessra/layers/sigmoid_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layers/neuron_passes.hpp"

namespace kessra {
namespace {

// The exponential and the quotient are evaluated in double precision for
// both element types.
template <typename Dtype>
inline Dtype sigmoid(Dtype x) {
  return static_cast<Dtype>(1. / (1. + std::exp(static_cast<double>(-x))));
}

}  // namespace

template <typename Dtype>
void SigmoidLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardOn<CpuMath>(bottom, top,
                           [](int count, const Dtype* x, Dtype* out) {
                             for (int i = 0; i < count; ++i) {
                               out[i] = sigmoid(x[i]);
                             }
                           });
}

template <typename Dtype>
void SigmoidLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  NeuronBackwardOn<CpuMath>(
      top, propagate_down, bottom, *top[0],
      [](int count, const Dtype* top_diff, const Dtype* y, Dtype* bottom_diff) {
        for (int i = 0; i < count; ++i) {
          bottom_diff[i] = static_cast<Dtype>(top_diff[i] * y[i] * (1. - y[i]));
        }
      });
}

INSTANTIATE_CLASS(SigmoidLayer);

}  // namespace kessra
