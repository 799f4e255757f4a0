/*
 * Normalizes bottom 0 channel by channel: it subtracts a mean and divides by sqrt(variance + eps).
 * Forward either computes the statistics from the batch, adding them to decayed running sums in
 * the stored blobs, or derives them from those sums. Two helpers reduce a blob to one value per
 * channel and expand it again. Backward reads the output and the divisors that forward left in
 * normalized_ and work_, so it has to follow the forward pass of the same batch.
 */
#include "kessra/layers/batch_norm_layer.hpp"

#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

template <typename Dtype>
void BatchNormLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  const BatchNormParameter& param = this->layer_param_.batch_norm_param();
  moving_average_fraction_ = param.moving_average_fraction();
  eps_ = param.eps();
  use_global_stats_ = this->phase_ == TEST;
  if (param.has_use_global_stats()) {
    use_global_stats_ = param.use_global_stats();
  }
  channels_ = bottom[0]->num_axes() == 1 ? 1 : bottom[0]->shape(1);
  // Blobs 0 and 1 hold decayed sums and blob 2 the weight behind them, so the first two are
  // averages only once divided by the third.
  const std::vector<std::vector<int>> shapes{{channels_}, {channels_}, {1}};
  if (this->blobs_.size() > 0) {
    // Stored blobs come from a description or a file: the passes index them
    // by channel, so they must have exactly the shapes set-up would give.
    CHECK_EQ(shapes.size(), this->blobs_.size())
        << "Incorrect number of weight blobs.";
    const char* const names[] = {"mean", "variance", "scale factor"};
    for (size_t i = 0; i < shapes.size(); ++i) {
      this->CheckStoredShape(*this->blobs_[i], shapes[i], names[i]);
    }
    LOG(INFO) << "Skipping parameter initialization";
  } else {
    this->blobs_.resize(shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) {
      this->blobs_[i].reset(new Blob<Dtype>(shapes[i]));
      kessra_set(this->blobs_[i]->count(), Dtype(0),
                 this->blobs_[i]->mutable_cpu_data());
    }
  }
}

template <typename Dtype>
void BatchNormLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  // A bottom of one axis is one channel of N values, as set-up counted it.
  if (bottom[0]->num_axes() >= 2) {
    CHECK_EQ(bottom[0]->shape(1), channels_);
  } else if (bottom[0]->num_axes() == 1) {
    CHECK_EQ(1, channels_) << "A bottom of one axis has one channel";
  }
  top[0]->ReshapeLike(*bottom[0]);
  const std::vector<int> channel_shape{channels_};
  channel_mean_.Reshape(channel_shape);
  channel_variance_.Reshape(channel_shape);
  work_.ReshapeLike(*bottom[0]);
  normalized_.ReshapeLike(*bottom[0]);
  const int num = bottom[0]->shape(0);
  const int per_item = num * channels_;
  // For a 2x3x4x5 bottom per_item is 6 and spatial_dim is 20. The test avoids a division by zero
  // when there are no items or channels.
  const int spatial_dim = per_item == 0 ? 0 : bottom[0]->count() / per_item;
  ReshapeOnes(&batch_ones_, {num});
  ReshapeOnes(&spatial_ones_, {spatial_dim});
  batch_by_channel_.Reshape(std::vector<int>{per_item});
}

// Turns the stored sums into averages: with a fraction of 0.9 and batch means 2 then 4, the sum is
// 0.9 * 2 + 4 = 5.8 and the weight 1.9, giving about 3.05. A zero weight yields factor 0, so the
// divisor becomes sqrt(eps).
template <typename Dtype>
Dtype BatchNormLayer<Dtype>::GlobalStatsFactor() const {
  const Dtype weight_sum = this->blobs_[2]->cpu_data()[0];
  return weight_sum == 0 ? Dtype(0) : Dtype(1) / weight_sum;
}

// m counts the values per channel: 40 for a 2x3x4x5 bottom, which gives 40/39. For a single value
// m - 1 would be zero, so the factor is 1.
template <typename Dtype>
Dtype BatchNormLayer<Dtype>::VarianceCorrection(
    const Blob<Dtype>& bottom) const {
  const Dtype m = static_cast<Dtype>(bottom.count() / channels_);
  return m > 1 ? m / (m - 1) : Dtype(1);
}

// Writes alpha times each channel's sum to sums, through two products with vectors of ones. The
// first adds up the spatial positions, the second the items: a 2x3x4x5 blob goes from 120 values
// to 6, then to 3.
template <typename Dtype>
template <typename M>
void BatchNormLayer<Dtype>::SumPerChannel(const int num, const int spatial_dim,
                                          const Dtype alpha, const Dtype* x,
                                          Dtype* sums) {
  Dtype* partial = M::mutable_data(batch_by_channel_);
  M::gemv(CblasNoTrans, num * channels_, spatial_dim, alpha, x,
          M::data(spatial_ones_), Dtype(0), partial);
  M::gemv(CblasTrans, num, channels_, Dtype(1), partial, M::data(batch_ones_),
          Dtype(0), sums);
}

