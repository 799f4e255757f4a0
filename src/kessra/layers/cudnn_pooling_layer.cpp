/*
 * Keeps the cuDNN handle and descriptors for max and average pooling. LayerSetUp translates the
 * pooling method and creates the descriptors, and Reshape brings them up to date with the blobs.
 * The kernel last given to cuDNN is remembered, so the pooling descriptor is rewritten only when
 * the kernel changes.
 */
#include "kessra/layers/cudnn_pooling_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void CuDNNPoolingLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  PoolingLayer<Dtype>::LayerSetUp(bottom, top);
  switch (this->layer_param_.pooling_param().pool()) {
    case PoolingParameter_PoolMethod_MAX:
      pooling_mode_ = CUDNN_POOLING_MAX;
      break;
    case PoolingParameter_PoolMethod_AVE:
      // The divisor is the full window, padding included: a 2 x 2 window that covers a single real
      // value of 8 yields 8 / 4 = 2.
      pooling_mode_ = CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING;
      break;
    default: LOG(FATAL) << "Unknown pooling method.";
  }
  if (Kessra::mode() == Kessra::GPU) EnsureHandle();
  cudnn::newTensorDesc<Dtype>(&bottom_desc_);
  cudnn::newTensorDesc<Dtype>(&top_desc_);
  CUDNN_CHECK(cudnnCreatePoolingDescriptor(&pooling_desc_));
  // Set before SetPoolingDesc, so that the destructor frees the descriptors even if that call
  // stops the set-up.
  handles_setup_ = true;
  SetPoolingDesc();
}

template <typename Dtype>
void CuDNNPoolingLayer<Dtype>::EnsureHandle() {
  if (handle_ == nullptr) CUDNN_CHECK(cudnnCreate(&handle_));
}

// Needs pooling_mode_ and a created pooling_desc_, hence its place at the end of LayerSetUp.
template <typename Dtype>
void CuDNNPoolingLayer<Dtype>::SetPoolingDesc() {
  CUDNN_CHECK(cudnnSetPooling2dDescriptor(
      pooling_desc_, pooling_mode_, this->kernel_h_, this->kernel_w_,
      this->pad_h_, this->pad_w_, this->stride_h_, this->stride_w_));
  desc_kernel_h_ = this->kernel_h_;
  desc_kernel_w_ = this->kernel_w_;
}

template <typename Dtype>
void CuDNNPoolingLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  PoolingLayer<Dtype>::Reshape(bottom, top);
  // An empty blob is never handed to cuDNN, so the descriptors may keep the
  // last shape.
  if (!Describable(bottom, top)) return;
  // Compared after the base class has reshaped, so a kernel it changed is noticed here. Pads and
  // strides are not compared; they are passed along whenever the kernel is described.
  if (this->kernel_h_ != desc_kernel_h_ || this->kernel_w_ != desc_kernel_w_) {
    SetPoolingDesc();
  }
  const int num = bottom[0]->num();
  cudnn::setTensorShape4d<Dtype>(&bottom_desc_, num, this->channels_,
                                 this->height_, this->width_);
  cudnn::setTensorShape4d<Dtype>(&top_desc_, num, this->channels_,
                                 this->pooled_height_, this->pooled_width_);
}

template <typename Dtype>
CuDNNPoolingLayer<Dtype>::~CuDNNPoolingLayer() {
  if (!handles_setup_) return;
  cudnnDestroyTensorDescriptor(bottom_desc_);
  cudnnDestroyTensorDescriptor(top_desc_);
  cudnnDestroyPoolingDescriptor(pooling_desc_);
  if (handle_ != nullptr) cudnnDestroy(handle_);
}

INSTANTIATE_CLASS(CuDNNPoolingLayer);

}  // namespace kessra
