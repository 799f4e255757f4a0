#include "kessra/layers/cudnn_lrn_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNLRNLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  EnsureHandle();
  if (bottom[0]->count() == 0) return;
  CUDNN_CHECK(cudnnLRNCrossChannelForward(
      cudnn_handle_, lrn_desc_, CUDNN_LRN_CROSS_CHANNEL_DIM1,
      cudnn::dataType<Dtype>::one, bottom_tensor_desc_, bottom[0]->gpu_data(),
      cudnn::dataType<Dtype>::zero, top_tensor_desc_,
      top[0]->mutable_gpu_data()));
}

template <typename Dtype>
void CuDNNLRNLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& bottom) {
  EnsureHandle();
  if (bottom[0]->count() == 0) return;
  CUDNN_CHECK(cudnnLRNCrossChannelBackward(
      cudnn_handle_, lrn_desc_, CUDNN_LRN_CROSS_CHANNEL_DIM1,
      cudnn::dataType<Dtype>::one, top_tensor_desc_, top[0]->gpu_data(),
      top_tensor_desc_, top[0]->gpu_diff(), bottom_tensor_desc_,
      bottom[0]->gpu_data(), cudnn::dataType<Dtype>::zero, bottom_tensor_desc_,
      bottom[0]->mutable_gpu_diff()));
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNLRNLayer);

}  // namespace kessra
