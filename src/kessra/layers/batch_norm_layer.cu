#include <vector>

#include "kessra/layers/batch_norm_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void BatchNormLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  // An empty batch has no statistics: it leaves the running sums alone.
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int num = bottom[0]->shape(0);
  const int spatial_dim = count / (num * channels_);
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  Dtype* mean = channel_mean_.mutable_gpu_data();
  Dtype* variance = channel_variance_.mutable_gpu_data();
  Dtype* work = work_.mutable_gpu_data();
  Dtype* partial = batch_by_channel_.mutable_gpu_data();
  const Dtype* batch_ones = batch_ones_.gpu_data();
  const Dtype* spatial_ones = spatial_ones_.gpu_data();

  if (use_global_stats_) {
    const Dtype factor = GlobalStatsFactor();
    kessra_gpu_scale(channels_, factor, this->blobs_[0]->gpu_data(), mean);
    kessra_gpu_scale(channels_, factor, this->blobs_[1]->gpu_data(), variance);
  } else {
    const Dtype inv_m = static_cast<Dtype>(1.0 / (num * spatial_dim));
    kessra_gpu_powx(count, bottom_data, Dtype(2), work);
    kessra_gpu_gemv<Dtype>(CblasNoTrans, num * channels_, spatial_dim, inv_m,
                           bottom_data, spatial_ones, Dtype(0), partial);
    kessra_gpu_gemv<Dtype>(CblasTrans, num, channels_, Dtype(1), partial,
                           batch_ones, Dtype(0), mean);
    kessra_gpu_gemv<Dtype>(CblasNoTrans, num * channels_, spatial_dim, inv_m,
                           work, spatial_ones, Dtype(0), partial);
    kessra_gpu_gemv<Dtype>(CblasTrans, num, channels_, Dtype(1), partial,
                           batch_ones, Dtype(0), variance);
    Dtype* weight_sum = this->blobs_[2]->mutable_cpu_data();
    weight_sum[0] = weight_sum[0] * moving_average_fraction_ + 1;
    kessra_gpu_axpby(channels_, Dtype(1), mean, moving_average_fraction_,
                     this->blobs_[0]->mutable_gpu_data());
    kessra_gpu_axpby(channels_, VarianceCorrection(*bottom[0]), variance,
                     moving_average_fraction_,
                     this->blobs_[1]->mutable_gpu_data());
  }
  // The one-pass variance E[x^2] - mean^2, then sqrt(variance + eps).
  kessra_gpu_powx(channels_, mean, Dtype(2), work);
  kessra_gpu_sub(channels_, variance, work, variance);
  kessra_gpu_add_scalar(channels_, eps_, variance);
  kessra_gpu_powx(channels_, variance, Dtype(0.5), variance);

  if (bottom[0] != top[0]) kessra_copy(count, bottom_data, top_data);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, channels_, 1,
                         Dtype(1), batch_ones, mean, Dtype(0), partial);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num * channels_,
                         spatial_dim, 1, Dtype(-1), partial, spatial_ones,
                         Dtype(1), top_data);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, channels_, 1,
                         Dtype(1), batch_ones, variance, Dtype(0), partial);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num * channels_,
                         spatial_dim, 1, Dtype(1), partial, spatial_ones,
                         Dtype(0), work);
  kessra_gpu_div(count, top_data, work, top_data);
  kessra_copy(count, top_data, normalized_.mutable_gpu_data());
}

template <typename Dtype>
void BatchNormLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  CHECK(!use_global_stats_);
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int num = bottom[0]->shape(0);
  const int spatial_dim = count / (num * channels_);
  const Dtype* top_diff = top[0]->gpu_diff();
  if (bottom[0] == top[0]) {
    // The bottom diff is written before the last read of the top diff.
    kessra_copy(count, top_diff, normalized_.mutable_gpu_diff());
    top_diff = normalized_.gpu_diff();
  }
  const Dtype* normalized = normalized_.gpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  Dtype* mean = channel_mean_.mutable_gpu_data();
  Dtype* partial = batch_by_channel_.mutable_gpu_data();
  const Dtype* batch_ones = batch_ones_.gpu_data();
  const Dtype* spatial_ones = spatial_ones_.gpu_data();

  // dX = (dY - mean(dY) - mean(dY * Y) * Y) / sqrt(variance + eps).
  kessra_gpu_mul(count, normalized, top_diff, bottom_diff);
  kessra_gpu_gemv<Dtype>(CblasNoTrans, num * channels_, spatial_dim, Dtype(1),
                         bottom_diff, spatial_ones, Dtype(0), partial);
  kessra_gpu_gemv<Dtype>(CblasTrans, num, channels_, Dtype(1), partial,
                         batch_ones, Dtype(0), mean);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, channels_, 1,
                         Dtype(1), batch_ones, mean, Dtype(0), partial);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num * channels_,
                         spatial_dim, 1, Dtype(1), partial, spatial_ones,
                         Dtype(0), bottom_diff);
  kessra_gpu_mul(count, normalized, bottom_diff, bottom_diff);
  kessra_gpu_gemv<Dtype>(CblasNoTrans, num * channels_, spatial_dim, Dtype(1),
                         top_diff, spatial_ones, Dtype(0), partial);
  kessra_gpu_gemv<Dtype>(CblasTrans, num, channels_, Dtype(1), partial,
                         batch_ones, Dtype(0), mean);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, channels_, 1,
                         Dtype(1), batch_ones, mean, Dtype(0), partial);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num * channels_,
                         spatial_dim, 1, Dtype(1), partial, spatial_ones,
                         Dtype(1), bottom_diff);
  kessra_gpu_axpby(count, Dtype(1), top_diff,
                   static_cast<Dtype>(-1.0 / (num * spatial_dim)),
                   bottom_diff);
  kessra_gpu_div(count, bottom_diff, work_.gpu_data(), bottom_diff);
}

INSTANTIATE_LAYER_GPU_FUNCS(BatchNormLayer);

}  // namespace kessra
