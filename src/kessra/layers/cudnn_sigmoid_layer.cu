#include <vector>

#include "kessra/layers/cudnn_sigmoid_layer.hpp"

namespace kessra {

template <typename Dtype>
void CuDNNSigmoidLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  EnsureHandle();
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  CUDNN_CHECK(cudnnActivationForward(handle_, CUDNN_ACTIVATION_SIGMOID,
                                     cudnn::dataType<Dtype>::one, bottom_desc_,
                                     bottom_data, cudnn::dataType<Dtype>::zero,
                                     top_desc_, top_data));
}

template <typename Dtype>
void CuDNNSigmoidLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  EnsureHandle();
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  CUDNN_CHECK(cudnnActivationBackward(
      handle_, CUDNN_ACTIVATION_SIGMOID, cudnn::dataType<Dtype>::one, top_desc_,
      top_data, top_desc_, top_diff, bottom_desc_, bottom_data,
      cudnn::dataType<Dtype>::zero, bottom_desc_, bottom_diff));
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNSigmoidLayer);

}  // namespace kessra
