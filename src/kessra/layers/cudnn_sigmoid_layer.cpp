/*
 * Lets the sigmoid layer carry cuDNN state in cudnn_, which is set up after the base class and
 * then follows the shape of the first input blob at each reshape.
 */
#include "kessra/layers/cudnn_sigmoid_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNSigmoidLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  SigmoidLayer<Dtype>::LayerSetUp(bottom, top);
  cudnn_.SetUp();
}

template <typename Dtype>
void CuDNNSigmoidLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  SigmoidLayer<Dtype>::Reshape(bottom, top);
  cudnn_.Reshape(*bottom[0]);
}

INSTANTIATE_CLASS(CuDNNSigmoidLayer);

}  // namespace kessra
