/*
 * Divides each input value by a power of a local sum of squares, taken either over neighbouring
 * channels or over a square window inside one channel. LayerSetUp reads the settings, and for the
 * within-channel case builds a chain of split, square, average pool, power and product layers that
 * does the job. Reshape must run before a pass, since it sizes the buffers and limits the channel
 * window. Across channels, the forward pass leaves its denominator bases in scale_, and the
 * backward pass reads them with the top data, so a forward pass on the same input has to come
 * first.
 */
#include "kessra/layers/lrn_layer.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The chain's layers come from the registry by type; the pooling layer is
// asked for the framework's own class, so no engine setting of the outer
// description reaches it.
template <typename Dtype>
std::shared_ptr<Layer<Dtype>> ChainLayer(LayerParameter param,
                                         const char* type) {
  // param is taken by value, so setting the type changes only this copy.
  param.set_type(type);
  return LayerRegistry<Dtype>::CreateLayer(param);
}

}  // namespace

template <typename Dtype>
void LRNLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  const LRNParameter& param = this->layer_param_.lrn_param();
  size_ = SettingAsInt(param.local_size(), "lrn_param.local_size");
  // An odd window has a centre with equally many neighbours on both sides: 5 gives a half_size_ of
  // 2. The check also turns away 0.
  CHECK_EQ(size_ % 2, 1) << "LRN only supports odd values for local_size";
  half_size_ = (size_ - 1) / 2;
  alpha_ = param.alpha();
  beta_ = param.beta();
  k_ = param.k();
  if (param.norm_region() != LRNParameter_NormRegion_WITHIN_CHANNEL) return;
  // The average pooling of the chain divides by the window's cell count,
  // local_size squared, an int.
  SizeAsInt(int64_t{size_} * size_,
            "lrn_param.local_size squared, the window's cell count,");

  // The vectors hold addresses of member blobs, so the same wiring serves Reshape, Forward and
  // Backward later. Each SetUp below has to follow the one that shapes its input.
  split_top_vec_ = {&passthrough_, &to_square_};
  chain_split_ = ChainLayer<Dtype>(LayerParameter(), "Split");
  chain_split_->SetUp(bottom, split_top_vec_);

  square_bottom_vec_ = {&to_square_};
  square_top_vec_ = {&squared_};
  LayerParameter square_param;
  square_param.mutable_power_param()->set_power(2);
  chain_square_ = ChainLayer<Dtype>(square_param, "Power");
  chain_square_->SetUp(square_bottom_vec_, square_top_vec_);

  pool_top_vec_ = {&window_mean_};
  LayerParameter pool_param;
  PoolingParameter* pooling = pool_param.mutable_pooling_param();
  pooling->set_pool(PoolingParameter_PoolMethod_AVE);
  // At a stride of 1 this keeps the input's height and width, as the product at the end needs: a
  // size of 5 pads by 2, and H + 4 - 5 + 1 = H.
  pooling->set_pad(half_size_);
  pooling->set_kernel_size(size_);
  pooling->set_engine(PoolingParameter_Engine_KESSRA);
  chain_pool_ = ChainLayer<Dtype>(pool_param, "Pooling");
  chain_pool_->SetUp(square_top_vec_, pool_top_vec_);

  power_top_vec_ = {&inv_denominator_};
  LayerParameter power_param;
  // Computes (1 + alpha_ * mean) to the power -beta_. With alpha_ 1, beta_ 0.75 and a mean of 3
  // that is 4^-0.75, about 0.354. The base's constant is fixed at 1 here; k_ plays no part in the
  // chain.
  power_param.mutable_power_param()->set_power(-beta_);
  power_param.mutable_power_param()->set_scale(alpha_);
  power_param.mutable_power_param()->set_shift(1);
  chain_power_ = ChainLayer<Dtype>(power_param, "Power");
  chain_power_->SetUp(pool_top_vec_, power_top_vec_);

  product_bottom_vec_ = {&passthrough_, &inv_denominator_};
  LayerParameter product_param;
  product_param.mutable_eltwise_param()->set_operation(
      EltwiseParameter_EltwiseOp_PROD);
  chain_product_ = ChainLayer<Dtype>(product_param, "Eltwise");
  chain_product_->SetUp(product_bottom_vec_, top);
}

