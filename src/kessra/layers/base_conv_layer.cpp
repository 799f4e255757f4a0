#include "kessra/layers/base_conv_layer.hpp"

#include <cstddef>
#include <vector>

#include "kessra/util/conv_settings.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/im2col.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const ConvolutionParameter& conv_param =
      this->layer_param_.convolution_param();
  force_nd_im2col_ = conv_param.force_nd_im2col();
  channel_axis_ = bottom[0]->CanonicalAxisIndex(conv_param.axis());
  const int first_spatial_axis = channel_axis_ + 1;
  const int num_axes = bottom[0]->num_axes();
  num_spatial_axes_ = num_axes - first_spatial_axis;
  CHECK_GE(num_spatial_axes_, 0);
  ReadConvolutionWindow(conv_param, num_spatial_axes_, &kernel_sizes_,
                        &strides_, &pads_);
  const int* kernel_shape_data = kernel_sizes_.cpu_data();
  const int* stride_data = strides_.cpu_data();
  const int* pad_data = pads_.cpu_data();

  // A 1 x 1 kernel with unit stride and no padding makes im2col the
  // identity, so the bottom itself serves as the column matrix.
  is_pointwise_ = true;
  for (int i = 0; i < num_spatial_axes_; ++i) {
    is_pointwise_ &=
        kernel_shape_data[i] == 1 && stride_data[i] == 1 && pad_data[i] == 0;
    if (!is_pointwise_) break;
  }

  channels_ = bottom[0]->shape(channel_axis_);
  num_output_ =
      SettingAsInt(conv_param.num_output(), "convolution_param.num_output");
  CHECK_GT(num_output_, 0);
  group_ = SettingAsInt(conv_param.group(), "convolution_param.group");
  // Both divisibility checks and every group stride divide by the group
  // count.
  CHECK_GT(group_, 0) << "Number of groups must be positive.";
  CHECK_EQ(channels_ % group_, 0);
  CHECK_EQ(num_output_ % group_, 0)
      << "Number of output should be multiples of group.";
  if (reverse_dimensions()) {
    kernel_out_channels_ = channels_;
    kernel_in_channels_ = num_output_;
  } else {
    kernel_out_channels_ = num_output_;
    kernel_in_channels_ = channels_;
  }

  std::vector<int> weight_shape(2);
  weight_shape[0] = kernel_out_channels_;
  weight_shape[1] = kernel_in_channels_ / group_;
  for (int i = 0; i < num_spatial_axes_; ++i) {
    weight_shape.push_back(kernel_shape_data[i]);
  }
  bias_term_ = conv_param.bias_term();
  const std::vector<int> bias_shape{num_output_};
  if (this->blobs_.size() > 0) {
    // Stored blobs come from a description or a file: the products index
    // them by the shapes above, so they must have exactly those.
    CHECK_EQ(1 + bias_term_, this->blobs_.size())
        << "Incorrect number of weight blobs.";
  }
  this->SetUpWeightAndBias(weight_shape, conv_param.weight_filler(), bias_term_,
                           bias_shape, conv_param.bias_filler());
  kernel_volume_ = this->blobs_[0]->count(1);
  weight_group_stride_ = kernel_out_channels_ * kernel_volume_ / group_;
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int first_spatial_axis = channel_axis_ + 1;
  CHECK_EQ(bottom[0]->num_axes(), first_spatial_axis + num_spatial_axes_)
      << "bottom num_axes may not change.";
  num_items_ = bottom[0]->count(0, channel_axis_);
  CHECK_EQ(bottom[0]->shape(channel_axis_), channels_)
      << "Input size incompatible with convolution kernel.";
  for (std::size_t bottom_id = 1; bottom_id < bottom.size(); ++bottom_id) {
    CHECK(bottom[0]->shape() == bottom[bottom_id]->shape())
        << "All inputs must have the same shape.";
  }
  bottom_shape_ref_ = &bottom[0]->shape();
  compute_output_shape();
  std::vector<int> top_shape(bottom[0]->shape().begin(),
                             bottom[0]->shape().begin() + channel_axis_);
  top_shape.push_back(num_output_);
  for (int i = 0; i < num_spatial_axes_; ++i) {
    top_shape.push_back(out_spatial_shape_[i]);
  }
  for (std::size_t top_id = 0; top_id < top.size(); ++top_id) {
    top[top_id]->Reshape(top_shape);
  }
  if (reverse_dimensions()) {
    col_spatial_size_ = bottom[0]->count(first_spatial_axis);
  } else {
    col_spatial_size_ = top[0]->count(first_spatial_axis);
  }
  col_group_stride_ = kernel_volume_ * col_spatial_size_;
  out_group_stride_ = kernel_out_channels_ * col_spatial_size_ / group_;
  image_shape_.Reshape(std::vector<int>(1, num_spatial_axes_ + 1));
  int* image_shape_data = image_shape_.mutable_cpu_data();
  for (int i = 0; i < num_spatial_axes_ + 1; ++i) {
    image_shape_data[i] = reverse_dimensions()
                              ? top[0]->shape(channel_axis_ + i)
                              : bottom[0]->shape(channel_axis_ + i);
  }
  column_shape_.clear();
  column_shape_.push_back(kernel_volume_ * group_);
  for (int i = 0; i < num_spatial_axes_; ++i) {
    column_shape_.push_back(reverse_dimensions() ? input_shape(i + 1)
                                                 : out_spatial_shape_[i]);
  }
  column_buffer_.Reshape(column_shape_);
  bottom_item_size_ = bottom[0]->count(channel_axis_);
  top_item_size_ = top[0]->count(channel_axis_);
  im2col_work_items_ = kernel_in_channels_ * col_spatial_size_;
  col2im_work_items_ =
      reverse_dimensions() ? top_item_size_ : bottom_item_size_;
  top_spatial_size_ = top[0]->count(first_spatial_axis);
  if (bias_term_) ReshapeOnes(&bias_ones_, {top_spatial_size_});
}

