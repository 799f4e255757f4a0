// The softmax with its GPU passes on cuDNN's softmax.
#ifndef KESSRA_LAYERS_CUDNN_SOFTMAX_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_SOFTMAX_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/softmax_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"

namespace kessra {

// Type string, blob counts, shapes and CPU passes are SoftmaxLayer's. Any
// bottom shape and axis is handed to cuDNN as the tensor
// (outer_num_, C, inner_num_, 1), whose per-(n, h, w) softmax over C is the
// softmax along the axis.
template <typename Dtype>
class CuDNNSoftmaxLayer : public SoftmaxLayer<Dtype> {
 public:
  explicit CuDNNSoftmaxLayer(const LayerParameter& param)
      : SoftmaxLayer<Dtype>(param),
        handles_ready_(false),
        cudnn_handle_(nullptr) {}
  ~CuDNNSoftmaxLayer() override;
  // Creates the tensor descriptors, and the handle when the calling thread is
  // in GPU mode: a handle needs a device, so in CPU mode the first GPU pass
  // creates it. A net that never leaves the CPU thus sets up on a machine
  // without a GPU.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

 protected:
  // Unlike SoftmaxLayer's passes, backward leaves the bottom diff alone when
  // propagate_down[0] is false.
  KESSRA_LAYER_GPU_PASSES(Dtype);

 private:
  void EnsureHandle();

  bool handles_ready_;
  cudnnHandle_t cudnn_handle_;  // null until created
  cudnnTensorDescriptor_t bottom_tensor_desc_;
  cudnnTensorDescriptor_t top_tensor_desc_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_SOFTMAX_LAYER_HPP_
