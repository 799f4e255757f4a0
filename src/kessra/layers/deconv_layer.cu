#include <vector>

#include "kessra/layers/deconv_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// The CPU passes' sequences on device pointers, one item after the other on
// the default stream, with the same handling of empty pairs.
template <typename Dtype>
void DeconvolutionLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const Dtype* weight = this->blobs_[0]->gpu_data();
  const Dtype* bias = this->bias_term_ ? this->blobs_[1]->gpu_data() : nullptr;
  for (std::size_t i = 0; i < bottom.size(); ++i) {
    if (top[i]->count() == 0) continue;
    Dtype* top_data = top[i]->mutable_gpu_data();
    if (bottom[i]->count() == 0) {
      kessra_gpu_set(top[i]->count(), Dtype(0), top_data);
      if (bias == nullptr) continue;
      for (int n = 0; n < this->num_items_; ++n) {
        this->forward_gpu_bias(top_data + n * this->top_item_size_, bias);
      }
      continue;
    }
    const Dtype* bottom_data = bottom[i]->gpu_data();
    for (int n = 0; n < this->num_items_; ++n) {
      this->backward_gpu_gemm(bottom_data + n * this->bottom_item_size_,
                              weight, top_data + n * this->top_item_size_);
      if (bias != nullptr) {
        this->forward_gpu_bias(top_data + n * this->top_item_size_, bias);
      }
    }
  }
}

template <typename Dtype>
void DeconvolutionLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype* weight = this->blobs_[0]->gpu_data();
  Dtype* weight_diff = this->param_propagate_down(0)
                           ? this->blobs_[0]->mutable_gpu_diff()
                           : nullptr;
  Dtype* bias_diff = (this->bias_term_ && this->param_propagate_down(1))
                         ? this->blobs_[1]->mutable_gpu_diff()
                         : nullptr;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i]->count() == 0) {
      if (propagate_down[i] && bottom[i]->count() > 0) {
        kessra_gpu_set(bottom[i]->count(), Dtype(0),
                       bottom[i]->mutable_gpu_diff());
      }
      continue;
    }
    const Dtype* top_diff = top[i]->gpu_diff();
    if (bias_diff != nullptr) {
      for (int n = 0; n < this->num_items_; ++n) {
        this->backward_gpu_bias(bias_diff,
                                top_diff + n * this->top_item_size_);
      }
    }
    if (bottom[i]->count() == 0) continue;
    if (weight_diff == nullptr && !propagate_down[i]) continue;
    const Dtype* bottom_data = bottom[i]->gpu_data();
    Dtype* bottom_diff =
        propagate_down[i] ? bottom[i]->mutable_gpu_diff() : nullptr;
    for (int n = 0; n < this->num_items_; ++n) {
      const Dtype* top_item = top_diff + n * this->top_item_size_;
      if (weight_diff != nullptr) {
        this->weight_gpu_gemm(top_item,
                              bottom_data + n * this->bottom_item_size_,
                              weight_diff);
      }
      if (bottom_diff != nullptr) {
        this->forward_gpu_gemm(top_item, weight,
                               bottom_diff + n * this->bottom_item_size_,
                               weight_diff != nullptr);
      }
    }
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(DeconvolutionLayer);

}  // namespace kessra