// A pair with an empty top (an empty batch, or no output position) has
// nothing to compute; one with an empty bottom but output positions (padding
// alone reaches them) gives the bias alone. Neither calls a product with an
// empty size.
template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const Dtype* weight = M::data(*this->blobs_[0]);
  const Dtype* bias = bias_term_ ? M::data(*this->blobs_[1]) : nullptr;
  const bool reverse = reverse_dimensions();
  for (std::size_t i = 0; i < bottom.size(); ++i) {
    if (top[i]->count() == 0) continue;
    Dtype* top_data = M::mutable_data(*top[i]);
    if (bottom[i]->count() == 0) {
      M::set(top[i]->count(), Dtype(0), top_data);
      if (bias == nullptr) continue;
      for (int n = 0; n < num_items_; ++n) {
        forward_bias<M>(top_data + n * top_item_size_, bias);
      }
      continue;
    }
    const Dtype* bottom_data = M::data(*bottom[i]);
    ForEachItemOn<M>(
        [&](int n, Dtype* col_buff) {
          const Dtype* bottom_item = bottom_data + n * bottom_item_size_;
          Dtype* top_item = top_data + n * top_item_size_;
          if (reverse) {
            backward_gemm<M>(bottom_item, weight, top_item, col_buff);
            if (bias != nullptr) forward_bias<M>(top_item, bias);
            return;
          }
          if constexpr (M::kGpu) {
            ForwardItem_gpu(bottom_item, weight, bias, top_item, col_buff);
          } else {
            ForwardItem_cpu(bottom_item, weight, bias, top_item, col_buff);
          }
        },
        product_work());
  }
}

// The bias is written first and the products add to it: the same two terms
// summed at each position as a product followed by the bias, with one pass
// over the item's top instead of two (the product would clear it, the bias
// read and write it again).
template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForwardItem_cpu(const Dtype* bottom_item,
                                                  const Dtype* weight,
                                                  const Dtype* bias,
                                                  Dtype* top_item,
                                                  Dtype* col_buff) {
  if (bias != nullptr) fill_cpu_bias(top_item, bias);
  forward_gemm<CpuMath>(bottom_item, weight, top_item, false, col_buff,
                        bias != nullptr);
}

