#include <cmath>
#include <vector>

#include "kessra/layers/power_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void PowerLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // A grid of no blocks is a launch error.
  if (count == 0) return;
  Dtype* top_data = top[0]->mutable_gpu_data();
  if (diff_factor_ == Dtype(0)) {
    const Dtype value =
        (power_ == Dtype(0)) ? Dtype(1) : Dtype(std::pow(shift_, power_));
    kessra_gpu_set(count, value, top_data);
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  if (top[0] == bottom[0]) {
    kessra_copy(count, bottom_data, bottom_copy_.mutable_gpu_data());
  }
  kessra_copy(count, bottom_data, top_data);
  if (scale_ != Dtype(1)) kessra_gpu_scal(count, scale_, top_data);
  if (shift_ != Dtype(0)) kessra_gpu_add_scalar(count, shift_, top_data);
  if (power_ != Dtype(1)) kessra_gpu_powx(count, top_data, power_, top_data);
}

template <typename Dtype>
void PowerLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  const Dtype* top_diff = top[0]->gpu_diff();
  const bool in_place = top[0] == bottom[0];
  Dtype* derivative = in_place ? bottom_copy_.mutable_gpu_diff() : bottom_diff;
  if (diff_factor_ == Dtype(0) || power_ == Dtype(1)) {
    kessra_gpu_set(count, diff_factor_, derivative);
  } else {
    const Dtype* bottom_data =
        in_place ? bottom_copy_.gpu_data() : bottom[0]->gpu_data();
    if (power_ == Dtype(2)) {
      // A scaled copy, so that whatever the buffer held cannot leak in.
      kessra_gpu_scale(count, diff_factor_ * scale_, bottom_data, derivative);
      if (shift_ != Dtype(0)) {
        kessra_gpu_add_scalar(count, diff_factor_ * shift_, derivative);
      }
    } else if (shift_ == Dtype(0)) {
      const Dtype* top_data = top[0]->gpu_data();
      kessra_gpu_div(count, top_data, bottom_data, derivative);
      kessra_gpu_scal(count, power_, derivative);
    } else {
      const Dtype* top_data = top[0]->gpu_data();
      kessra_copy(count, bottom_data, derivative);
      if (scale_ != Dtype(1)) kessra_gpu_scal(count, scale_, derivative);
      kessra_gpu_add_scalar(count, shift_, derivative);
      kessra_gpu_div(count, top_data, derivative, derivative);
      if (diff_factor_ != Dtype(1)) {
        kessra_gpu_scal(count, diff_factor_, derivative);
      }
    }
  }
  kessra_gpu_mul(count, top_diff, derivative, bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(PowerLayer);

}  // namespace kessra
