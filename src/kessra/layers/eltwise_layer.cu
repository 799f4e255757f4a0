#include <vector>

#include "kessra/layers/eltwise_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Step 0 compares bottoms 0 and 1; step s > 0 compares the running maximum
// with bottom s + 1, which wins unless the running value is strictly
// greater.
template <typename Dtype>
__global__ void MaxForward(const int nthreads, const Dtype* bottom_data_a,
                           const Dtype* bottom_data_b, const int blob_idx,
                           Dtype* top_data, int* mask) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    if (bottom_data_a[index] > bottom_data_b[index]) {
      if (blob_idx == 0) {
        top_data[index] = bottom_data_a[index];
        mask[index] = 0;
      }
    } else {
      top_data[index] = bottom_data_b[index];
      mask[index] = blob_idx + 1;
    }
  }
}

template <typename Dtype>
void EltwiseLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  switch (operation_) {
    case EltwiseParameter_EltwiseOp_PROD: {
      if (count == 0) return;
      Dtype* top_data = top[0]->mutable_gpu_data();
      kessra_gpu_mul(count, bottom[0]->gpu_data(), bottom[1]->gpu_data(),
                     top_data);
      for (int i = 2; i < static_cast<int>(bottom.size()); ++i) {
        kessra_gpu_mul(count, top_data, bottom[i]->gpu_data(), top_data);
      }
      break;
    }
    case EltwiseParameter_EltwiseOp_SUM: {
      if (count == 0) return;
      Dtype* top_data = top[0]->mutable_gpu_data();
      kessra_gpu_set(count, Dtype(0), top_data);
      for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
        kessra_gpu_axpy(count, coeff_[i], bottom[i]->gpu_data(), top_data);
      }
      break;
    }
    case EltwiseParameter_EltwiseOp_MAX: {
      // A grid of no blocks is a launch error.
      if (count == 0) return;
      Dtype* top_data = top[0]->mutable_gpu_data();
      int* mask = max_bottom_index_.mutable_gpu_data();
      KESSRA_LAUNCH(MaxForward<Dtype>, kessra_get_blocks(count),
                    kCudaNumThreads, count, bottom[0]->gpu_data(),
                    bottom[1]->gpu_data(), 0, top_data, mask);
      CUDA_POST_KERNEL_CHECK;
      for (int i = 2; i < static_cast<int>(bottom.size()); ++i) {
        KESSRA_LAUNCH(MaxForward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, top_data, bottom[i]->gpu_data(),
                      i - 1, top_data, mask);
        CUDA_POST_KERNEL_CHECK;
      }
      break;
    }
    default:
      LOG(FATAL) << "Unknown elementwise operation.";
  }
}

template <typename Dtype>
__global__ void MaxBackward(const int nthreads, const Dtype* top_diff,
                            const int blob_idx, const int* mask,
                            Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    Dtype gradient = 0;
    if (mask[index] == blob_idx) gradient += top_diff[index];
    bottom_diff[index] = gradient;
  }
}

template <typename Dtype>
void EltwiseLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                       const std::vector<bool>& propagate_down,
                                       const std::vector<Blob<Dtype>*>& bottom) {
  if (operation_ != EltwiseParameter_EltwiseOp_PROD &&
      operation_ != EltwiseParameter_EltwiseOp_SUM &&
      operation_ != EltwiseParameter_EltwiseOp_MAX) {
    LOG(FATAL) << "Unknown elementwise operation.";
  }
  const int count = top[0]->count();
  if (count == 0) return;
  const Dtype* top_data = top[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    if (!propagate_down[i]) continue;
    const Dtype* bottom_data = bottom[i]->gpu_data();
    Dtype* bottom_diff = bottom[i]->mutable_gpu_diff();
    switch (operation_) {
      case EltwiseParameter_EltwiseOp_PROD:
        if (stable_prod_grad_) {
          bool initialized = false;
          for (int j = 0; j < static_cast<int>(bottom.size()); ++j) {
            if (i == j) continue;
            if (!initialized) {
              kessra_copy(count, bottom[j]->gpu_data(), bottom_diff);
              initialized = true;
            } else {
              kessra_gpu_mul(count, bottom[j]->gpu_data(), bottom_diff,
                             bottom_diff);
            }
          }
        } else {
          kessra_gpu_div(count, top_data, bottom_data, bottom_diff);
        }
        kessra_gpu_mul(count, bottom_diff, top_diff, bottom_diff);
        break;
      case EltwiseParameter_EltwiseOp_SUM:
        if (coeff_[i] == Dtype(1)) {
          kessra_copy(count, top_diff, bottom_diff);
        } else {
          kessra_gpu_scale(count, coeff_[i], top_diff, bottom_diff);
        }
        break;
      case EltwiseParameter_EltwiseOp_MAX:
        KESSRA_LAUNCH(MaxBackward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, top_diff, i,
                      max_bottom_index_.gpu_data(), bottom_diff);
        CUDA_POST_KERNEL_CHECK;
        break;
      default:
        LOG(FATAL) << "Unknown elementwise operation.";
    }
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(EltwiseLayer);

}  // namespace kessra
