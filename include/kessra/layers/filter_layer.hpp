// Passes on, from each data bottom, only the items (positions along the first
// axis) that the last bottom, the selector, marks with a non-zero value; the
// backward pass routes each top gradient back to the item it came from.
#ifndef KESSRA_LAYERS_FILTER_LAYER_HPP_
#define KESSRA_LAYERS_FILTER_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms 0 .. B-2 are data, bottom B-1 the selector of shape (N) or
// (N, 1, ..., 1); top t is bottom t with only the selected items. The
// selector takes no gradient: a net gives it propagate_down false, and a
// forced backward pass leaves it out.
template <typename Dtype>
class FilterLayer : public Layer<Dtype> {
 public:
  explicit FilterLayer(const LayerParameter& param)
      : Layer<Dtype>(param), initial_reshape_(false) {}
  ~FilterLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  // Recomputes the selection from the selector's current values. The first
  // reshape after set-up gives the tops the whole batch, so the layers set up
  // after this one see full-batch shapes and the tops' capacity covers every
  // later selection.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Filter"; }
  int MinBottomBlobs() const override { return 2; }
  int MinTopBlobs() const override { return 1; }
  bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index != selector_index_;
  }

 protected:
  // Forward gathers the selected items; backward scatters the top gradients
  // to them and clears every other item's gradient.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // Before a backward pass: top t still holds (at least; set-up gives it the
  // whole batch) the items the last reshape selected, each of bottom t's
  // size, and they lie in bottom t.
  void CheckBackwardShapes(const int t, const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top) const;

  bool initial_reshape_;
  int selector_index_ = -1;  // the last bottom, known from set-up on
  // The positions of the selected items, strictly increasing, from the
  // latest Reshape; backward follows the forward pass before it.
  std::vector<int> selected_items_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_FILTER_LAYER_HPP_
