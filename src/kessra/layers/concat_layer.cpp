/*
 * Joins several blobs along one axis and, going back, splits the gradient among them again.
 * Reshape settles the axis and reduces every blob to concat_outer_count_ blocks, each a run of
 * axis length times concat_inner_size_ values. Both passes walk the bottoms in order with a
 * running offset along the axis and copy one run per block. A single bottom is not copied: the top
 * shares its data and diff, and both passes return at once.
 */
#include "kessra/layers/concat_layer.hpp"

#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ConcatLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                    const std::vector<Blob<Dtype>*>& /*top*/) {
  const ConcatParameter& concat_param = this->layer_param_.concat_param();
  CHECK(!(concat_param.has_axis() && concat_param.has_concat_dim()))
      << "Either axis or concat_dim should be specified; not both.";
}

template <typename Dtype>
void ConcatLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  const int num_axes = bottom[0]->num_axes();
  const ConcatParameter& concat_param = this->layer_param_.concat_param();
  if (concat_param.has_concat_dim()) {
    // The older field is unsigned and never counts from the end.
    concat_axis_ = static_cast<int>(concat_param.concat_dim());
    // A concat_dim above INT_MAX turns negative in the cast and is caught here, before it can
    // index a shape.
    CHECK_GE(concat_axis_, 0)
        << "casting concat_dim from uint32 to int32 "
        << "produced negative result; concat_dim must satisfy "
        << "0 <= concat_dim < " << kMaxBlobAxes;
    CHECK_LT(concat_axis_, num_axes) << "concat_dim out of range.";
  } else {
    concat_axis_ = bottom[0]->CanonicalAxisIndex(concat_param.axis());
  }
  std::vector<int> top_shape = bottom[0]->shape();
  // Axes before the joined one multiply to the number of blocks, and axes after it to the values
  // per step. Shapes (2, 3, 4) and (2, 5, 4) joined on axis 1 give 2 blocks and an inner size of
  // 4.
  concat_outer_count_ = bottom[0]->count(0, concat_axis_);
  concat_inner_size_ = bottom[0]->count(concat_axis_ + 1);
  // In 64 bits: bottoms whose sum passes INT_MAX must meet the blob's size
  // check, not wrap to a size that passes it.
  int64_t bottom_count_sum = bottom[0]->count();
  int64_t top_concat_axis = bottom[0]->shape(concat_axis_);
  for (int i = 1; i < static_cast<int>(bottom.size()); ++i) {
    CHECK_EQ(num_axes, bottom[i]->num_axes())
        << "All inputs must have the same #axes.";
    for (int j = 0; j < num_axes; ++j) {
      // The joined axis is the only one whose extent may differ between bottoms.
      if (j == concat_axis_) continue;
      CHECK_EQ(top_shape[j], bottom[i]->shape(j))
          << "All inputs must have the same shape, except at concat_axis.";
    }
    bottom_count_sum += bottom[i]->count();
    top_concat_axis += bottom[i]->shape(concat_axis_);
  }
  // Makes sure the cast to int on the next line keeps its value.
  CHECK_LE(top_concat_axis, 2147483647) << "blob size exceeds INT_MAX";
  top_shape[concat_axis_] = static_cast<int>(top_concat_axis);
  top[0]->Reshape(top_shape);
  // Each bottom fills its own part of the top, so the counts must agree or the copies would leave
  // gaps or run over.
  CHECK_EQ(bottom_count_sum, top[0]->count());
  // An empty bottom has no buffers to share, and an empty view needs none.
  if (bottom.size() == 1 && bottom[0]->count() > 0) {
    top[0]->ShareData(*bottom[0]);
    top[0]->ShareDiff(*bottom[0]);
  }
}

template <typename Dtype>
void ConcatLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  // With one bottom the top is a view of it, so the values are already in place.
  if (bottom.size() == 1 || top[0]->count() == 0) return;
  Dtype* top_data = top[0]->mutable_cpu_data();
  const int top_concat_axis = top[0]->shape(concat_axis_);
  int offset_concat_axis = 0;
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    const int bottom_concat_axis = bottom[i]->shape(concat_axis_);
    if (bottom[i]->count() > 0) {
      const Dtype* bottom_data = bottom[i]->cpu_data();
      const int run = bottom_concat_axis * concat_inner_size_;
      for (int n = 0; n < concat_outer_count_; ++n) {
        // For shapes (2, 3, 4) and (2, 5, 4) the top is 8 long on the axis. The second bottom has
        // runs of 20 and offset 3, so its block 1 starts at (1 * 8 + 3) * 4 = 44, right after the
        // 12 values that the first bottom puts at 32.
        kessra_copy(run, bottom_data + n * run,
                    top_data + (n * top_concat_axis + offset_concat_axis) *
                                   concat_inner_size_);
      }
    }
    offset_concat_axis += bottom_concat_axis;
  }
}

template <typename Dtype>
void ConcatLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                      const std::vector<bool>& propagate_down,
                                      const std::vector<Blob<Dtype>*>& bottom) {
  // A single bottom already holds the top's diff.
  if (bottom.size() == 1 || top[0]->count() == 0) return;
  const Dtype* top_diff = top[0]->cpu_diff();
  const int top_concat_axis = top[0]->shape(concat_axis_);
  int offset_concat_axis = 0;
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    const int bottom_concat_axis = bottom[i]->shape(concat_axis_);
    // A bottom that wants no gradient keeps its diff untouched.
    if (propagate_down[i] && bottom[i]->count() > 0) {
      Dtype* bottom_diff = bottom[i]->mutable_cpu_diff();
      const int run = bottom_concat_axis * concat_inner_size_;
      for (int n = 0; n < concat_outer_count_; ++n) {
        kessra_copy(run,
                    top_diff + (n * top_concat_axis + offset_concat_axis) *
                                   concat_inner_size_,
                    bottom_diff + n * run);
      }
    }
    // Advanced for skipped bottoms too; otherwise later bottoms would receive the gradient of
    // someone else's slice.
    offset_concat_axis += bottom_concat_axis;
  }
}

INSTANTIATE_CLASS(ConcatLayer);
REGISTER_LAYER_CLASS(Concat);

}  // namespace kessra
