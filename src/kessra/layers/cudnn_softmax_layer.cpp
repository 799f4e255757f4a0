/*
 * Keeps a cuDNN handle and two tensor descriptors for softmax along one axis. LayerSetUp creates
 * the descriptors, and Reshape folds a blob of any rank into the four extents cuDNN expects.
 */
#include "kessra/layers/cudnn_softmax_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNSoftmaxLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  if (Kessra::mode() == Kessra::GPU) EnsureHandle();
  cudnn::newTensorDesc<Dtype>(&bottom_tensor_desc_);
  cudnn::newTensorDesc<Dtype>(&top_tensor_desc_);
  handles_ready_ = true;
}

template <typename Dtype>
void CuDNNSoftmaxLayer<Dtype>::EnsureHandle() {
  if (cudnn_handle_ == nullptr) CUDNN_CHECK(cudnnCreate(&cudnn_handle_));
}

template <typename Dtype>
void CuDNNSoftmaxLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  SoftmaxLayer<Dtype>::Reshape(bottom, top);
  // cuDNN describes no tensor with a zero extent; an empty blob is never
  // handed to it, so the descriptors may keep the last shape.
  if (bottom[0]->count() == 0) return;
  // The softmax axis takes the channel place and what follows it is folded into the height: an
  // outer_num_ of 2, 3 classes and an inner_num_ of 20 become 2 x 3 x 20 x 1.
  const int n = this->outer_num_;
  const int c = bottom[0]->shape(this->softmax_axis_);
  const int h = this->inner_num_;
  cudnn::setTensorShape4d<Dtype>(&bottom_tensor_desc_, n, c, h, 1);
  cudnn::setTensorShape4d<Dtype>(&top_tensor_desc_, n, c, h, 1);
}

template <typename Dtype>
CuDNNSoftmaxLayer<Dtype>::~CuDNNSoftmaxLayer() {
  // Before LayerSetUp has finished, the descriptor members cannot be relied on to hold anything to
  // destroy.
  if (!handles_ready_) return;
  cudnnDestroyTensorDescriptor(bottom_tensor_desc_);
  cudnnDestroyTensorDescriptor(top_tensor_desc_);
  if (cudnn_handle_ != nullptr) cudnnDestroy(cudnn_handle_);
}

INSTANTIATE_CLASS(CuDNNSoftmaxLayer);

}  // namespace kessra
