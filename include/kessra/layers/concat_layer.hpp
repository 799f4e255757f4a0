// Joins its bottoms into one top along one axis, in bottom order; backward
// hands each bottom the part of the top's diff that lies over it.
#ifndef KESSRA_LAYERS_CONCAT_LAYER_HPP_
#define KESSRA_LAYERS_CONCAT_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The axis is `axis` (counted from the end when negative) or the older
// `concat_dim`, never both. A single bottom makes the top a view of it: both
// use the same data and diff buffers, and the passes move nothing.
template <typename Dtype>
class ConcatLayer : public Layer<Dtype> {
 public:
  explicit ConcatLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~ConcatLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Concat"; }
  int MinBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  // One bottom is a copy onto itself; with several, the top is a new array
  // whose reshape would reshape a bottom the copies read.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& bottom,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return bottom.size() == 1;
  }

 protected:
  // Backward overwrites the diffs of the bottoms whose flag is set.
  KESSRA_LAYER_PASSES(Dtype);

  int concat_outer_count_ = 0;  // bottom 0's count before the axis
  int concat_inner_size_ = 0;   // bottom 0's count after the axis
  int concat_axis_ = 0;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CONCAT_LAYER_HPP_
