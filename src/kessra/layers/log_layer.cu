#include <vector>

#include "kessra/layers/log_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void LogLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  if (top[0] == bottom[0]) {
    kessra_copy(count, bottom_data, bottom_copy_.mutable_gpu_data());
  }
  if (scale_ == Dtype(1) && shift_ == Dtype(0)) {
    kessra_gpu_log(count, bottom_data, top_data);
  } else {
    kessra_copy(count, bottom_data, top_data);
    if (scale_ != Dtype(1)) kessra_gpu_scal(count, scale_, top_data);
    if (shift_ != Dtype(0)) kessra_gpu_add_scalar(count, shift_, top_data);
    kessra_gpu_log(count, top_data, top_data);
  }
  if (base_scale_ != Dtype(1)) kessra_gpu_scal(count, base_scale_, top_data);
}

template <typename Dtype>
void LogLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const bool in_place = top[0] == bottom[0];
  const Dtype* bottom_data =
      in_place ? bottom_copy_.gpu_data() : bottom[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  Dtype* derivative = in_place ? bottom_copy_.mutable_gpu_diff() : bottom_diff;
  kessra_copy(count, bottom_data, derivative);
  if (scale_ != Dtype(1)) kessra_gpu_scal(count, scale_, derivative);
  if (shift_ != Dtype(0)) kessra_gpu_add_scalar(count, shift_, derivative);
  kessra_gpu_powx(count, derivative, Dtype(-1), derivative);
  if (backward_factor_ != Dtype(1)) {
    kessra_gpu_scal(count, backward_factor_, derivative);
  }
  kessra_gpu_mul(count, top_diff, derivative, bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(LogLayer);

}  // namespace kessra
