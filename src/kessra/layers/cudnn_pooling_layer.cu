#include "kessra/layers/cudnn_pooling_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNPoolingLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  if (!Describable(bottom, top)) {
    return PoolingLayer<Dtype>::Forward_gpu(bottom, top);
  }
  EnsureHandle();
  CUDNN_CHECK(cudnnPoolingForward(
      handle_, pooling_desc_, cudnn::dataType<Dtype>::one, bottom_desc_,
      bottom[0]->gpu_data(), cudnn::dataType<Dtype>::zero, top_desc_,
      top[0]->mutable_gpu_data()));
}

template <typename Dtype>
void CuDNNPoolingLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (!Describable(bottom, top)) {
    return PoolingLayer<Dtype>::Backward_gpu(top, propagate_down, bottom);
  }
  EnsureHandle();
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  CUDNN_CHECK(cudnnPoolingBackward(
      handle_, pooling_desc_, cudnn::dataType<Dtype>::one, top_desc_, top_data,
      top_desc_, top_diff, bottom_desc_, bottom_data,
      cudnn::dataType<Dtype>::zero, bottom_desc_, bottom_diff));
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNPoolingLayer);

}  // namespace kessra
