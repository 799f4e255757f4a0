#include <vector>

#include "kessra/layers/eltwise_layer.hpp"
#include "kessra/util/device_alternate.hpp"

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
void EltwiseLayer<Dtype>::MaxForward_gpu(
    const std::vector<Blob<Dtype>*>& bottom, int count, Dtype* top_data) {
  int* mask = max_bottom_index_.mutable_gpu_data();
  KESSRA_LAUNCH(MaxForward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, bottom[0]->gpu_data(), bottom[1]->gpu_data(), 0,
                top_data, mask);
  CUDA_POST_KERNEL_CHECK;
  for (int i = 2; i < static_cast<int>(bottom.size()); ++i) {
    KESSRA_LAUNCH(MaxForward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                  count, top_data, bottom[i]->gpu_data(), i - 1, top_data,
                  mask);
    CUDA_POST_KERNEL_CHECK;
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
void EltwiseLayer<Dtype>::MaxBackward_gpu(int count, const Dtype* top_diff,
                                          int bottom_index,
                                          Dtype* bottom_diff) {
  KESSRA_LAUNCH(MaxBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, top_diff, bottom_index, max_bottom_index_.gpu_data(),
                bottom_diff);
  CUDA_POST_KERNEL_CHECK;
}

#define INSTANTIATE_ELTWISE_MAX_GPU(Dtype)                                  \
  template void EltwiseLayer<Dtype>::MaxForward_gpu(                        \
      const std::vector<Blob<Dtype>*>& bottom, int count, Dtype* top_data); \
  template void EltwiseLayer<Dtype>::MaxBackward_gpu(                       \
      int count, const Dtype* top_diff, int bottom_index, Dtype* bottom_diff)
INSTANTIATE_ELTWISE_MAX_GPU(float);
INSTANTIATE_ELTWISE_MAX_GPU(double);

}  // namespace kessra
