#include <vector>

#include "kessra/layers/relu_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

template <typename Dtype>
__global__ void ReLUForward(const int n, const Dtype* in, Dtype* out,
                            Dtype negative_slope) {
  CUDA_KERNEL_LOOP(index, n) {
    out[index] = in[index] > 0 ? in[index] : in[index] * negative_slope;
  }
}

template <typename Dtype>
void ReLULayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  // An empty blob has no memory to hand over, and a grid of no blocks is a
  // launch error.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  const int count = bottom[0]->count();
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  KESSRA_LAUNCH(ReLUForward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, bottom_data, top_data,
                negative_slope);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
__global__ void ReLUBackward(const int n, const Dtype* in_diff,
                             const Dtype* in_data, Dtype* out_diff,
                             Dtype negative_slope) {
  CUDA_KERNEL_LOOP(index, n) {
    out_diff[index] = in_diff[index] * ((in_data[index] > 0) +
                                        (in_data[index] <= 0) * negative_slope);
  }
}

template <typename Dtype>
void ReLULayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  const int count = bottom[0]->count();
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  KESSRA_LAUNCH(ReLUBackward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, top_diff, bottom_data,
                bottom_diff, negative_slope);
  CUDA_POST_KERNEL_CHECK;
}

INSTANTIATE_LAYER_GPU_FUNCS(ReLULayer);

}  // namespace kessra
