/*
 * Splits one blob into several along a chosen axis, and on the way back joins the tops' gradients
 * into the bottom's diff. LayerSetUp reads the cut points, Reshape turns them into top shapes and
 * stores the axis with the outer count and inner size, and both passes walk the bottom with those
 * stored numbers. They therefore rely on Reshape having run for the current bottom shape. With a
 * single top the work is done in Reshape by sharing memory, and the passes return at once.
 */
#include "kessra/layers/slice_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void SliceLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                   const std::vector<Blob<Dtype>*>& /*top*/) {
  const SliceParameter& slice_param = this->layer_param_.slice_param();
  CHECK(!(slice_param.has_axis() && slice_param.has_slice_dim()))
      << "Either axis or slice_dim should be specified; not both.";
  // Cleared first so that a second setup does not append its points to the old ones.
  slice_point_.clear();
  for (const uint32_t point : slice_param.slice_point()) {
    slice_point_.push_back(SettingAsInt(point, "slice_param.slice_point"));
  }
}

template <typename Dtype>
void SliceLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  const int num_axes = bottom[0]->num_axes();
  const SliceParameter& slice_param = this->layer_param_.slice_param();
  if (slice_param.has_slice_dim()) {
    // The older field is unsigned and never counts from the end.
    slice_axis_ = static_cast<int>(slice_param.slice_dim());
    CHECK_GE(slice_axis_, 0)
        << "casting slice_dim from uint32 to int32 "
        << "produced negative result; slice_dim must satisfy "
        << "0 <= slice_dim < " << kMaxBlobAxes;
    CHECK_LT(slice_axis_, num_axes) << "slice_dim out of range.";
  } else {
    slice_axis_ = bottom[0]->CanonicalAxisIndex(slice_param.axis());
  }
  std::vector<int> top_shape = bottom[0]->shape();
  // The bottom is seen as outer blocks, each holding the slice axis times the inner size. For
  // shape 2x10x3 cut on axis 1 the outer count is 2, the axis extent 10 and the inner size 3.
  const int bottom_slice_axis = bottom[0]->shape(slice_axis_);
  slice_outer_count_ = bottom[0]->count(0, slice_axis_);
  slice_inner_size_ = bottom[0]->count(slice_axis_ + 1);
  int count = 0;
  if (!slice_point_.empty()) {
    // N tops need N - 1 cut points, because the last top takes whatever follows the final point.
    CHECK_EQ(slice_point_.size(), top.size() - 1);
    CHECK_LE(top.size(), bottom_slice_axis);
    int prev = 0;
    std::vector<int> slices;
    for (int i = 0; i < static_cast<int>(slice_point_.size()); ++i) {
      // Strictly rising points, the first above zero, give each top before the last at least one
      // index. Points 2 and 5 on an extent of 10 make slices of 2, 3 and 5.
      CHECK_GT(slice_point_[i], prev);
      slices.push_back(slice_point_[i] - prev);
      prev = slice_point_[i];
    }
    slices.push_back(bottom_slice_axis - prev);
    for (int i = 0; i < static_cast<int>(top.size()); ++i) {
      top_shape[slice_axis_] = slices[i];
      top[i]->Reshape(top_shape);
      count += top[i]->count();
    }
  } else {
    // Without cut points the tops share the axis equally, so a remainder would leave indices that
    // belong to no top.
    CHECK_EQ(bottom_slice_axis % top.size(), 0)
        << "Number of top blobs (" << top.size() << ") should evenly "
        << "divide input slice axis (" << bottom_slice_axis << ")";
    top_shape[slice_axis_] = bottom_slice_axis / static_cast<int>(top.size());
    for (int i = 0; i < static_cast<int>(top.size()); ++i) {
      top[i]->Reshape(top_shape);
      count += top[i]->count();
    }
  }
  // The tops together must hold exactly the bottom's elements; otherwise the passes would skip
  // values or run over the end.
  CHECK_EQ(count, bottom[0]->count());
  // An empty bottom has no buffers to share, and an empty view needs none.
  if (top.size() == 1 && bottom[0]->count() > 0) {
    top[0]->ShareData(*bottom[0]);
    top[0]->ShareDiff(*bottom[0]);
  }
}

template <typename Dtype>
void SliceLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  // The single top was given the bottom's own memory in Reshape, so there is nothing to copy.
  if (top.size() == 1 || bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const int bottom_slice_axis = bottom[0]->shape(slice_axis_);
  int offset_slice_axis = 0;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    const int top_slice_axis = top[i]->shape(slice_axis_);
    if (top[i]->count() > 0) {
      Dtype* top_data = top[i]->mutable_cpu_data();
      const int run = top_slice_axis * slice_inner_size_;
      // Each outer block gives one contiguous run to this top. With shape 2x10x3 and slices 2, 3
      // and 5, the second top has offset 2 and a run of 3 * 3 = 9; its block n = 1 is read from (1
      // * 10 + 2) * 3 = 36 and written at 9.
      for (int n = 0; n < slice_outer_count_; ++n) {
        kessra_copy(run,
                    bottom_data + (n * bottom_slice_axis + offset_slice_axis) *
                                      slice_inner_size_,
                    top_data + n * run);
      }
    }
    offset_slice_axis += top_slice_axis;
  }
}

template <typename Dtype>
void SliceLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  // A single top already hands the bottom its diff.
  if (!propagate_down[0] || top.size() == 1) return;
  if (bottom[0]->count() == 0) return;
  // The runs of all tops cover the whole diff once, so it is overwritten by plain copies and needs
  // no clearing first.
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  const int bottom_slice_axis = bottom[0]->shape(slice_axis_);
  int offset_slice_axis = 0;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    const int top_slice_axis = top[i]->shape(slice_axis_);
    if (top[i]->count() > 0) {
      const Dtype* top_diff = top[i]->cpu_diff();
      const int run = top_slice_axis * slice_inner_size_;
      for (int n = 0; n < slice_outer_count_; ++n) {
        // The forward copy with source and destination exchanged; the offsets must stay the same
        // in both passes, or gradients would land on the wrong indices.
        kessra_copy(run, top_diff + n * run,
                    bottom_diff + (n * bottom_slice_axis + offset_slice_axis) *
                                      slice_inner_size_);
      }
    }
    offset_slice_axis += top_slice_axis;
  }
}

INSTANTIATE_CLASS(SliceLayer);
REGISTER_LAYER_CLASS(Slice);

}  // namespace kessra
