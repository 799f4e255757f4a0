#include <vector>

#include "kessra/layers/euclidean_loss_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void EuclideanLossLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  if (count == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  kessra_gpu_sub(count, bottom[0]->gpu_data(), bottom[1]->gpu_data(),
                 diff_.mutable_gpu_data());
  Dtype dot;
  kessra_gpu_dot(count, diff_.gpu_data(), diff_.gpu_data(), &dot);
  top[0]->mutable_cpu_data()[0] = dot / bottom[0]->num() / Dtype(2);
}

template <typename Dtype>
void EuclideanLossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  for (int i = 0; i < 2; ++i) {
    if (!propagate_down[i] || bottom[i]->count() == 0) continue;
    const Dtype sign = (i == 0) ? 1 : -1;
    const Dtype alpha = sign * top[0]->cpu_diff()[0] / bottom[i]->num();
    kessra_gpu_axpby(bottom[i]->count(), alpha, diff_.gpu_data(), Dtype(0),
                     bottom[i]->mutable_gpu_diff());
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(EuclideanLossLayer);

}  // namespace kessra
