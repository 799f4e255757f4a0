#include "kessra/layers/silence_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
template <typename M>
void SilenceLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                    const std::vector<Blob<Dtype>*>& /*top*/) {}

// Each device clears its own copy of the gradients; the other copy is not
// touched.
template <typename Dtype>
template <typename M>
void SilenceLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& /*top*/,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    // An empty bottom has no diff to clear.
    if (propagate_down[i] && bottom[i]->count() > 0) {
      M::set(bottom[i]->count(), Dtype(0), M::mutable_diff(*bottom[i]));
    }
  }
}

KESSRA_DEFINE_DEVICE_PASSES(SilenceLayer);

INSTANTIATE_CLASS(SilenceLayer);
REGISTER_LAYER_CLASS(Silence);

}  // namespace kessra
