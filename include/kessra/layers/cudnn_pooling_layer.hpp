// MAX and AVE pooling with the GPU passes on cuDNN.
#ifndef KESSRA_LAYERS_CUDNN_POOLING_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_POOLING_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"

namespace kessra {

// Settings, shapes and CPU passes are PoolingLayer's; it has one top, never
// the mask top. Set-up creates the handle only in GPU mode (a handle needs a
// device), otherwise the first GPU pass does, so a net that stays on the CPU
// sets up on a machine without a GPU. STOCHASTIC stops set-up with "Unknown
// pooling method.".
template <typename Dtype>
class CuDNNPoolingLayer : public PoolingLayer<Dtype> {
 public:
  explicit CuDNNPoolingLayer(const LayerParameter& param)
      : PoolingLayer<Dtype>(param), handles_setup_(false), handle_(nullptr) {}
  ~CuDNNPoolingLayer() override;
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  // Describes bottom and top afresh; with global pooling the window follows
  // the bottom's size, so the pooling descriptor is set again when it
  // changes.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  int ExactNumTopBlobs() const override { return 1; }
  int MinTopBlobs() const override { return -1; }

 protected:
  // Backward overwrites the bottom diff. A bottom or top without elements,
  // which cuDNN cannot describe, runs the plain GPU passes.
  KESSRA_LAYER_GPU_PASSES(Dtype);

  bool handles_setup_;
  cudnnHandle_t handle_;  // null until created
  cudnnTensorDescriptor_t bottom_desc_, top_desc_;
  cudnnPoolingDescriptor_t pooling_desc_;
  cudnnPoolingMode_t pooling_mode_;

 private:
  void EnsureHandle();
  void SetPoolingDesc();
  bool Describable(const std::vector<Blob<Dtype>*>& bottom,
                   const std::vector<Blob<Dtype>*>& top) const {
    return bottom[0]->count() > 0 && top[0]->count() > 0;
  }

  // The window the pooling descriptor holds.
  int desc_kernel_h_ = 0, desc_kernel_w_ = 0;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_POOLING_LAYER_HPP_
