// The cuDNN variants of the elementwise activations: one handle, the
// descriptors of bottom and top, and the GPU passes in one of cuDNN's
// activation modes. The rectifier, logistic and hyperbolic tangent variants
// are CuDNNActivationLayer over their plain class and their mode.
#ifndef KESSRA_LAYERS_CUDNN_ACTIVATION_HPP_
#define KESSRA_LAYERS_CUDNN_ACTIVATION_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"

namespace kessra {

// The cuDNN side, compiled once per element type whatever the mode.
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

// Type string, blob counts and CPU passes are Plain's, so in CPU mode it
// computes exactly what the plain layer computes. cuDNN's rectifier has no
// slope: with a non-zero negative_slope the GPU passes of the rectifier are
// Plain's kernels.
template <typename Dtype, template <typename> class Plain,
          cudnnActivationMode_t Mode>
class CuDNNActivationLayer : public Plain<Dtype> {
 public:
  explicit CuDNNActivationLayer(const LayerParameter& param)
      : Plain<Dtype>(param), cudnn_(Mode) {}
  // Sets up the cuDNN side as CuDNNActivation::SetUp describes: without a
  // device this succeeds in CPU mode only.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override {
    Plain<Dtype>::LayerSetUp(bottom, top);
    cudnn_.SetUp();
  }
  // Describes both blobs as dense (num, channels, height, width) tensors.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override {
    Plain<Dtype>::Reshape(bottom, top);
    cudnn_.Reshape(*bottom[0]);
  }

 protected:
  KESSRA_LAYER_GPU_PASSES(Dtype);

 private:
  bool RunsOnCuDNN() const {
    return Mode != CUDNN_ACTIVATION_RELU ||
           this->layer_param_.relu_param().negative_slope() == 0;
  }

  CuDNNActivation<Dtype> cudnn_;
};

template <typename Dtype, template <typename> class Plain,
          cudnnActivationMode_t Mode>
void CuDNNActivationLayer<Dtype, Plain, Mode>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  if (!RunsOnCuDNN()) return Plain<Dtype>::Forward_gpu(bottom, top);
  cudnn_.Forward(bottom[0], top[0]);
}

template <typename Dtype, template <typename> class Plain,
          cudnnActivationMode_t Mode>
void CuDNNActivationLayer<Dtype, Plain, Mode>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (!RunsOnCuDNN()) {
    return Plain<Dtype>::Backward_gpu(top, propagate_down, bottom);
  }
  cudnn_.Backward(top[0], bottom[0]);
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_ACTIVATION_HPP_
