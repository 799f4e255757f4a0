#include <vector>

#include "kessra/layers/sigmoid_cross_entropy_loss_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void SigmoidCrossEntropyLossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (!propagate_down[0]) return;
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int num = bottom[0]->num();
  Dtype* diff = bottom[0]->mutable_gpu_diff();
  kessra_copy(count, sigmoid_output_->gpu_data(), diff);
  kessra_gpu_axpy(count, Dtype(-1), bottom[1]->gpu_data(), diff);
  kessra_gpu_scal(count, top[0]->cpu_diff()[0] / num, diff);
}

INSTANTIATE_LAYER_GPU_BACKWARD(SigmoidCrossEntropyLossLayer);

}  // namespace kessra
