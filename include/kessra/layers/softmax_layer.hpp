// Probabilities along one axis: at every position outside softmax_param.axis
// the values along it are shifted by their maximum, exponentiated and
// divided by their sum.
#ifndef KESSRA_LAYERS_SOFTMAX_LAYER_HPP_
#define KESSRA_LAYERS_SOFTMAX_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The bottom is read as (outer_num_, C, inner_num_), row-major: position
// (o, k) owns the C elements o * C * inner_num_ + c * inner_num_ + k.
template <typename Dtype>
class SoftmaxLayer : public Layer<Dtype> {
 public:
  explicit SoftmaxLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Softmax"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  // Both passes read only the top once it is written.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return true;
  }

 protected:
  // Backward writes the bottom diff whatever propagate_down says.
  KESSRA_LAYER_PASSES(Dtype);

  int outer_num_;
  int inner_num_;
  int softmax_axis_;
  Blob<Dtype> channel_ones_;      // [C], all 1
  Blob<Dtype> position_scratch_;  // one value per position
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SOFTMAX_LAYER_HPP_
