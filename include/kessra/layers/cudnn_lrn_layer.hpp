// Local response normalization across channels with the GPU passes on
// cuDNN.
#ifndef KESSRA_LAYERS_CUDNN_LRN_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_LRN_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/lrn_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"

namespace kessra {

// Settings, shapes and CPU passes are LRNLayer's. Set-up creates the handle
// only in GPU mode (a handle needs a device), otherwise the first GPU pass
// does, so a net that stays on the CPU sets up on a machine without a GPU.
// Every reshape hands the window, alpha, beta and k to cuDNN, which stops
// the process on settings outside its limits.
template <typename Dtype>
class CuDNNLRNLayer : public LRNLayer<Dtype> {
 public:
  explicit CuDNNLRNLayer(const LayerParameter& param)
      : LRNLayer<Dtype>(param), handles_ready_(false), cudnn_handle_(nullptr) {}
  ~CuDNNLRNLayer() override;
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

 protected:
  // Backward writes bottom's diff whatever propagate_down says.
  KESSRA_LAYER_GPU_PASSES(Dtype);

  void EnsureHandle();

  bool handles_ready_;
  cudnnHandle_t cudnn_handle_;  // null until created
  cudnnLRNDescriptor_t lrn_desc_;
  cudnnTensorDescriptor_t bottom_tensor_desc_, top_tensor_desc_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_LRN_LAYER_HPP_
