#include <vector>

#include "kessra/layers/cudnn_softmax_layer.hpp"

namespace kessra {

template <typename Dtype>
void CuDNNSoftmaxLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  EnsureHandle();
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  CUDNN_CHECK(cudnnSoftmaxForward(
      cudnn_handle_, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL,
      cudnn::dataType<Dtype>::one, bottom_tensor_desc_, bottom_data,
      cudnn::dataType<Dtype>::zero, top_tensor_desc_, top_data));
}

template <typename Dtype>
void CuDNNSoftmaxLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  EnsureHandle();
  if (bottom[0]->count() == 0) return;
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  CUDNN_CHECK(cudnnSoftmaxBackward(
      cudnn_handle_, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL,
      cudnn::dataType<Dtype>::one, top_tensor_desc_, top_data, top_tensor_desc_,
      top_diff, cudnn::dataType<Dtype>::zero, bottom_tensor_desc_,
      bottom_diff));
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNSoftmaxLayer);

}  // namespace kessra