template <typename Dtype>
void LRNLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                              const std::vector<Blob<Dtype>*>& top) {
  CHECK_EQ(4, bottom[0]->num_axes())
      << "Input must have 4 axes, "
      << "corresponding to (num, channels, height, width)";
  num_ = bottom[0]->num();
  channels_ = bottom[0]->channels();
  height_ = bottom[0]->height();
  width_ = bottom[0]->width();
  switch (this->layer_param_.lrn_param().norm_region()) {
    case LRNParameter_NormRegion_ACROSS_CHANNELS:
      // A window wider than 2 * channels_ - 1 reaches only zero padding beyond the real channels,
      // so it is cut there to save work without changing a sum. With 3 channels and a size of 11
      // the span is 5, which still covers all three channels from either end. Both bounds are odd,
      // so the span stays odd; without channels it is 1.
      span_ = channels_ > 0 ? static_cast<int>(std::min<int64_t>(
                                  size_, 2 * int64_t{channels_} - 1))
                            : 1;
      // The padded channels of the passes, an int.
      SizeAsInt(int64_t{channels_} + span_ - 1,
                "the channels padded by the LRN window");
      top[0]->Reshape(num_, channels_, height_, width_);
      scale_.Reshape(num_, channels_, height_, width_);
      break;
    case LRNParameter_NormRegion_WITHIN_CHANNEL:
      // Follows the data through the chain, because each layer takes its shape from the blobs the
      // one before it has just reshaped.
      chain_split_->Reshape(bottom, split_top_vec_);
      chain_square_->Reshape(square_bottom_vec_, square_top_vec_);
      chain_pool_->Reshape(square_top_vec_, pool_top_vec_);
      chain_power_->Reshape(pool_top_vec_, power_top_vec_);
      chain_product_->Reshape(product_bottom_vec_, top);
      break;
  }
}

template <typename Dtype>
bool LRNLayer<Dtype>::AcrossChannels() const {
  switch (this->layer_param_.lrn_param().norm_region()) {
    case LRNParameter_NormRegion_ACROSS_CHANNELS: return true;
    case LRNParameter_NormRegion_WITHIN_CHANNEL: return false;
    default: LOG(FATAL) << "Unknown normalization region.";
  }
  // Not reached for an unknown region, since the fatal log ends the program; it only gives the
  // function a return on each path.
  return false;
}

// The within-channel chain runs its inner layers, which pick the device by
// the mode themselves.
template <typename Dtype>
void LRNLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  if (AcrossChannels()) {
    CrossChannelForward_cpu(bottom, top);
  } else {
    WithinChannelForward(bottom, top);
  }
}

template <typename Dtype>
void LRNLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  if (AcrossChannels()) {
    CrossChannelForward_gpu(bottom, top);
  } else {
    WithinChannelForward(bottom, top);
  }
}

// Builds scale_ = k_ + alpha_ / size_ * (sum of squares over the channel window), then top =
// bottom * scale_^-beta_. The powers are written to top before bottom is read for the last time,
// so the two must not share memory.
template <typename Dtype>
void LRNLayer<Dtype>::CrossChannelForward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  Dtype* scale_data = scale_.mutable_cpu_data();
  kessra_set(count, k_, scale_data);
  // One image's squares with half_span zero planes before and after them. Only the middle planes
  // are rewritten for each image, so the zeros set once here last for the whole batch.
  Blob<Dtype> padded_squares(1, channels_ + span_ - 1, height_, width_);
  Dtype* padded_square_data = padded_squares.mutable_cpu_data();
  kessra_set(padded_squares.count(), Dtype(0), padded_square_data);
  // Divides by the configured size_, not by the shortened span_, so cutting the window does not
  // change the result.
  const Dtype alpha_over_size = alpha_ / size_;
  const int plane = height_ * width_;
  const int image = channels_ * plane;
  const int half_span = (span_ - 1) / 2;
  for (int n = 0; n < num_; ++n) {
    kessra_sqr(image, bottom_data + n * image,
               padded_square_data + half_span * plane);
    Dtype* image_scale = scale_data + n * image;
    // Channel 0 gets its whole window summed; the channels after it are derived from their
    // predecessor.
    for (int c = 0; c < span_; ++c) {
      kessra_axpy(plane, alpha_over_size, padded_square_data + c * plane,
                  image_scale);
    }
    // A running window: the next channel's sum adds the entering plane and
    // drops the leaving one.
    for (int c = 1; c < channels_; ++c) {
      kessra_copy(plane, image_scale + (c - 1) * plane,
                  image_scale + c * plane);
      // Padded plane p holds channel p - half_span. With a span of 5, channel 1 adds plane 5,
      // which is channel 3, and drops plane 0, which is padding.
      kessra_axpy(plane, alpha_over_size,
                  padded_square_data + (c + span_ - 1) * plane,
                  image_scale + c * plane);
      kessra_axpy(plane, -alpha_over_size, padded_square_data + (c - 1) * plane,
                  image_scale + c * plane);
    }
  }
  kessra_powx(count, scale_data, -beta_, top_data);
  kessra_mul(count, top_data, bottom_data, top_data);
}

