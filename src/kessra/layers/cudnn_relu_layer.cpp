#include "kessra/layers/cudnn_relu_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNReLULayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  ReLULayer<Dtype>::LayerSetUp(bottom, top);
  if (Kessra::mode() == Kessra::GPU) EnsureHandle();
  cudnn::newTensorDesc<Dtype>(&bottom_desc_);
  cudnn::newTensorDesc<Dtype>(&top_desc_);
  handles_setup_ = true;
}

template <typename Dtype>
void CuDNNReLULayer<Dtype>::EnsureHandle() {
  if (handle_ == nullptr) CUDNN_CHECK(cudnnCreate(&handle_));
}

template <typename Dtype>
void CuDNNReLULayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  ReLULayer<Dtype>::Reshape(bottom, top);
  const int n = bottom[0]->num();
  const int c = bottom[0]->channels();
  const int h = bottom[0]->height();
  const int w = bottom[0]->width();
  cudnn::setTensorShape4d<Dtype>(&bottom_desc_, n, c, h, w);
  cudnn::setTensorShape4d<Dtype>(&top_desc_, n, c, h, w);
}

template <typename Dtype>
CuDNNReLULayer<Dtype>::~CuDNNReLULayer() {
  if (!handles_setup_) return;
  cudnnDestroyTensorDescriptor(bottom_desc_);
  cudnnDestroyTensorDescriptor(top_desc_);
  if (handle_ != nullptr) cudnnDestroy(handle_);
}

INSTANTIATE_CLASS(CuDNNReLULayer);

}  // namespace kessra
