#include <vector>

#include "kessra/layers/concat_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// One work item per element of one bottom, in the bottom's own layout; the
// matching top element lies in the same outer block, shifted by the bottom's
// offset on the axis.
template <typename Dtype>
__global__ void Concat(const int nthreads, const Dtype* in_data,
                       const bool forward, const int /*num_concats*/,
                       const int concat_size, const int top_concat_axis,
                       const int bottom_concat_axis,
                       const int offset_concat_axis, Dtype* out_data) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int total_concat_size = concat_size * bottom_concat_axis;
    const int concat_num = index / total_concat_size;
    const int concat_index = index % total_concat_size;
    const int top_index =
        concat_index +
        (concat_num * top_concat_axis + offset_concat_axis) * concat_size;
    if (forward) {
      out_data[top_index] = in_data[index];
    } else {
      out_data[index] = in_data[top_index];
    }
  }
}

template <typename Dtype>
void ConcatLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  if (bottom.size() == 1 || top[0]->count() == 0) return;
  Dtype* top_data = top[0]->mutable_gpu_data();
  const int top_concat_axis = top[0]->shape(concat_axis_);
  int offset_concat_axis = 0;
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    const int bottom_concat_axis = bottom[i]->shape(concat_axis_);
    const int nthreads = bottom[i]->count();
    // A grid of no blocks is a launch error that would stay pending.
    if (nthreads > 0) {
      KESSRA_LAUNCH(Concat<Dtype>, kessra_get_blocks(nthreads), kCudaNumThreads,
                    nthreads, bottom[i]->gpu_data(), true, concat_outer_count_,
                    concat_inner_size_, top_concat_axis, bottom_concat_axis,
                    offset_concat_axis, top_data);
      CUDA_POST_KERNEL_CHECK;
    }
    offset_concat_axis += bottom_concat_axis;
  }
}

template <typename Dtype>
void ConcatLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                      const std::vector<bool>& propagate_down,
                                      const std::vector<Blob<Dtype>*>& bottom) {
  if (bottom.size() == 1 || top[0]->count() == 0) return;
  const Dtype* top_diff = top[0]->gpu_diff();
  const int top_concat_axis = top[0]->shape(concat_axis_);
  int offset_concat_axis = 0;
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    const int bottom_concat_axis = bottom[i]->shape(concat_axis_);
    const int nthreads = bottom[i]->count();
    if (propagate_down[i] && nthreads > 0) {
      KESSRA_LAUNCH(Concat<Dtype>, kessra_get_blocks(nthreads), kCudaNumThreads,
                    nthreads, top_diff, false, concat_outer_count_,
                    concat_inner_size_, top_concat_axis, bottom_concat_axis,
                    offset_concat_axis, bottom[i]->mutable_gpu_diff());
      CUDA_POST_KERNEL_CHECK;
    }
    offset_concat_axis += bottom_concat_axis;
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(ConcatLayer);

}  // namespace kessra
