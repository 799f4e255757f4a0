#include "kessra/layers/reshape_layer.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"

namespace kessra {

namespace {

// Any product beyond INT_MAX is as useless as any other: no blob holds that
// many elements. Holding products here keeps them exact up to INT_MAX and
// free of overflow beyond it, however many dims are multiplied.
const int64_t kTooBig = static_cast<int64_t>(INT_MAX) + 1;

int64_t CappedProduct(int64_t a, int64_t b) {
  return std::min(a * b, kTooBig);  // both are at most 2^31
}

}  // namespace

template <typename Dtype>
void ReshapeLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  inferred_axis_ = -1;
  copy_axis_indices_.clear();
  fixed_dims_product_ = 1;
  const BlobShape& top_blob_shape = this->layer_param_.reshape_param().shape();
  for (int i = 0; i < top_blob_shape.dim_size(); ++i) {
    // A stored dim is refused rather than narrowed to a different number.
    const int64_t dim = top_blob_shape.dim(i);
    CHECK_GE(dim, -1) << "new shape dim " << i << " must be -1, 0 or positive";
    CHECK_LE(dim, 2147483647) << "new shape dim " << i << " exceeds INT_MAX";
    if (dim == 0) {
      copy_axis_indices_.push_back(i);
    } else if (dim == -1) {
      CHECK_EQ(inferred_axis_, -1)
          << "new shape contains multiple "
          << "-1 dims; at most a single (1) value of -1 may be specified";
      inferred_axis_ = i;
    } else {
      fixed_dims_product_ = CappedProduct(fixed_dims_product_, dim);
    }
  }
}

template <typename Dtype>
void ReshapeLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  const ReshapeParameter& reshape_param = this->layer_param_.reshape_param();
  const int input_start_axis = reshape_param.axis();
  const int start_axis = (input_start_axis >= 0)
                             ? input_start_axis
                             : bottom[0]->num_axes() + input_start_axis + 1;
  CHECK_GE(start_axis, 0) << "axis " << input_start_axis << " out of range";
  CHECK_LE(start_axis, bottom[0]->num_axes())
      << "axis " << input_start_axis << " out of range for "
      << bottom[0]->num_axes() << "-D input blob";
  const int num_axes = reshape_param.num_axes();
  CHECK_GE(num_axes, -1) << "num_axes must be >= 0, or -1 for all";
  // In 64 bits: a huge num_axes must fail the range check, not wrap past it.
  const int64_t end_axis = (num_axes == -1)
                               ? bottom[0]->num_axes()
                               : static_cast<int64_t>(start_axis) + num_axes;
  CHECK_LE(end_axis, bottom[0]->num_axes())
      << "end_axis = axis + num_axes is out of range";
  const int end = static_cast<int>(end_axis);
  const BlobShape& top_blob_shape = reshape_param.shape();
  std::vector<int> top_shape;
  top_shape.reserve(bottom[0]->num_axes() - (end - start_axis) +
                    top_blob_shape.dim_size());
  for (int i = 0; i < start_axis; ++i) {
    top_shape.push_back(bottom[0]->shape(i));
  }
  for (int i = 0; i < top_blob_shape.dim_size(); ++i) {
    // Set-up has bounded every dim to [-1, INT_MAX].
    top_shape.push_back(static_cast<int>(top_blob_shape.dim(i)));
  }
  for (int i = end; i < bottom[0]->num_axes(); ++i) {
    top_shape.push_back(bottom[0]->shape(i));
  }
  for (const int copy_axis_index : copy_axis_indices_) {
    CHECK_GT(bottom[0]->num_axes(), start_axis + copy_axis_index)
        << "new shape contains a 0, but there was no corresponding bottom "
        << "axis to copy";
    top_shape[start_axis + copy_axis_index] =
        bottom[0]->shape(start_axis + copy_axis_index);
  }
  if (inferred_axis_ >= 0) {
    int64_t explicit_count = fixed_dims_product_;
    explicit_count =
        CappedProduct(explicit_count, bottom[0]->count(0, start_axis));
    explicit_count = CappedProduct(explicit_count, bottom[0]->count(end));
    for (const int copy_axis_index : copy_axis_indices_) {
      explicit_count = CappedProduct(explicit_count,
                                     top_shape[start_axis + copy_axis_index]);
    }
    // With a zero among the other dims every value of the -1 dim fits the
    // (empty) bottom, so there is none to infer.
    CHECK_GT(explicit_count, 0)
        << "new shape has a -1 dim, but the product "
        << "of the specified dimensions is 0, so it cannot be inferred";
    CHECK_LE(explicit_count, 2147483647)
        << "the product of the specified dimensions exceeds INT_MAX";
    CHECK_EQ(0, bottom[0]->count() % explicit_count)
        << "bottom count (" << bottom[0]->count() << ") must be divisible "
        << "by the product of the specified dimensions (" << explicit_count
        << ")";
    top_shape[start_axis + inferred_axis_] =
        static_cast<int>(bottom[0]->count() / explicit_count);
  }
  top[0]->Reshape(top_shape);
  CHECK_EQ(top[0]->count(), bottom[0]->count())
      << "output count must match input count";
  // An empty bottom has no buffers to share, and an empty top needs none.
  if (bottom[0]->count() > 0) {
    top[0]->ShareData(*bottom[0]);
    top[0]->ShareDiff(*bottom[0]);
  }
}

// The top holds the bottom's buffers, so the passes have nothing to move.
template <typename Dtype>
void ReshapeLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {}

template <typename Dtype>
void ReshapeLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {}

template <typename Dtype>
void ReshapeLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {}

template <typename Dtype>
void ReshapeLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {}

INSTANTIATE_CLASS(ReshapeLayer);
REGISTER_LAYER_CLASS(Reshape);

}  // namespace kessra
