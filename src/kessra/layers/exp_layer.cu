#include <vector>

#include "kessra/layers/exp_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ExpLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  if (inner_factor_ == Dtype(1)) {
    kessra_gpu_exp(count, bottom_data, top_data);
  } else {
    kessra_copy(count, bottom_data, top_data);
    kessra_gpu_scal(count, inner_factor_, top_data);
    kessra_gpu_exp(count, top_data, top_data);
  }
  if (outer_factor_ != Dtype(1)) {
    kessra_gpu_scal(count, outer_factor_, top_data);
  }
}

template <typename Dtype>
void ExpLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  kessra_gpu_mul(count, top_data, top_diff, bottom_diff);
  if (inner_factor_ != Dtype(1)) {
    kessra_gpu_scal(count, inner_factor_, bottom_diff);
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(ExpLayer);

}  // namespace kessra
