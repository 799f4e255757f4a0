#include "kessra/layers/cudnn_activation.hpp"

namespace kessra {

template <typename Dtype>
void CuDNNActivation<Dtype>::SetUp() {
  if (Kessra::mode() == Kessra::GPU) EnsureHandle();
  cudnn::newTensorDesc<Dtype>(&bottom_desc_);
  cudnn::newTensorDesc<Dtype>(&top_desc_);
  handles_setup_ = true;
}

template <typename Dtype>
void CuDNNActivation<Dtype>::EnsureHandle() {
  if (handle_ == nullptr) CUDNN_CHECK(cudnnCreate(&handle_));
}

template <typename Dtype>
void CuDNNActivation<Dtype>::Reshape(const Blob<Dtype>& bottom) {
  // cuDNN describes no tensor with a zero extent; an empty blob is never
  // handed to it, so the descriptors may keep the last shape.
  if (bottom.count() == 0) return;
  const int n = bottom.num();
  const int c = bottom.channels();
  const int h = bottom.height();
  const int w = bottom.width();
  cudnn::setTensorShape4d<Dtype>(&bottom_desc_, n, c, h, w);
  cudnn::setTensorShape4d<Dtype>(&top_desc_, n, c, h, w);
}

template <typename Dtype>
CuDNNActivation<Dtype>::~CuDNNActivation() {
  if (!handles_setup_) return;
  cudnnDestroyTensorDescriptor(bottom_desc_);
  cudnnDestroyTensorDescriptor(top_desc_);
  if (handle_ != nullptr) cudnnDestroy(handle_);
}

INSTANTIATE_CLASS(CuDNNActivation);

}  // namespace kessra
