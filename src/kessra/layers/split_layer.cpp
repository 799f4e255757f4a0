#include "kessra/layers/split_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SplitLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  count_ = bottom[0]->count();
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    // Sharing the bottom's data is all the forward pass does, so an in-place
    // top would have its gradient overwritten by the sum in backward.
    CHECK_NE(top[i], bottom[0]) << this->type()
                                << " Layer does not "
                                   "allow in-place computation.";
    top[i]->ReshapeLike(*bottom[0]);
    CHECK_EQ(count_, top[i]->count());
  }
}

// Sharing memory is the same on either device.
template <typename Dtype>
template <typename M>
void SplitLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  // An empty bottom has no memory to share; the empty tops hold nothing
  // either.
  if (count_ == 0) return;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    top[i]->ShareData(*bottom[0]);
  }
}

template <typename Dtype>
template <typename M>
void SplitLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  // An empty blob has no diff to write.
  if (!propagate_down[0] || count_ == 0) return;
  if (top.size() == 1) {
    M::copy(count_, M::diff(*top[0]), M::mutable_diff(*bottom[0]));
    return;
  }
  M::add(count_, M::diff(*top[0]), M::diff(*top[1]),
         M::mutable_diff(*bottom[0]));
  for (int i = 2; i < static_cast<int>(top.size()); ++i) {
    const Dtype* top_diff = M::diff(*top[i]);
    Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
    M::axpy(count_, Dtype(1), top_diff, bottom_diff);
  }
}

KESSRA_DEFINE_DEVICE_PASSES(SplitLayer);

INSTANTIATE_CLASS(SplitLayer);
REGISTER_LAYER_CLASS(Split);

}  // namespace kessra
