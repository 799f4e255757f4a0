#include <cmath>
#include <vector>

#include "kessra/layers/smooth_l1_loss_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// f(x) = 0.5 s2 x^2 inside |x| < 1/s2, |x| - 0.5/s2 outside; with s2 = 0 the
// threshold is infinite and f is 0 everywhere.
template <typename Dtype>
__global__ void SmoothL1Forward(const int n, const Dtype* in, Dtype* out,
                                Dtype sigma2) {
  CUDA_KERNEL_LOOP(index, n) {
    const double val = in[index];
    const double abs_val = fabs(val);
    const double threshold = 1.0 / static_cast<double>(sigma2);
    if (abs_val < threshold) {
      out[index] = static_cast<Dtype>(0.5 * val * val * sigma2);
    } else {
      out[index] = static_cast<Dtype>(abs_val - 0.5 / sigma2);
    }
  }
}

template <typename Dtype>
__global__ void SmoothL1Backward(const int n, const Dtype* in, Dtype* out,
                                 Dtype sigma2) {
  CUDA_KERNEL_LOOP(index, n) {
    const Dtype val = in[index];
    const double abs_val = fabs(static_cast<double>(val));
    const double threshold = 1.0 / static_cast<double>(sigma2);
    if (abs_val < threshold) {
      out[index] = sigma2 * val;
    } else {
      // A NaN compares false both ways and gets 0.
      out[index] = (Dtype(0) < val) - (val < Dtype(0));
    }
  }
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  if (ZeroLossIfEmpty(count, top)) return;
  kessra_gpu_sub(count, bottom[0]->gpu_data(), bottom[1]->gpu_data(),
                 difference_.mutable_gpu_data());
  if (use_weights_) {
    kessra_gpu_mul(count, bottom[2]->gpu_data(), difference_.gpu_data(),
                   difference_.mutable_gpu_data());
  }
  KESSRA_LAUNCH(SmoothL1Forward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, difference_.gpu_data(),
                element_loss_.mutable_gpu_data(), sigma_squared_);
  CUDA_POST_KERNEL_CHECK;
  if (use_weights_) {
    kessra_gpu_mul(count, bottom[3]->gpu_data(), element_loss_.gpu_data(),
                   element_loss_.mutable_gpu_data());
  }
  Dtype loss;
  kessra_gpu_dot(count, unit_weights_.gpu_data(), element_loss_.gpu_data(),
                 &loss);
  top[0]->mutable_cpu_data()[0] = loss / bottom[0]->num();
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = difference_.count();
  for (int i = 0; i < 2; ++i) {
    if (propagate_down[i]) {
      CheckBackwardFits(type(), i, *bottom[i], "difference", difference_);
    }
  }
  // The weights, read for a bottom that takes a gradient, may hold more
  // elements than the predictions, never fewer.
  const bool reads_weights =
      use_weights_ && (propagate_down[0] || propagate_down[1]);
  for (int i = 2; reads_weights && i < 4; ++i) {
    CHECK_GE(bottom[i]->count(), count)
        << type() << " backward: bottom " << i << " of shape "
        << bottom[i]->shape_string() << " does not cover the difference of "
        << "shape " << difference_.shape_string()
        << " its last forward pass formed; run forward before backward.";
  }
  if (count == 0) return;
  KESSRA_LAUNCH(SmoothL1Backward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, difference_.gpu_data(),
                difference_.mutable_gpu_data(), sigma_squared_);
  CUDA_POST_KERNEL_CHECK;
  for (int i = 0; i < 2; ++i) {
    if (!propagate_down[i]) continue;
    const Dtype sign = (i == 0) ? 1 : -1;
    const Dtype alpha = sign * top[0]->cpu_diff()[0] / bottom[i]->num();
    kessra_gpu_axpby(count, alpha, difference_.gpu_data(), Dtype(0),
                     bottom[i]->mutable_gpu_diff());
    if (use_weights_) {
      kessra_gpu_mul(count, bottom[2]->gpu_data(), bottom[i]->gpu_diff(),
                     bottom[i]->mutable_gpu_diff());
      kessra_gpu_mul(count, bottom[3]->gpu_data(), bottom[i]->gpu_diff(),
                     bottom[i]->mutable_gpu_diff());
    }
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(SmoothL1LossLayer);

}  // namespace kessra
