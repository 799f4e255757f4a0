#include "kessra/layers/split_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SplitLayer<Dtype>::Reshape(const vector<Blob<Dtype>*>& bottom,
                                const vector<Blob<Dtype>*>& top) {
  count_ = bottom[0]->count();
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    // Sharing the bottom's data is all the forward pass does, so an in-place
    // top would have its gradient overwritten by the sum in backward.
    CHECK_NE(top[i], bottom[0]) << this->type() << " Layer does not "
        "allow in-place computation.";
    top[i]->ReshapeLike(*bottom[0]);
    CHECK_EQ(count_, top[i]->count());
  }
}

template <typename Dtype>
void SplitLayer<Dtype>::Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                                    const vector<Blob<Dtype>*>& top) {
  // An empty bottom has no memory to share; the empty tops hold nothing
  // either.
  if (count_ == 0) return;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    top[i]->ShareData(*bottom[0]);
  }
}

template <typename Dtype>
void SplitLayer<Dtype>::Backward_cpu(const vector<Blob<Dtype>*>& top,
                                     const vector<bool>& propagate_down,
                                     const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // An empty blob has no diff to write.
  if (count_ == 0) return;
  if (top.size() == 1) {
    kessra_copy(count_, top[0]->cpu_diff(), bottom[0]->mutable_cpu_diff());
    return;
  }
  kessra_add(count_, top[0]->cpu_diff(), top[1]->cpu_diff(),
             bottom[0]->mutable_cpu_diff());
  for (int i = 2; i < static_cast<int>(top.size()); ++i) {
    const Dtype* top_diff = top[i]->cpu_diff();
    Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
    kessra_axpy(count_, Dtype(1), top_diff, bottom_diff);
  }
}

INSTANTIATE_CLASS(SplitLayer);
REGISTER_LAYER_CLASS(Split);

}  // namespace kessra
