#include <vector>

#include "kessra/layers/filter_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// The same item copies as the CPU passes, between device buffers; the copy
// routine moves whole items, so no kernel of its own is needed.
template <typename Dtype>
void FilterLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  const int num_selected = static_cast<int>(selected_items_.size());
  for (int t = 0; t < static_cast<int>(top.size()); ++t) {
    const int dim = bottom[t]->count(1);
    if (num_selected == 0 || dim == 0) continue;
    const Dtype* bottom_data = bottom[t]->gpu_data();
    Dtype* top_data = top[t]->mutable_gpu_data();
    for (int k = 0; k < num_selected; ++k) {
      kessra_copy(dim, bottom_data + selected_items_[k] * dim,
                  top_data + k * dim);
    }
  }
}

template <typename Dtype>
void FilterLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                      const std::vector<bool>& propagate_down,
                                      const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[bottom.size() - 1]) {
    LOG(FATAL) << this->type()
               << "Layer cannot backpropagate to filter index inputs";
  }
  const int num_selected = static_cast<int>(selected_items_.size());
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    if (!propagate_down[i]) continue;
    CheckBackwardShapes(i, bottom, top);
    const int num = bottom[i]->shape(0);
    const int dim = bottom[i]->count(1);
    if (num == 0 || dim == 0) continue;
    const Dtype* top_diff = num_selected > 0 ? top[i]->gpu_diff() : nullptr;
    Dtype* bottom_diff = bottom[i]->mutable_gpu_diff();
    int j = 0;
    for (int n = 0; n < num; ++n) {
      if (j < num_selected && n == selected_items_[j]) {
        kessra_copy(dim, top_diff + j * dim, bottom_diff + n * dim);
        ++j;
      } else {
        kessra_gpu_set(dim, Dtype(0), bottom_diff + n * dim);
      }
    }
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(FilterLayer);

}  // namespace kessra
