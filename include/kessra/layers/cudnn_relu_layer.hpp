// The rectifier with its GPU passes on cuDNN's activation primitives.
#ifndef KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"

namespace kessra {

// Type string, blob counts and CPU passes are ReLULayer's, so in CPU mode it
// computes exactly what the plain layer computes.
// Only the plain rectifier goes through cuDNN: with a non-zero
// negative_slope the GPU passes are ReLULayer's kernels.
template <typename Dtype>
class CuDNNReLULayer : public ReLULayer<Dtype> {
 public:
  explicit CuDNNReLULayer(const LayerParameter& param)
      : ReLULayer<Dtype>(param), handles_setup_(false), handle_(nullptr) {}
  virtual ~CuDNNReLULayer();
  // Creates the tensor descriptors, and the handle when the calling thread is
  // in GPU mode: a handle needs a device, so in CPU mode the first GPU pass
  // creates it. A net that never leaves the CPU thus sets up on a machine
  // without a GPU.
  virtual void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                          const std::vector<Blob<Dtype>*>& top);
  // Describes both blobs as dense (num, channels, height, width) tensors.
  virtual void Reshape(const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top);

 protected:
  virtual void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top);
  virtual void Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                            const std::vector<bool>& propagate_down,
                            const std::vector<Blob<Dtype>*>& bottom);

 private:
  void EnsureHandle();

  bool handles_setup_;
  cudnnHandle_t handle_;  // null until created
  cudnnTensorDescriptor_t bottom_desc_;
  cudnnTensorDescriptor_t top_desc_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_
