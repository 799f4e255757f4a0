/*
 * Connects the ReLU layer to its cuDNN helper, cudnn_: the base class runs first in both steps,
 * then the helper is set up once and given the input blob at every reshape.
 */
#include "kessra/layers/cudnn_relu_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNReLULayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  ReLULayer<Dtype>::LayerSetUp(bottom, top);
  cudnn_.SetUp();
}

template <typename Dtype>
void CuDNNReLULayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  ReLULayer<Dtype>::Reshape(bottom, top);
  cudnn_.Reshape(*bottom[0]);
}

INSTANTIATE_CLASS(CuDNNReLULayer);

}  // namespace kessra
