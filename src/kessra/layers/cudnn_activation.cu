#include "kessra/layers/cudnn_activation.hpp"

namespace kessra {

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

template void CuDNNActivation<float>::Forward(Blob<float>*, Blob<float>*);
template void CuDNNActivation<double>::Forward(Blob<double>*, Blob<double>*);
template void CuDNNActivation<float>::Backward(Blob<float>*, Blob<float>*);
template void CuDNNActivation<double>::Backward(Blob<double>*, Blob<double>*);

}  // namespace kessra
