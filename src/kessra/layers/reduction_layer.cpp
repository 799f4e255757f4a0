/*
 * Collapses the trailing axes of a blob, from a chosen axis on, into one number per remaining
 * index: a sum, mean, sum of absolute values or sum of squares, times a coefficient. Reshape
 * treats the bottom as num_ rows of dim_ values and folds the mean's division into coeff_, so the
 * passes handle sum and mean alike. Both passes are templated on a math backend M and walk the
 * rows in step with the host-side top, so they depend on the sizes and coefficient of the latest
 * Reshape.
 */
#include "kessra/layers/reduction_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

template <typename Dtype>
void ReductionLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  op_ = this->layer_param_.reduction_param().operation();
}

// A bottom of shape 2x3x4 with axis 1 gives a top of shape {2}, num_ = 2 and dim_ = 12. With axis
// 0 the top has no axes at all and holds the single result, so num_ is 1.
template <typename Dtype>
void ReductionLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  axis_ = bottom[0]->CanonicalAxisIndex(
      this->layer_param_.reduction_param().axis());
  const std::vector<int> top_shape(bottom[0]->shape().begin(),
                                   bottom[0]->shape().begin() + axis_);
  top[0]->Reshape(top_shape);
  num_ = bottom[0]->count(0, axis_);
  dim_ = bottom[0]->count(axis_);
  CHECK_EQ(num_, top[0]->count());
  if (op_ == ReductionParameter_ReductionOp_SUM ||
      op_ == ReductionParameter_ReductionOp_MEAN) {
    // The sum is taken as a dot product with a vector of ones, which must therefore be as long as
    // a row. The other operations leave this blob alone.
    ReshapeOnes(&sum_multiplier_, {dim_});
  }
  coeff_ = static_cast<Dtype>(this->layer_param_.reduction_param().coeff());
  // The mean of no values is 0 / 0: the outputs of an empty row are NaN.
  if (op_ == ReductionParameter_ReductionOp_MEAN) {
    // With coeff 2 and rows of 4 values the factor becomes 0.5: a row 1, 2, 3, 6 sums to 12 and
    // yields 6, twice its mean. Starting from the parameter on each Reshape keeps the division
    // from accumulating.
    coeff_ /= static_cast<Dtype>(dim_);
  }
}

// One BLAS reduction per output, each result written straight to the host.
template <typename Dtype>
template <typename M>
void ReductionLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  if (num_ == 0) return;
  // Empty rows sum to 0 without a BLAS call over no elements.
  const Dtype* bottom_data = dim_ > 0 ? M::data(*bottom[0]) : nullptr;
  const Dtype* mult_data = nullptr;
  if (sum_multiplier_.count() > 0) mult_data = M::data(sum_multiplier_);
  Dtype* top_data = top[0]->mutable_cpu_data();
  for (int i = 0; i < num_; ++i) {
    switch (op_) {
      case ReductionParameter_ReductionOp_SUM:
      case ReductionParameter_ReductionOp_MEAN:
        top_data[i] =
            dim_ > 0 ? M::dot(dim_, mult_data, bottom_data) : Dtype(0);
        break;
      case ReductionParameter_ReductionOp_ASUM:
        top_data[i] = dim_ > 0 ? M::asum(dim_, bottom_data) : Dtype(0);
        break;
      case ReductionParameter_ReductionOp_SUMSQ:
        top_data[i] =
            dim_ > 0 ? M::dot(dim_, bottom_data, bottom_data) : Dtype(0);
        break;
      default:
        LOG(FATAL) << "Unknown reduction op: "
                   << ReductionParameter_ReductionOp_Name(op_);
    }
    if (dim_ > 0) bottom_data += dim_;
  }
  // Scaling waits until the last host write, because the top is now requested through M, which may
  // place it elsewhere than top_data.
  if (coeff_ != Dtype(1)) M::scal(num_, coeff_, M::mutable_data(*top[0]));
}

// Each row's gradient is the derivative of its reduction times the row's top diff and coeff_. Sum
// and mean have a constant derivative, so the bottom's values are fetched just for the other two
// operations.
template <typename Dtype>
template <typename M>
void ReductionLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // An empty bottom has no gradient to write.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = nullptr;
  switch (op_) {
    case ReductionParameter_ReductionOp_SUM:
    case ReductionParameter_ReductionOp_MEAN: break;
    case ReductionParameter_ReductionOp_ASUM:
    case ReductionParameter_ReductionOp_SUMSQ:
      bottom_data = M::data(*bottom[0]);
      break;
    default:
      LOG(FATAL) << "Unknown reduction op: "
                 << ReductionParameter_ReductionOp_Name(op_);
  }
  // The scale of each row is a host number, so the top's diff is read there.
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  for (int i = 0; i < num_; ++i) {
    const Dtype bottom_coeff = top_diff[i] * coeff_;
    switch (op_) {
      case ReductionParameter_ReductionOp_SUM:
      case ReductionParameter_ReductionOp_MEAN:
        M::set(dim_, bottom_coeff, bottom_diff);
        break;
      case ReductionParameter_ReductionOp_ASUM:
        // The derivative of |x| is its sign, scaled in place: x = -2 with top diff 0.5 and coeff_
        // 2 gives -1.
        M::sign(dim_, bottom_data, bottom_diff);
        M::scal(dim_, bottom_coeff, bottom_diff);
        break;
      case ReductionParameter_ReductionOp_SUMSQ:
        // The derivative of x squared is 2x: x = 3 with top diff 1 and coeff_ 0.5 gives 3.
        M::scale(dim_, 2 * bottom_coeff, bottom_data, bottom_diff);
        break;
      default:
        LOG(FATAL) << "Unknown reduction op: "
                   << ReductionParameter_ReductionOp_Name(op_);
    }
    // The pointer stays null for sum and mean and must not be advanced then.
    if (bottom_data != nullptr) bottom_data += dim_;
    bottom_diff += dim_;
  }
}

KESSRA_DEFINE_DEVICE_PASSES(ReductionLayer);

INSTANTIATE_CLASS(ReductionLayer);
REGISTER_LAYER_CLASS(Reduction);

}  // namespace kessra