// The reverse of SumPerChannel: out = alpha * values + beta * out, with each channel's value
// repeated over its items and positions. Beta 1 adds to out, beta 0 replaces it. Both helpers
// overwrite batch_by_channel_, so nothing may be kept there between calls.
template <typename Dtype>
template <typename M>
void BatchNormLayer<Dtype>::SpreadPerChannel(const int num,
                                             const int spatial_dim,
                                             const Dtype alpha,
                                             const Dtype* values,
                                             const Dtype beta, Dtype* out) {
  Dtype* partial = M::mutable_data(batch_by_channel_);
  M::gemm(CblasNoTrans, CblasNoTrans, num, channels_, 1, Dtype(1),
          M::data(batch_ones_), values, Dtype(0), partial);
  M::gemm(CblasNoTrans, CblasNoTrans, num * channels_, spatial_dim, 1, alpha,
          partial, M::data(spatial_ones_), beta, out);
}

template <typename Dtype>
template <typename M>
void BatchNormLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  // An empty batch has no statistics: it leaves the running sums alone.
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int num = bottom[0]->shape(0);
  const int spatial_dim = count / (num * channels_);
  const Dtype* bottom_data = M::data(*bottom[0]);
  Dtype* top_data = M::mutable_data(*top[0]);
  Dtype* mean = M::mutable_data(channel_mean_);
  Dtype* variance = M::mutable_data(channel_variance_);
  Dtype* work = M::mutable_data(work_);

  if (use_global_stats_) {
    const Dtype factor = GlobalStatsFactor();
    M::scale(channels_, factor, M::data(*this->blobs_[0]), mean);
    M::scale(channels_, factor, M::data(*this->blobs_[1]), variance);
  } else {
    const Dtype inv_m = static_cast<Dtype>(1.0 / (num * spatial_dim));
    M::powx(count, bottom_data, Dtype(2), work);
    SumPerChannel<M>(num, spatial_dim, inv_m, bottom_data, mean);
    SumPerChannel<M>(num, spatial_dim, inv_m, work, variance);
    // The weight sum is a host scalar on both devices.
    Dtype* weight_sum = this->blobs_[2]->mutable_cpu_data();
    // The weight decays by the same fraction as the sums: with 0.9 it runs 1, 1.9, 2.71.
    weight_sum[0] = weight_sum[0] * moving_average_fraction_ + 1;
    M::axpby(channels_, Dtype(1), mean, moving_average_fraction_,
             M::mutable_data(*this->blobs_[0]));
    // This has to come before variance is changed in place below. At this point it holds the mean
    // of the squares, so that is what blob 1 accumulates; the squared mean comes off later, for
    // batch and global statistics alike.
    M::axpby(channels_, VarianceCorrection(*bottom[0]), variance,
             moving_average_fraction_, M::mutable_data(*this->blobs_[1]));
  }
  // The one-pass variance E[x^2] - mean^2, then sqrt(variance + eps).
  M::powx(channels_, mean, Dtype(2), work);
  M::sub(channels_, variance, work, variance);
  M::add_scalar(channels_, eps_, variance);
  M::powx(channels_, variance, Dtype(0.5), variance);

  if (bottom[0] != top[0]) M::copy(count, bottom_data, top_data);
  SpreadPerChannel<M>(num, spatial_dim, Dtype(-1), mean, Dtype(1), top_data);
  // work_ now holds the divisor of each element, which backward uses again.
  SpreadPerChannel<M>(num, spatial_dim, Dtype(1), variance, Dtype(0), work);
  M::div(count, top_data, work, top_data);
  // Backward needs this output even if a later in-place layer overwrites the top.
  M::copy(count, top_data, M::mutable_data(normalized_));
}

template <typename Dtype>
template <typename M>
void BatchNormLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  // The gradient below holds only for a mean and variance computed from the batch itself.
  CHECK(!use_global_stats_);
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int num = bottom[0]->shape(0);
  const int spatial_dim = count / (num * channels_);
  const Dtype* top_diff = M::diff(*top[0]);
  if (bottom[0] == top[0]) {
    // The bottom diff is written before the last read of the top diff.
    M::copy(count, top_diff, M::mutable_diff(normalized_));
    top_diff = M::diff(normalized_);
  }
  const Dtype* normalized = M::data(normalized_);
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  Dtype* mean = M::mutable_data(channel_mean_);

  // dX = (dY - mean(dY) - mean(dY * Y) * Y) / sqrt(variance + eps).
  M::mul(count, normalized, top_diff, bottom_diff);
  // channel_mean_ serves as scratch here, so forward's mean is lost. The sums are complete before
  // the next step overwrites bottom_diff with them.
  SumPerChannel<M>(num, spatial_dim, Dtype(1), bottom_diff, mean);
  SpreadPerChannel<M>(num, spatial_dim, Dtype(1), mean, Dtype(0), bottom_diff);
  M::mul(count, normalized, bottom_diff, bottom_diff);
  SumPerChannel<M>(num, spatial_dim, Dtype(1), top_diff, mean);
  SpreadPerChannel<M>(num, spatial_dim, Dtype(1), mean, Dtype(1), bottom_diff);
  // The factor -1/m turns both accumulated sums into means and subtracts them from dY in one step.
  M::axpby(count, Dtype(1), top_diff,
           static_cast<Dtype>(-1.0 / (num * spatial_dim)), bottom_diff);
  M::div(count, bottom_diff, M::data(work_), bottom_diff);
}

KESSRA_DEFINE_DEVICE_PASSES(BatchNormLayer);

INSTANTIATE_CLASS(BatchNormLayer);
REGISTER_LAYER_CLASS(BatchNorm);

}  // namespace kessra
