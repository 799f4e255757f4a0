/*
 * Pairs the TanH layer with the cuDNN helper cudnn_, which is set up once after the base class and
 * told the first input blob's shape again at every reshape.
 */
#include "kessra/layers/cudnn_tanh_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNTanHLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  TanHLayer<Dtype>::LayerSetUp(bottom, top);
  cudnn_.SetUp();
}

template <typename Dtype>
void CuDNNTanHLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  TanHLayer<Dtype>::Reshape(bottom, top);
  cudnn_.Reshape(*bottom[0]);
}

INSTANTIATE_CLASS(CuDNNTanHLayer);

}  // namespace kessra
