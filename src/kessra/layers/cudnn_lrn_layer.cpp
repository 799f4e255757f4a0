/*
 * Keeps the cuDNN state for local response normalization: a handle, the normalization descriptor
 * and one tensor descriptor each for input and output. LayerSetUp creates the descriptors, Reshape
 * writes parameters and sizes into them, and the destructor releases them. The handle is created
 * apart from them, in GPU mode or at a later EnsureHandle.
 */
#include "kessra/layers/cudnn_lrn_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNLRNLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  LRNLayer<Dtype>::LayerSetUp(bottom, top);
  if (Kessra::mode() == Kessra::GPU) EnsureHandle();
  CUDNN_CHECK(cudnnCreateLRNDescriptor(&lrn_desc_));
  cudnn::newTensorDesc<Dtype>(&bottom_tensor_desc_);
  cudnn::newTensorDesc<Dtype>(&top_tensor_desc_);
  // Set last, because the destructor takes it as proof that all three descriptors exist.
  handles_ready_ = true;
}

template <typename Dtype>
void CuDNNLRNLayer<Dtype>::EnsureHandle() {
  if (cudnn_handle_ == nullptr) CUDNN_CHECK(cudnnCreate(&cudnn_handle_));
}

template <typename Dtype>
void CuDNNLRNLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  LRNLayer<Dtype>::Reshape(bottom, top);
  CUDNN_CHECK(cudnnSetLRNDescriptor(
      lrn_desc_, static_cast<unsigned>(this->size_),
      static_cast<double>(this->alpha_), static_cast<double>(this->beta_),
      static_cast<double>(this->k_)));
  // An empty blob is never handed to cuDNN, so the tensor descriptors may
  // keep the last shape.
  if (bottom[0]->count() == 0) return;
  // Input and output get the same four extents, as normalization changes values but not the shape.
  cudnn::setTensorShape4d<Dtype>(&bottom_tensor_desc_, this->num_,
                                 this->channels_, this->height_, this->width_);
  cudnn::setTensorShape4d<Dtype>(&top_tensor_desc_, this->num_, this->channels_,
                                 this->height_, this->width_);
}

template <typename Dtype>
CuDNNLRNLayer<Dtype>::~CuDNNLRNLayer() {
  if (!handles_ready_) return;
  cudnnDestroyTensorDescriptor(bottom_tensor_desc_);
  cudnnDestroyTensorDescriptor(top_tensor_desc_);
  cudnnDestroyLRNDescriptor(lrn_desc_);
  // Still null if the layer was never used in GPU mode.
  if (cudnn_handle_ != nullptr) cudnnDestroy(cudnn_handle_);
}

INSTANTIATE_CLASS(CuDNNLRNLayer);

}  // namespace kessra
