#include "kessra/layers/cudnn_lcn_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNLCNLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  this->EnsureHandle();
  if (bottom[0]->count() == 0) return;
  EnsureWork();
  CUDNN_CHECK(cudnnDivisiveNormalizationForward(
      this->cudnn_handle_, this->lrn_desc_, CUDNN_DIVNORM_PRECOMPUTED_MEANS,
      cudnn::dataType<Dtype>::one, this->bottom_tensor_desc_,
      bottom[0]->gpu_data(), nullptr, work_a_, work_b_,
      cudnn::dataType<Dtype>::zero, this->top_tensor_desc_,
      top[0]->mutable_gpu_data()));
}

template <typename Dtype>
void CuDNNLCNLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& bottom) {
  this->EnsureHandle();
  if (bottom[0]->count() == 0) return;
  EnsureWork();
  CUDNN_CHECK(cudnnDivisiveNormalizationBackward(
      this->cudnn_handle_, this->lrn_desc_, CUDNN_DIVNORM_PRECOMPUTED_MEANS,
      cudnn::dataType<Dtype>::one, this->bottom_tensor_desc_,
      bottom[0]->gpu_data(), nullptr, top[0]->gpu_diff(), work_a_, work_b_,
      cudnn::dataType<Dtype>::zero, this->bottom_tensor_desc_,
      bottom[0]->mutable_gpu_diff(), nullptr));
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNLCNLayer);

}  // namespace kessra
