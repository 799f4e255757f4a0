#include <vector>

#include "kessra/layers/cudnn_tanh_layer.hpp"

namespace kessra {

template <typename Dtype>
void CuDNNTanHLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  cudnn_.Forward(bottom[0], top[0]);
}

template <typename Dtype>
void CuDNNTanHLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  cudnn_.Backward(top[0], bottom[0]);
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNTanHLayer);

}  // namespace kessra
