#include <vector>

#include "kessra/layers/cudnn_relu_layer.hpp"

namespace kessra {

template <typename Dtype>
void CuDNNReLULayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  if (this->layer_param_.relu_param().negative_slope() != 0) {
    return ReLULayer<Dtype>::Forward_gpu(bottom, top);
  }
  EnsureHandle();
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  CUDNN_CHECK(cudnnActivationForward(
      handle_, CUDNN_ACTIVATION_RELU, cudnn::dataType<Dtype>::one, bottom_desc_,
      bottom_data, cudnn::dataType<Dtype>::zero, top_desc_, top_data));
}

template <typename Dtype>
void CuDNNReLULayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (this->layer_param_.relu_param().negative_slope() != 0) {
    return ReLULayer<Dtype>::Backward_gpu(top, propagate_down, bottom);
  }
  EnsureHandle();
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  CUDNN_CHECK(cudnnActivationBackward(
      handle_, CUDNN_ACTIVATION_RELU, cudnn::dataType<Dtype>::one, top_desc_,
      top_data, top_desc_, top_diff, bottom_desc_, bottom_data,
      cudnn::dataType<Dtype>::zero, bottom_desc_, bottom_diff));
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNReLULayer);

}  // namespace kessra
