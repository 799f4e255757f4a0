// Repeats the bottom `tiles` times along one axis: for every index of the
// axes before it, the whole block from that axis on is copied `tiles` times,
// one copy after the other. The backward pass sums the copies' gradients.
#ifndef KESSRA_LAYERS_TILE_LAYER_HPP_
#define KESSRA_LAYERS_TILE_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class TileLayer : public Layer<Dtype> {
 public:
  explicit TileLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~TileLayer() override {}
  // Reads tile_param and follows the bottom's shape at every pass.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Tile"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  // One tile is a copy onto itself.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return this->layer_param_.tile_param().tiles() == 1;
  }

 protected:
  // Both backward passes add the copies' gradients in increasing copy
  // order, so the CPU and GPU results are the same.
  KESSRA_LAYER_PASSES(Dtype);

  // Signed, so that a negative tiles value is seen as such; the top's count
  // is at most INT_MAX, so every size fits.
  int axis_ = 0;
  int tiles_ = 0;
  // The bottom is outer_count_ blocks of inner_count_ elements, the block
  // running from the repeated axis to the last.
  int outer_count_ = 0;
  int inner_count_ = 0;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_TILE_LAYER_HPP_
