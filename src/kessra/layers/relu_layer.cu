#include <vector>

#include "kessra/layers/neuron_passes.hpp"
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
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  NeuronForwardOn<GpuMath>(
      bottom, top, [negative_slope](int count, const Dtype* x, Dtype* out) {
        KESSRA_LAUNCH(ReLUForward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, x, out, negative_slope);
        CUDA_POST_KERNEL_CHECK;
      });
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
  const Dtype negative_slope =
      static_cast<Dtype>(this->layer_param_.relu_param().negative_slope());
  NeuronBackwardOn<GpuMath>(
      top, propagate_down, bottom, *bottom[0],
      [negative_slope](int count, const Dtype* top_diff, const Dtype* x,
                       Dtype* bottom_diff) {
        KESSRA_LAUNCH(ReLUBackward<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, top_diff, x, bottom_diff,
                      negative_slope);
        CUDA_POST_KERNEL_CHECK;
      });
}

INSTANTIATE_LAYER_GPU_FUNCS(ReLULayer);

}  // namespace kessra
