// The cuDNN side of the activation layers, compiled once per element type
// for every mode. It only drives the library, so set-up and passes share
// this one source.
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

template <typename Dtype>
void CuDNNActivation<Dtype>::Forward(Blob<Dtype>* bottom, Blob<Dtype>* top) {
  EnsureHandle();
  if (bottom->count() == 0) return;
  const Dtype* bottom_data = bottom->gpu_data();
  Dtype* top_data = top->mutable_gpu_data();
  CUDNN_CHECK(cudnnActivationForward(
      handle_, mode_, cudnn::dataType<Dtype>::one, bottom_desc_, bottom_data,
      cudnn::dataType<Dtype>::zero, top_desc_, top_data));
}

template <typename Dtype>
void CuDNNActivation<Dtype>::Backward(Blob<Dtype>* top, Blob<Dtype>* bottom) {
  EnsureHandle();
  if (bottom->count() == 0) return;
  const Dtype* top_data = top->gpu_data();
  const Dtype* top_diff = top->gpu_diff();
  const Dtype* bottom_data = bottom->gpu_data();
  Dtype* bottom_diff = bottom->mutable_gpu_diff();
  CUDNN_CHECK(cudnnActivationBackward(
      handle_, mode_, cudnn::dataType<Dtype>::one, top_desc_, top_data,
      top_desc_, top_diff, bottom_desc_, bottom_data,
      cudnn::dataType<Dtype>::zero, bottom_desc_, bottom_diff));
}

INSTANTIATE_CLASS(CuDNNActivation);

}  // namespace kessra
