// The cross-entropy between the sigmoid of every score and a target of the
// same position, for independent (multi-label) targets.
#ifndef KESSRA_LAYERS_SIGMOID_CROSS_ENTROPY_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_SIGMOID_CROSS_ENTROPY_LOSS_LAYER_HPP_

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/layers/sigmoid_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the scores and one target per score (values in [0, 1] are meant;
// none is refused). The loss sums, over every element,
//
//   max(x, 0) - x t + log(1 + exp(-|x|)),
//
// which never takes exp of a positive number, and divides by num.
//
// The sigmoid is a plain SigmoidLayer built from this layer's description,
// not through the registry: no engine applies to it. Its output serves the
// backward pass; the loss itself is summed from the scores on the host, in
// both modes.
template <typename Dtype>
class SigmoidCrossEntropyLossLayer : public LossLayer<Dtype> {
 public:
  explicit SigmoidCrossEntropyLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param),
        sigmoid_layer_(new SigmoidLayer<Dtype>(param)),
        sigmoid_output_(new Blob<Dtype>()) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "SigmoidCrossEntropyLoss"; }

 protected:
  // The forward pass is the same in both modes: the inner sigmoid runs on
  // the thread's device, and the sum on the host.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  std::shared_ptr<SigmoidLayer<Dtype>> sigmoid_layer_;
  // The sigmoid of bottom 0 from the last forward pass.
  std::shared_ptr<Blob<Dtype>> sigmoid_output_;
  std::vector<Blob<Dtype>*> sigmoid_bottom_vec_;
  std::vector<Blob<Dtype>*> sigmoid_top_vec_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SIGMOID_CROSS_ENTROPY_LOSS_LAYER_HPP_
