#include <vector>

#include "kessra/layers/split_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SplitLayer<Dtype>::Forward_gpu(const vector<Blob<Dtype>*>& bottom,
                                    const vector<Blob<Dtype>*>& top) {
  // An empty bottom has no memory to share; the empty tops hold nothing
  // either.
  if (count_ == 0) return;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    top[i]->ShareData(*bottom[0]);
  }
}

template <typename Dtype>
void SplitLayer<Dtype>::Backward_gpu(const vector<Blob<Dtype>*>& top,
                                     const vector<bool>& propagate_down,
                                     const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // An empty blob has no diff to write.
  if (count_ == 0) return;
  if (top.size() == 1) {
    kessra_copy(count_, top[0]->gpu_diff(), bottom[0]->mutable_gpu_diff());
    return;
  }
  kessra_gpu_add(count_, top[0]->gpu_diff(), top[1]->gpu_diff(),
                 bottom[0]->mutable_gpu_diff());
  for (int i = 2; i < static_cast<int>(top.size()); ++i) {
    const Dtype* top_diff = top[i]->gpu_diff();
    Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
    kessra_gpu_axpy(count_, Dtype(1), top_diff, bottom_diff);
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(SplitLayer);

}  // namespace kessra
