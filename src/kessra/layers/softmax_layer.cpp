/*
 * Turns scores into probabilities along one axis, so that the values at each position sum to 1,
 * and carries gradients back through that step. Reshape splits the shape into outer items,
 * channels and inner positions, and both passes index by these numbers. Backward works from the
 * probabilities that Forward left in the top, so the top's data must not change between them.
 */
#include "kessra/layers/softmax_layer.hpp"

#include <algorithm>
#include <vector>

#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

template <typename Dtype>
void SoftmaxLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  softmax_axis_ =
      bottom[0]->CanonicalAxisIndex(this->layer_param_.softmax_param().axis());
  top[0]->ReshapeLike(*bottom[0]);
  const int channels = bottom[0]->shape(softmax_axis_);
  // The vector of ones lets matrix products do two jobs: repeat a row of per-position values over
  // all channels, and sum the channels of each position.
  ReshapeOnes(&channel_ones_, {channels});
  outer_num_ = bottom[0]->count(0, softmax_axis_);
  inner_num_ = bottom[0]->count(softmax_axis_ + 1);
  std::vector<int> scratch_shape = bottom[0]->shape();
  // The passes use only the first inner_num_ values, over again for each outer item, so nothing in
  // this scratch outlives one item.
  scratch_shape[softmax_axis_] = 1;
  position_scratch_.Reshape(scratch_shape);
}

template <typename Dtype>
void SoftmaxLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  // A zero extent on any axis leaves no position to normalize.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  Dtype* scale_data = position_scratch_.mutable_cpu_data();
  const int channels = bottom[0]->shape(softmax_axis_);
  // The values in one outer item, channels times inner_num_. The division cannot be by zero, since
  // a nonzero count implies a nonzero outer_num_.
  const int dim = bottom[0]->count() / outer_num_;
  if (inner_num_ == 1) {
    // One position per item, as a classifier's scores are: the same steps
    // on each item's row of channels in plain loops, instead of several
    // library calls on a few values per item.
    for (int i = 0; i < outer_num_; ++i) {
      const Dtype* in = bottom_data + static_cast<size_t>(i) * dim;
      Dtype* out = top_data + static_cast<size_t>(i) * dim;
      Dtype max = in[0];
      for (int j = 0; j < channels; ++j) max = std::max(max, in[j]);
      // With the maximum removed the largest exponent is 0, so exp cannot overflow and the sum is
      // at least 1. Scores 1, 2, 3 become -2, -1, 0 and end near 0.090, 0.245, 0.665.
      for (int j = 0; j < channels; ++j) out[j] = in[j] - max;
    }
    kessra_exp<Dtype>(bottom[0]->count(), top_data, top_data);
    for (int i = 0; i < outer_num_; ++i) {
      Dtype* out = top_data + static_cast<size_t>(i) * dim;
      Dtype sum = 0;
      for (int j = 0; j < channels; ++j) sum += out[j];
      for (int j = 0; j < channels; ++j) out[j] /= sum;
    }
    return;
  }
  // The scores go to the top first because the subtraction, exp and division below all work there
  // in place.
  kessra_copy(bottom[0]->count(), bottom_data, top_data);
  for (int i = 0; i < outer_num_; ++i) {
    // The maximum of each position, from its own values.
    kessra_copy(inner_num_, bottom_data + i * dim, scale_data);
    for (int j = 0; j < channels; ++j) {
      for (int k = 0; k < inner_num_; ++k) {
        scale_data[k] =
            std::max(scale_data[k], bottom_data[i * dim + j * inner_num_ + k]);
      }
    }
    // Subtracting it keeps exp from overflowing.
    kessra_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, channels, inner_num_, 1,
                           Dtype(-1), channel_ones_.cpu_data(), scale_data,
                           Dtype(1), top_data);
    kessra_exp<Dtype>(dim, top_data, top_data);
    // Multiplying the transposed channels by inner_num_ matrix with ones sums each column. The
    // sums replace the maxima in the scratch, which are no longer needed by now.
    kessra_cpu_gemv<Dtype>(CblasTrans, channels, inner_num_, Dtype(1), top_data,
                           channel_ones_.cpu_data(), Dtype(0), scale_data);
    for (int j = 0; j < channels; ++j) {
      kessra_div(inner_num_, top_data, scale_data, top_data);
      // After all channels the pointer has moved by one whole item, so the next turn starts at the
      // right place without an offset.
      top_data += inner_num_;
    }
  }
}

template <typename Dtype>
void SoftmaxLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (top[0]->count() == 0) return;
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* top_data = top[0]->cpu_data();
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  Dtype* scale_data = position_scratch_.mutable_cpu_data();
  const int channels = top[0]->shape(softmax_axis_);
  const int dim = top[0]->count() / outer_num_;
  kessra_copy(top[0]->count(), top_diff, bottom_diff);
  for (int i = 0; i < outer_num_; ++i) {
    // dx = y * (dy - sum over the axis of dy * y), position by position.
    for (int k = 0; k < inner_num_; ++k) {
      // Channels of one position lie inner_num_ values apart, hence the stride in both operands.
      scale_data[k] = kessra_cpu_strided_dot<Dtype>(
          channels, bottom_diff + i * dim + k, inner_num_,
          top_data + i * dim + k, inner_num_);
    }
    kessra_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, channels, inner_num_, 1,
                           Dtype(-1), channel_ones_.cpu_data(), scale_data,
                           Dtype(1), bottom_diff + i * dim);
  }
  // This factor must come last, because the dot products and the subtraction need the unscaled
  // gradient. For y = (0.25, 0.75) and dy = (1, 0) the dot is 0.25, the difference (0.75, -0.25)
  // and the result (0.1875, -0.1875).
  kessra_mul(top[0]->count(), bottom_diff, top_data, bottom_diff);
}

INSTANTIATE_CLASS(SoftmaxLayer);

}  // namespace kessra
