// Gives its one top a new shape over the very same elements as its one
// bottom: the top uses the bottom's data and diff buffers, so neither pass
// has anything to do.
#ifndef KESSRA_LAYERS_RESHAPE_LAYER_HPP_
#define KESSRA_LAYERS_RESHAPE_LAYER_HPP_

#include <cstdint>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The dims of `shape` replace the bottom's axes from `axis` on, `num_axes` of
// them (-1: all); a dim of 0 copies the bottom's dim at the same place, and
// one dim of -1 takes whatever the element count leaves.
template <typename Dtype>
class ReshapeLayer : public Layer<Dtype> {
 public:
  explicit ReshapeLayer(const LayerParameter& param) : Layer<Dtype>(param) {
    this->reshapes_in_place_ = true;
  }
  ~ReshapeLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Reshape"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  // Positions within `shape` of its 0 dims, in increasing order.
  std::vector<int> copy_axis_indices_;
  // Position within `shape` of its -1 dim, or -1.
  int inferred_axis_ = -1;
  // Product of the dims of `shape` that are neither 0 nor -1, held at
  // just above INT_MAX once it passes it, so it never overflows.
  int64_t fixed_dims_product_ = 1;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_RESHAPE_LAYER_HPP_
