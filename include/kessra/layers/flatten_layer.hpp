// Merges a run of consecutive axes of its one bottom into one axis of its one
// top, over the same elements: forward hands the top the bottom's data
// buffer, backward hands the bottom the top's diff buffer.
#ifndef KESSRA_LAYERS_FLATTEN_LAYER_HPP_
#define KESSRA_LAYERS_FLATTEN_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The run is `axis` to `end_axis`, both inclusive and counted from the end
// when negative; by default every axis after the first, so (N, C, H, W)
// becomes (N, C*H*W).
template <typename Dtype>
class FlattenLayer : public Layer<Dtype> {
 public:
  explicit FlattenLayer(const LayerParameter& param) : Layer<Dtype>(param) {
    this->reshapes_in_place_ = true;
  }
  ~FlattenLayer() override {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Flatten"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // Only buffers change hands, so GPU mode runs these same passes. Backward
  // shares the diff whatever propagate_down says.
  KESSRA_LAYER_CPU_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_FLATTEN_LAYER_HPP_