template <typename Dtype>
void LRNLayer<Dtype>::WithinChannelForward(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  chain_split_->Forward(bottom, split_top_vec_);
  chain_square_->Forward(square_bottom_vec_, square_top_vec_);
  chain_pool_->Forward(square_top_vec_, pool_top_vec_);
  chain_power_->Forward(pool_top_vec_, power_top_vec_);
  chain_product_->Forward(product_bottom_vec_, top);
}

template <typename Dtype>
void LRNLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  if (AcrossChannels()) {
    CrossChannelBackward_cpu(top, propagate_down, bottom);
  } else {
    WithinChannelBackward(top, propagate_down, bottom);
  }
}

template <typename Dtype>
void LRNLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  if (AcrossChannels()) {
    CrossChannelBackward_gpu(top, propagate_down, bottom);
  } else {
    WithinChannelBackward(top, propagate_down, bottom);
  }
}

// The gradient has two parts: top_diff * scale_^-beta_ for the value itself, minus 2 * alpha_ *
// beta_ / size_ * bottom * (window sum of top_diff * top / scale_) for its share in the
// denominators of its neighbours.
template <typename Dtype>
void LRNLayer<Dtype>::CrossChannelBackward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (count == 0) return;
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* top_data = top[0]->cpu_data();
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const Dtype* scale_data = scale_.cpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  Blob<Dtype> padded_ratio(1, channels_ + span_ - 1, height_, width_);
  Blob<Dtype> ratio_sum(1, 1, height_, width_);
  Dtype* padded_ratio_data = padded_ratio.mutable_cpu_data();
  Dtype* ratio_sum_data = ratio_sum.mutable_cpu_data();
  // The diff half of ratio_sum is borrowed as a work plane, which saves a third blob.
  Dtype* scratch = ratio_sum.mutable_cpu_diff();
  kessra_set(padded_ratio.count(), Dtype(0), padded_ratio_data);
  const Dtype cache_ratio = static_cast<Dtype>(2.0 * alpha_ * beta_ / size_);

  // The first part goes straight into bottom_diff; the loops below subtract the second part from
  // it.
  kessra_powx(count, scale_data, -beta_, bottom_diff);
  kessra_mul(count, top_diff, bottom_diff, bottom_diff);

  const int plane = height_ * width_;
  const int image = channels_ * plane;
  // For an odd span this equals (span_ - 1) / 2, the padding used in the forward pass: 5 - 3 = 2.
  const int offset = span_ - (span_ + 1) / 2;
  for (int n = 0; n < num_; ++n) {
    const int block = n * image;
    Dtype* ratio = padded_ratio_data + offset * plane;
    kessra_mul(image, top_diff + block, top_data + block, ratio);
    kessra_div(image, ratio, scale_data + block, ratio);
    kessra_set(plane, Dtype(0), ratio_sum_data);
    // Sums all but the last plane of channel 0's window. The loop over channels then adds the
    // entering plane, uses the sum, and drops the leaving plane, so the sum is complete only
    // between those two steps.
    for (int c = 0; c < span_ - 1; ++c) {
      kessra_axpy(plane, Dtype(1), padded_ratio_data + c * plane,
                  ratio_sum_data);
    }
    for (int c = 0; c < channels_; ++c) {
      kessra_axpy(plane, Dtype(1), padded_ratio_data + (c + span_ - 1) * plane,
                  ratio_sum_data);
      kessra_mul(plane, bottom_data + block + c * plane, ratio_sum_data,
                 scratch);
      kessra_axpy(plane, -cache_ratio, scratch,
                  bottom_diff + block + c * plane);
      kessra_axpy(plane, Dtype(-1), padded_ratio_data + c * plane,
                  ratio_sum_data);
    }
  }
}

template <typename Dtype>
void LRNLayer<Dtype>::WithinChannelBackward(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // The product has two inputs that both need a gradient, while the caller's list has an entry for
  // one bottom only.
  const std::vector<bool> product_propagate_down(2, true);
  // Runs the chain in reverse, since each layer needs the gradient its successor has written. The
  // split comes last because it takes the gradients of both branches back to bottom.
  chain_product_->Backward(top, product_propagate_down, product_bottom_vec_);
  chain_power_->Backward(power_top_vec_, propagate_down, pool_top_vec_);
  chain_pool_->Backward(pool_top_vec_, propagate_down, square_top_vec_);
  chain_square_->Backward(square_top_vec_, propagate_down, square_bottom_vec_);
  chain_split_->Backward(split_top_vec_, propagate_down, bottom);
}

INSTANTIATE_CLASS(LRNLayer);

}  // namespace kessra