// The bias follows the product, itself a product with the ones.
template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForwardItem_gpu(const Dtype* bottom_item,
                                                  const Dtype* weight,
                                                  const Dtype* bias,
                                                  Dtype* top_item,
                                                  Dtype* col_buff) {
  forward_gemm<GpuMath>(bottom_item, weight, top_item, false, col_buff);
  if (bias != nullptr) forward_bias_gpu(top_item, bias);
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype* weight = M::data(*this->blobs_[0]);
  Dtype* weight_diff = this->param_propagate_down(0)
                           ? M::mutable_diff(*this->blobs_[0])
                           : nullptr;
  Dtype* bias_diff = (bias_term_ && this->param_propagate_down(1))
                         ? M::mutable_diff(*this->blobs_[1])
                         : nullptr;
  const bool reverse = reverse_dimensions();
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i]->count() == 0) {
      // No output position depends on the bottom: its gradient is 0.
      if (propagate_down[i] && bottom[i]->count() > 0) {
        M::set(bottom[i]->count(), Dtype(0), M::mutable_diff(*bottom[i]));
      }
      continue;
    }
    const Dtype* top_diff = M::diff(*top[i]);
    // An empty bottom adds nothing to the weight gradient and has no
    // gradient of its own; its items still add to the bias gradient.
    const bool empty_bottom = bottom[i]->count() == 0;
    Dtype* pair_weight_diff = empty_bottom ? nullptr : weight_diff;
    const bool pair_propagate = !empty_bottom && propagate_down[i];
    if (bias_diff == nullptr && pair_weight_diff == nullptr &&
        !pair_propagate) {
      continue;
    }
    const Dtype* bottom_data = empty_bottom ? nullptr : M::data(*bottom[i]);
    Dtype* bottom_diff = pair_propagate ? M::mutable_diff(*bottom[i]) : nullptr;
    // The weight and bias sums of each item, then its bottom gradient. The
    // sums are independent of each other and of the bottom gradient, so
    // each adds its items in the same order whichever way a pass runs them.
    // Both sums read the item's top gradient: where the weight product
    // unfolds it (deconvolution) the bias sum runs first and the unfolding
    // finds it in the cache; where the product reads it as it is
    // (convolution) the bias sum follows the product, which has brought it
    // there.
    ForEachItemWithSumsOn<M>(
        [&](int n, Dtype* col_buff, Dtype* weight_sum, Dtype* bias_sum,
            bool overwrite) {
          const Dtype* top_item = top_diff + n * top_item_size_;
          if (reverse && bias_sum != nullptr) {
            backward_bias<M>(bias_sum, top_item);
          }
          if (weight_sum != nullptr) {
            const Dtype* bottom_item = bottom_data + n * bottom_item_size_;
            weight_gemm<M>(reverse ? top_item : bottom_item,
                           reverse ? bottom_item : top_item, weight_sum,
                           col_buff, !overwrite);
          }
          if (!reverse && bias_sum != nullptr) {
            backward_bias<M>(bias_sum, top_item);
          }
        },
        pair_weight_diff != nullptr ? product_work() : bias_work(),
        bottom_diff == nullptr
            ? BottomPass()
            : BottomPass([&](int n, Dtype* col_buff, bool after_sum) {
                const Dtype* top_item = top_diff + n * top_item_size_;
                Dtype* bottom_item = bottom_diff + n * bottom_item_size_;
                if (reverse) {
                  // Right after its weight product the columns hold this
                  // top item's gradient unfolded; the bias sum alone leaves
                  // them as they were.
                  forward_gemm<M>(top_item, weight, bottom_item,
                                  after_sum && pair_weight_diff != nullptr,
                                  col_buff);
                } else {
                  backward_gemm<M>(top_item, weight, bottom_item, col_buff);
                }
              }),
        product_work(), pair_weight_diff, bias_diff);
  }
}

KESSRA_DEFINE_DEVICE_PASSES(BaseConvolutionLayer);

