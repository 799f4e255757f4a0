#include <vector>

#include "kessra/layers/reduction_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// One BLAS reduction per output, each result written straight to the host.
template <typename Dtype>
void ReductionLayer<Dtype>::Forward_gpu(const vector<Blob<Dtype>*>& bottom,
                                        const vector<Blob<Dtype>*>& top) {
  if (num_ == 0) return;
  // Empty rows sum to 0 without a BLAS call over no elements.
  const Dtype* bottom_data = dim_ > 0 ? bottom[0]->gpu_data() : nullptr;
  const Dtype* mult_data = nullptr;
  if (sum_multiplier_.count() > 0) mult_data = sum_multiplier_.gpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  for (int i = 0; i < num_; ++i) {
    if (dim_ == 0) {
      top_data[i] = Dtype(0);
      continue;
    }
    switch (op_) {
      case ReductionParameter_ReductionOp_SUM:
      case ReductionParameter_ReductionOp_MEAN:
        kessra_gpu_dot(dim_, mult_data, bottom_data, top_data + i);
        break;
      case ReductionParameter_ReductionOp_ASUM:
        kessra_gpu_asum(dim_, bottom_data, top_data + i);
        break;
      case ReductionParameter_ReductionOp_SUMSQ:
        kessra_gpu_dot(dim_, bottom_data, bottom_data, top_data + i);
        break;
      default:
        LOG(FATAL) << "Unknown reduction op: "
                   << ReductionParameter_ReductionOp_Name(op_);
    }
    bottom_data += dim_;
  }
  if (coeff_ != Dtype(1)) {
    kessra_gpu_scal(num_, coeff_, top[0]->mutable_gpu_data());
  }
}

template <typename Dtype>
void ReductionLayer<Dtype>::Backward_gpu(const vector<Blob<Dtype>*>& top,
                                         const vector<bool>& propagate_down,
                                         const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // An empty bottom has no gradient to write.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = nullptr;
  switch (op_) {
    case ReductionParameter_ReductionOp_SUM:
    case ReductionParameter_ReductionOp_MEAN:
      break;
    case ReductionParameter_ReductionOp_ASUM:
    case ReductionParameter_ReductionOp_SUMSQ:
      bottom_data = bottom[0]->gpu_data();
      break;
    default:
      LOG(FATAL) << "Unknown reduction op: "
                 << ReductionParameter_ReductionOp_Name(op_);
  }
  // The scale of each row is a host number, so the top's diff is read there.
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  for (int i = 0; i < num_; ++i) {
    const Dtype bottom_coeff = top_diff[i] * coeff_;
    switch (op_) {
      case ReductionParameter_ReductionOp_SUM:
      case ReductionParameter_ReductionOp_MEAN:
        kessra_gpu_set(dim_, bottom_coeff, bottom_diff);
        break;
      case ReductionParameter_ReductionOp_ASUM:
        kessra_gpu_sign(dim_, bottom_data, bottom_diff);
        kessra_gpu_scal(dim_, bottom_coeff, bottom_diff);
        break;
      case ReductionParameter_ReductionOp_SUMSQ:
        kessra_gpu_scale(dim_, 2 * bottom_coeff, bottom_data, bottom_diff);
        break;
      default:
        LOG(FATAL) << "Unknown reduction op: "
                   << ReductionParameter_ReductionOp_Name(op_);
    }
    if (bottom_data != nullptr) bottom_data += dim_;
    bottom_diff += dim_;
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(ReductionLayer);

}  // namespace kessra
