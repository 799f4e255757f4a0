// Cuts its one bottom along one axis into consecutive pieces, one per top, in
// top order; backward writes each top's diff back over its piece.
#ifndef KESSRA_LAYERS_SLICE_LAYER_HPP_
#define KESSRA_LAYERS_SLICE_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The cuts are the slice points, or else the axis is split evenly among the
// tops. The axis is `axis` (counted from the end when negative) or the older
// `slice_dim`, never both. A single top is a view of the bottom: both use the
// same data and diff buffers, and the passes move nothing.
template <typename Dtype>
class SliceLayer : public Layer<Dtype> {
 public:
  explicit SliceLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~SliceLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Slice"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int MinTopBlobs() const override { return 1; }
  // One top is a copy onto itself.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                     const std::vector<Blob<Dtype>*>& top) const override {
    return top.size() == 1;
  }

 protected:
  // The pieces cover the bottom's axis exactly, so backward overwrites every
  // element of the bottom's diff.
  KESSRA_LAYER_PASSES(Dtype);

  int slice_outer_count_ = 0;  // the bottom's count before the axis
  int slice_inner_size_ = 0;   // the bottom's count after the axis
  int slice_axis_ = 0;
  std::vector<int> slice_point_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SLICE_LAYER_HPP_
