#include "kessra/layers/tanh_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layers/neuron_passes.hpp"

namespace kessra {

template <typename Dtype>
void TanHLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardOn<CpuMath>(bottom, top,
                           [](int count, const Dtype* x, Dtype* out) {
                             for (int i = 0; i < count; ++i) {
                               out[i] = std::tanh(x[i]);
                             }
                           });
}

template <typename Dtype>
void TanHLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  NeuronBackwardOn<CpuMath>(
      top, propagate_down, bottom, *top[0],
      [](int count, const Dtype* top_diff, const Dtype* y, Dtype* bottom_diff) {
        for (int i = 0; i < count; ++i) {
          bottom_diff[i] = top_diff[i] * (1 - y[i] * y[i]);
        }
      });
}

INSTANTIATE_CLASS(TanHLayer);

}  // namespace kessra
