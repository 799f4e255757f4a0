// The base of the layers that turn predictions and targets into one scalar:
// the losses, and the accuracy measures that share their shape.
#ifndef KESSRA_LAYERS_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the predictions, then the labels or targets, with equal num. Top:
// one scalar, made automatically when the description names none. A
// description without loss_weight gets a weight of 1, so the layer's loss
// counts; forced backward never reaches the label bottom.
template <typename Dtype>
class LossLayer : public Layer<Dtype> {
 public:
  explicit LossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Derived types that override it run this one first to get the default
  // loss weight.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  int ExactNumBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AutoTopBlobs() const override { return true; }
  bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index != 1;
  }
};

// Stops unless bottom 1 has as many items as bottom 0. Reshape checks it, and
// a backward pass that reads a label per item checks it again: the bottoms
// may have been reshaped since the forward pass.
template <typename Dtype>
inline void CheckSameNumber(const std::vector<Blob<Dtype>*>& bottom) {
  CHECK_EQ(bottom[0]->num(), bottom[1]->num())
      << "The data and label should have the same number.";
}

// Writes a loss of 0 and returns true when a forward pass has nothing to sum:
// n, the items or elements it reads, is 0. An empty batch costs nothing, and
// it has no item to divide by.
template <typename Dtype>
inline bool ZeroLossIfEmpty(int n, const std::vector<Blob<Dtype>*>& top) {
  if (n != 0) return false;
  top[0]->mutable_cpu_data()[0] = 0;
  return true;
}

// Stops a backward pass when bottom `index` no longer has as many elements as
// `formed`, the buffer (named by `what`) that the last forward pass formed
// over it: after a reshape since, the pass would read or write past the end
// of one of them.
template <typename Dtype>
inline void CheckBackwardFits(const char* layer_type, int index,
                              const Blob<Dtype>& bottom, const char* what,
                              const Blob<Dtype>& formed) {
  CHECK_EQ(bottom.count(), formed.count())
      << layer_type << " backward: bottom " << index << " of shape "
      << bottom.shape_string() << " does not fit the " << what << " of shape "
      << formed.shape_string()
      << " its last forward pass formed; run forward before backward.";
}

// Stops a backward pass that is asked for the gradient of bottom 1: labels
// take none.
void RefuseLabelGradient(const char* layer_type,
                         const std::vector<bool>& propagate_down);

}  // namespace kessra

#endif  // KESSRA_LAYERS_LOSS_LAYER_HPP_
