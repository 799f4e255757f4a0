// The rectifier with its GPU passes on cuDNN's activation primitives.
#ifndef KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/cudnn_activation.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Type string, blob counts and CPU passes are ReLULayer's, so in CPU mode it
// computes exactly what the plain layer computes.
// Only the plain rectifier goes through cuDNN: with a non-zero
// negative_slope the GPU passes are ReLULayer's kernels.
template <typename Dtype>
class CuDNNReLULayer : public ReLULayer<Dtype> {
 public:
  explicit CuDNNReLULayer(const LayerParameter& param)
      : ReLULayer<Dtype>(param), cudnn_(CUDNN_ACTIVATION_RELU) {}
  // Sets up the cuDNN side as CuDNNActivation::SetUp describes: without a
  // device this succeeds in CPU mode only.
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
  CuDNNActivation<Dtype> cudnn_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_RELU_LAYER_HPP_
