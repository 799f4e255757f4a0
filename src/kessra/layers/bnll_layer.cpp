/*
 * Computes the softplus log(1 + exp(x)) of each element and, going back, multiplies the incoming
 * gradient by its derivative, the logistic function. The derivative needs the original input, so
 * when the layer runs in place the forward pass saves it in bottom_copy_ and the backward pass
 * reads it there.
 */
#include "kessra/layers/bnll_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Beyond this input the logistic function is 1 in either precision, and the
// exponential is kept finite.
const double kBNLLThreshold = 50;

template <typename Dtype>
void BNLLLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                               const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::Reshape(bottom, top);
  // Only an in-place layer overwrites its input, so the copy takes no shape otherwise.
  if (top[0] == bottom[0]) bottom_copy_.ReshapeLike(*bottom[0]);
}

template <typename Dtype>
void BNLLLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // An empty blob has no memory to read.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  if (top[0] == bottom[0]) {
    // Must come before the loop, which writes over bottom_data when both blobs are the same.
    kessra_copy(count, bottom_data, bottom_copy_.mutable_cpu_data());
  }
  for (int i = 0; i < count; ++i) {
    const double x = bottom_data[i];
    // Both branches are the same function, split so that the exponent is never positive and cannot
    // overflow: x = 1000 gives 1000 + log(1 + 0) = 1000.
    top_data[i] = static_cast<Dtype>(x > 0 ? x + std::log(1. + std::exp(-x))
                                           : std::log(1. + std::exp(x)));
  }
}

template <typename Dtype>
void BNLLLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* bottom_data =
      top[0] == bottom[0] ? bottom_copy_.cpu_data() : bottom[0]->cpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  const Dtype limit = static_cast<Dtype>(kBNLLThreshold);
  for (int i = 0; i < count; ++i) {
    // Without the clamp an input of 200 would become infinity in single precision, and the
    // quotient below NaN.
    const Dtype e = static_cast<Dtype>(
        std::exp(static_cast<double>(std::min(bottom_data[i], limit))));
    bottom_diff[i] = static_cast<Dtype>((top_diff[i] * e) / (e + 1.));
  }
}

INSTANTIATE_CLASS(BNLLLayer);
REGISTER_LAYER_CLASS(BNLL);

}  // namespace kessra
