#include <vector>

#include "kessra/layers/absval_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void AbsValLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  Dtype* top_data = top[0]->mutable_gpu_data();
  kessra_gpu_abs(count, bottom[0]->gpu_data(), top_data);
}

template <typename Dtype>
void AbsValLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                      const std::vector<bool>& propagate_down,
                                      const std::vector<Blob<Dtype>*>& bottom) {
  const int count = top[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  kessra_gpu_sign(count, bottom_data, bottom_diff);
  kessra_gpu_mul(count, bottom_diff, top_diff, bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(AbsValLayer);

}  // namespace kessra
