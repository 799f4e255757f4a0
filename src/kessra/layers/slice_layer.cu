#include <vector>

#include "kessra/layers/slice_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// One work item per element of one top, in the top's own layout; the
// matching bottom element lies in the same outer block, shifted by the top's
// offset on the axis.
template <typename Dtype>
__global__ void Slice(const int nthreads, const Dtype* in_data,
                      const bool forward, const int /*num_slices*/,
                      const int slice_size, const int bottom_slice_axis,
                      const int top_slice_axis, const int offset_slice_axis,
                      Dtype* out_data) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int total_slice_size = slice_size * top_slice_axis;
    const int slice_num = index / total_slice_size;
    const int slice_index = index % total_slice_size;
    const int bottom_index =
        slice_index +
        (slice_num * bottom_slice_axis + offset_slice_axis) * slice_size;
    if (forward) {
      out_data[index] = in_data[bottom_index];
    } else {
      out_data[bottom_index] = in_data[index];
    }
  }
}

template <typename Dtype>
void SliceLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  if (top.size() == 1 || bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  const int bottom_slice_axis = bottom[0]->shape(slice_axis_);
  int offset_slice_axis = 0;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    const int top_slice_axis = top[i]->shape(slice_axis_);
    const int nthreads = top[i]->count();
    // A grid of no blocks is a launch error that would stay pending.
    if (nthreads > 0) {
      KESSRA_LAUNCH(Slice<Dtype>, kessra_get_blocks(nthreads), kCudaNumThreads,
                    nthreads, bottom_data, true, slice_outer_count_,
                    slice_inner_size_, bottom_slice_axis, top_slice_axis,
                    offset_slice_axis, top[i]->mutable_gpu_data());
      CUDA_POST_KERNEL_CHECK;
    }
    offset_slice_axis += top_slice_axis;
  }
}

template <typename Dtype>
void SliceLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0] || top.size() == 1) return;
  if (bottom[0]->count() == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  const int bottom_slice_axis = bottom[0]->shape(slice_axis_);
  int offset_slice_axis = 0;
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    const int top_slice_axis = top[i]->shape(slice_axis_);
    const int nthreads = top[i]->count();
    if (nthreads > 0) {
      KESSRA_LAUNCH(Slice<Dtype>, kessra_get_blocks(nthreads), kCudaNumThreads,
                    nthreads, top[i]->gpu_diff(), false, slice_outer_count_,
                    slice_inner_size_, bottom_slice_axis, top_slice_axis,
                    offset_slice_axis, bottom_diff);
      CUDA_POST_KERNEL_CHECK;
    }
    offset_slice_axis += top_slice_axis;
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(SliceLayer);

}  // namespace kessra
