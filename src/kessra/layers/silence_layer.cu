#include <vector>

#include "kessra/layers/silence_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SilenceLayer<Dtype>::Forward_gpu(const vector<Blob<Dtype>*>& /*bottom*/,
                                      const vector<Blob<Dtype>*>& /*top*/) {}

// The gradients are cleared in device memory; the host copies are not touched.
template <typename Dtype>
void SilenceLayer<Dtype>::Backward_gpu(const vector<Blob<Dtype>*>& /*top*/,
                                       const vector<bool>& propagate_down,
                                       const vector<Blob<Dtype>*>& bottom) {
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    if (propagate_down[i] && bottom[i]->count() > 0) {
      kessra_gpu_set(bottom[i]->count(), Dtype(0),
                     bottom[i]->mutable_gpu_diff());
    }
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(SilenceLayer);

}  // namespace kessra
