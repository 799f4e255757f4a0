// Host passes of an element-wise layer whose output is a function of one
// input element and whose gradient is a function of one top diff and one
// value, in the frame of kessra/layers/neuron_passes.hpp:
//
//   NeuronForwardEach(bottom, top, [](Dtype x) { return std::tanh(x); });
//
// The functions are inlined into one plain loop the compiler can vectorise.
#ifndef KESSRA_LAYERS_NEURON_ELEMENTWISE_HPP_
#define KESSRA_LAYERS_NEURON_ELEMENTWISE_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/neuron_passes.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// y[i] = f(x[i]) over bottom 0's data x and top 0's data y.
template <typename Dtype, typename F>
void NeuronForwardEach(const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top, F f) {
  NeuronForwardOn<CpuMath>(bottom, top,
                           [&f](int count, const Dtype* x, Dtype* y) {
                             for (int i = 0; i < count; ++i) y[i] = f(x[i]);
                           });
}

// dx[i] = g(dy[i], v[i]) with dy top 0's diff, v the data of `values` and dx
// bottom 0's diff, when bottom 0 takes a gradient and is not empty.
template <typename Dtype, typename G>
void NeuronBackwardEach(const std::vector<Blob<Dtype>*>& top,
                        const std::vector<bool>& propagate_down,
                        const std::vector<Blob<Dtype>*>& bottom,
                        const Blob<Dtype>& values, G g) {
  NeuronBackwardOn<CpuMath>(
      top, propagate_down, bottom, values,
      [&g](int count, const Dtype* dy, const Dtype* v, Dtype* dx) {
        for (int i = 0; i < count; ++i) dx[i] = g(dy[i], v[i]);
      });
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_NEURON_ELEMENTWISE_HPP_
