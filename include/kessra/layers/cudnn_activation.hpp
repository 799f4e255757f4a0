// The cuDNN side of an elementwise activation layer: one handle, the
// descriptors of bottom and top, and the passes in the layer's activation
// mode. The cuDNN rectifier, logistic and hyperbolic tangent layers each hold
// one and differ only in the mode they give it.
#ifndef KESSRA_LAYERS_CUDNN_ACTIVATION_HPP_
#define KESSRA_LAYERS_CUDNN_ACTIVATION_HPP_

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/util/cudnn.hpp"

namespace kessra {

template <typename Dtype>
class CuDNNActivation {
 public:
  explicit CuDNNActivation(cudnnActivationMode_t mode)
      : mode_(mode), handles_setup_(false), handle_(nullptr) {}
  ~CuDNNActivation();

  // Creates the tensor descriptors, and the handle when the calling thread is
  // in GPU mode: a handle needs a device, so in CPU mode the first GPU pass
  // creates it. A net that never leaves the CPU thus sets up on a machine
  // without a GPU.
  void SetUp();
  // Describes bottom and top alike as a dense (num, channels, height, width)
  // tensor of bottom's shape.
  void Reshape(const Blob<Dtype>& bottom);
  // bottom and top may be one blob: cuDNN computes in place.
  void Forward(Blob<Dtype>* bottom, Blob<Dtype>* top);
  // Writes bottom's diff from top's data and diff and bottom's data.
  void Backward(Blob<Dtype>* top, Blob<Dtype>* bottom);

 private:
  void EnsureHandle();

  const cudnnActivationMode_t mode_;
  bool handles_setup_;
  cudnnHandle_t handle_;  // null until created
  cudnnTensorDescriptor_t bottom_desc_;
  cudnnTensorDescriptor_t top_desc_;

  DISABLE_COPY_AND_ASSIGN(CuDNNActivation);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_ACTIVATION_HPP_
