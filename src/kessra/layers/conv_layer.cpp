#include "kessra/layers/conv_layer.hpp"

#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/conv_settings.hpp"

namespace kessra {

template <typename Dtype>
void ConvolutionLayer<Dtype>::compute_output_shape() {
  const int* kernel_shape_data = this->kernel_sizes_.cpu_data();
  const int* stride_data = this->strides_.cpu_data();
  const int* pad_data = this->pads_.cpu_data();
  this->out_spatial_shape_.clear();
  for (int i = 0; i < this->num_spatial_axes_; ++i) {
    this->out_spatial_shape_.push_back(ConvolutionOutputSize(
        this->input_shape(i + 1), kernel_shape_data[i], stride_data[i],
        pad_data[i], "the convolution's padded input size",
        "the convolution's output size"));
  }
}

// A pair with an empty top (an empty batch, or no output position) has
// nothing to compute; one with an empty bottom but output positions (padding
// alone reaches them) gives the bias alone. Neither calls a product with an
// empty size.
template <typename Dtype>
void ConvolutionLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const Dtype* weight = this->blobs_[0]->cpu_data();
  const Dtype* bias = this->bias_term_ ? this->blobs_[1]->cpu_data() : nullptr;
  for (std::size_t i = 0; i < bottom.size(); ++i) {
    if (top[i]->count() == 0) continue;
    Dtype* top_data = top[i]->mutable_cpu_data();
    if (bottom[i]->count() == 0) {
      kessra_set(top[i]->count(), Dtype(0), top_data);
      if (bias == nullptr) continue;
      for (int n = 0; n < this->num_items_; ++n) {
        this->forward_cpu_bias(top_data + n * this->top_item_size_, bias);
      }
      continue;
    }
    const Dtype* bottom_data = bottom[i]->cpu_data();
    // The bias is written first and the products add to it: the same two
    // terms summed at each position as a product followed by the bias, with
    // one pass over the item's top instead of two (the product would clear
    // it, the bias read and write it again).
    this->ForEachItem(
        [&](int n, Dtype* col_buff) {
          Dtype* top_item = top_data + n * this->top_item_size_;
          if (bias != nullptr) this->fill_cpu_bias(top_item, bias);
          this->forward_cpu_gemm(bottom_data + n * this->bottom_item_size_,
                                 weight, top_item, false, col_buff,
                                 bias != nullptr);
        },
        this->product_work());
  }
}

template <typename Dtype>
void ConvolutionLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype* weight = this->blobs_[0]->cpu_data();
  Dtype* weight_diff = this->param_propagate_down(0)
                           ? this->blobs_[0]->mutable_cpu_diff()
                           : nullptr;
  Dtype* bias_diff = (this->bias_term_ && this->param_propagate_down(1))
                         ? this->blobs_[1]->mutable_cpu_diff()
                         : nullptr;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i]->count() == 0) {
      // No output position depends on the bottom: its gradient is 0.
      if (propagate_down[i] && bottom[i]->count() > 0) {
        kessra_set(bottom[i]->count(), Dtype(0),
                   bottom[i]->mutable_cpu_diff());
      }
      continue;
    }
    const Dtype* top_diff = top[i]->cpu_diff();
    // An empty bottom adds nothing to the weight gradient and has no
    // gradient of its own; its items still add to the bias gradient.
    const bool empty_bottom = bottom[i]->count() == 0;
    Dtype* pair_weight_diff = empty_bottom ? nullptr : weight_diff;
    const bool pair_propagate = !empty_bottom && propagate_down[i];
    if (bias_diff == nullptr && pair_weight_diff == nullptr &&
        !pair_propagate) {
      continue;
    }
    const Dtype* bottom_data = empty_bottom ? nullptr : bottom[i]->cpu_data();
    Dtype* bottom_diff =
        pair_propagate ? bottom[i]->mutable_cpu_diff() : nullptr;
    // The weight and bias sums of each item, then its bottom gradient. The
    // sums are independent of each other and of the bottom gradient, so
    // each adds its items in the same order whichever way a pass runs them.
    // The bias sums follow the weight product, which has brought the item's
    // top gradient into the cache.
    typedef typename BaseConvolutionLayer<Dtype>::BottomPass BottomPass;
    this->ForEachItemWithSums(
        [&](int n, Dtype* col_buff, Dtype* weight_sum, Dtype* bias_sum,
            bool overwrite) {
          const Dtype* top_item = top_diff + n * this->top_item_size_;
          if (weight_sum != nullptr) {
            this->weight_cpu_gemm(bottom_data + n * this->bottom_item_size_,
                                  top_item, weight_sum, col_buff, !overwrite);
          }
          if (bias_sum != nullptr) this->backward_cpu_bias(bias_sum, top_item);
        },
        pair_weight_diff != nullptr ? this->product_work()
                                    : this->bias_work(),
        bottom_diff == nullptr
            ? BottomPass()
            : BottomPass([&](int n, Dtype* col_buff, bool) {
                this->backward_cpu_gemm(
                    top_diff + n * this->top_item_size_, weight,
                    bottom_diff + n * this->bottom_item_size_, col_buff);
              }),
        this->product_work(), pair_weight_diff, bias_diff);
  }
}

INSTANTIATE_CLASS(ConvolutionLayer);

}  // namespace kessra