// Null when the layer is pointwise, and when an empty bottom leaves the
// columns without elements: its pairs then compute the bias alone.
template <typename Dtype>
Dtype* BaseConvolutionLayer<Dtype>::GpuColumns() {
  return is_pointwise_ || column_buffer_.count() == 0
             ? nullptr
             : column_buffer_.mutable_gpu_data();
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::ForEachItemOn(const ItemPass& item,
                                                double item_work) {
  if constexpr (M::kGpu) {
    ForEachItem_gpu(item);
  } else {
    ForEachItem_cpu(item, item_work);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForEachItem_gpu(const ItemPass& item) {
  Dtype* col_buff = GpuColumns();
  for (int n = 0; n < num_items_; ++n) item(n, col_buff);
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::ForEachItemWithSumsOn(
    const SumPass& sum, double sum_work, const BottomPass& bottom,
    double bottom_work, Dtype* weight_diff, Dtype* bias_diff) {
  if constexpr (M::kGpu) {
    ForEachItemWithSums_gpu(sum, bottom, weight_diff, bias_diff);
  } else {
    ForEachItemWithSums_cpu(sum, sum_work, bottom, bottom_work, weight_diff,
                            bias_diff);
  }
}

// One run: every item adds into the diffs, its bottom right after.
template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForEachItemWithSums_gpu(
    const SumPass& sum, const BottomPass& bottom, Dtype* weight_diff,
    Dtype* bias_diff) {
  Dtype* col_buff = GpuColumns();
  const bool sums = weight_diff != nullptr || bias_diff != nullptr;
  for (int n = 0; n < num_items_; ++n) {
    if (sums) sum(n, col_buff, weight_diff, bias_diff, false);
    if (bottom) bottom(n, col_buff, sums);
  }
}

// The 2-D routines serve unless the layer is N-D or forced to the N-D ones.
// Those on the GPU read the shape arrays' device copies, so no call copies
// them from the host; on the CPU they read the host copies, which a split
// pass has fetched before its workers start.
template <typename Dtype>
template <typename Routine>
void BaseConvolutionLayer<Dtype>::Fold2d(const Routine& routine,
                                         const Dtype* from, Dtype* to) {
  const int* shape = image_shape_.cpu_data();
  const int* kernel = kernel_sizes_.cpu_data();
  const int* pad = pads_.cpu_data();
  const int* stride = strides_.cpu_data();
  routine(from, kernel_in_channels_, shape[1], shape[2], kernel[0], kernel[1],
          pad[0], pad[1], stride[0], stride[1], to);
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::conv_im2col(const Dtype* data,
                                              Dtype* col_buff) {
  if constexpr (M::kGpu) {
    conv_im2col_gpu(data, col_buff);
  } else {
    conv_im2col_cpu(data, col_buff);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_im2col_cpu(const Dtype* data,
                                                  Dtype* col_buff) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    Fold2d(im2col_cpu<Dtype>, data, col_buff);
  } else {
    im2col_nd_cpu(data, num_spatial_axes_, image_shape_.cpu_data(),
                  column_shape_.data(), kernel_sizes_.cpu_data(),
                  pads_.cpu_data(), strides_.cpu_data(), col_buff);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_im2col_gpu(const Dtype* data,
                                                  Dtype* col_buff) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    Fold2d(im2col_gpu<Dtype>, data, col_buff);
  } else {
    im2col_nd_gpu(data, num_spatial_axes_, im2col_work_items_,
                  image_shape_.gpu_data(), column_buffer_.gpu_shape(),
                  kernel_sizes_.gpu_data(), pads_.gpu_data(),
                  strides_.gpu_data(), col_buff);
  }
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::conv_col2im(const Dtype* col_buff,
                                              Dtype* data) {
  if constexpr (M::kGpu) {
    conv_col2im_gpu(col_buff, data);
  } else {
    conv_col2im_cpu(col_buff, data);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_col2im_cpu(const Dtype* col_buff,
                                                  Dtype* data) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    Fold2d(col2im_cpu<Dtype>, col_buff, data);
  } else {
    col2im_nd_cpu(col_buff, num_spatial_axes_, image_shape_.cpu_data(),
                  column_shape_.data(), kernel_sizes_.cpu_data(),
                  pads_.cpu_data(), strides_.cpu_data(), data);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_col2im_gpu(const Dtype* col_buff,
                                                  Dtype* data) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    Fold2d(col2im_gpu<Dtype>, col_buff, data);
  } else {
    col2im_nd_gpu(col_buff, num_spatial_axes_, col2im_work_items_,
                  image_shape_.gpu_data(), column_buffer_.gpu_shape(),
                  kernel_sizes_.gpu_data(), pads_.gpu_data(),
                  strides_.gpu_data(), data);
  }
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::forward_gemm(
    const Dtype* input, const Dtype* weights, Dtype* output, bool reuse_columns,
    Dtype* col_buff, bool accumulate) {
  const Dtype* columns = input;
  if (!is_pointwise_) {
    if (!reuse_columns) conv_im2col<M>(input, col_buff);
    columns = col_buff;
  }
  for (int g = 0; g < group_; ++g) {
    M::gemm(CblasNoTrans, CblasNoTrans, kernel_out_channels_ / group_,
            col_spatial_size_, kernel_volume_, Dtype(1),
            weights + weight_group_stride_ * g, columns + col_group_stride_ * g,
            accumulate ? Dtype(1) : Dtype(0), output + out_group_stride_ * g);
  }
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::backward_gemm(const Dtype* output,
                                                const Dtype* weights,
                                                Dtype* input, Dtype* col_buff) {
  Dtype* columns = is_pointwise_ ? input : col_buff;
  for (int g = 0; g < group_; ++g) {
    M::gemm(CblasTrans, CblasNoTrans, kernel_volume_, col_spatial_size_,
            kernel_out_channels_ / group_, Dtype(1),
            weights + weight_group_stride_ * g, output + out_group_stride_ * g,
            Dtype(0), columns + col_group_stride_ * g);
  }
  if (!is_pointwise_) conv_col2im<M>(col_buff, input);
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::weight_gemm(const Dtype* input,
                                              const Dtype* output,
                                              Dtype* weights, Dtype* col_buff,
                                              bool accumulate) {
  const Dtype* columns = input;
  if (!is_pointwise_) {
    conv_im2col<M>(input, col_buff);
    columns = col_buff;
  }
  for (int g = 0; g < group_; ++g) {
    M::gemm(CblasNoTrans, CblasTrans, kernel_out_channels_ / group_,
            kernel_volume_, col_spatial_size_, Dtype(1),
            output + out_group_stride_ * g, columns + col_group_stride_ * g,
            accumulate ? Dtype(1) : Dtype(0),
            weights + weight_group_stride_ * g);
  }
}

// On the GPU the bias is a product with the ones; on the CPU a plain loop
// (base_conv_cpu.cpp) gives the same values.
template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::forward_bias(Dtype* output,
                                               const Dtype* bias) {
  if constexpr (M::kGpu) {
    forward_bias_gpu(output, bias);
  } else {
    forward_bias_cpu(output, bias);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_bias_gpu(Dtype* output,
                                                   const Dtype* bias) {
  GpuMath::gemm(CblasNoTrans, CblasNoTrans, num_output_, top_spatial_size_, 1,
                Dtype(1), bias, GpuMath::data(bias_ones_), Dtype(1), output);
}

template <typename Dtype>
template <typename M>
void BaseConvolutionLayer<Dtype>::backward_bias(Dtype* bias,
                                                const Dtype* input) {
  if constexpr (M::kGpu) {
    backward_bias_gpu(bias, input);
  } else {
    backward_bias_cpu(bias, input);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_bias_gpu(Dtype* bias,
                                                    const Dtype* input) {
  GpuMath::gemv(CblasNoTrans, num_output_, top_spatial_size_, Dtype(1), input,
                GpuMath::data(bias_ones_), Dtype(1), bias);
}

INSTANTIATE_CLASS(BaseConvolutionLayer);

}  // namespace kessra
