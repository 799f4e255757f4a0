#include <algorithm>
#include <utility>
#include <vector>

#include "kessra/layers/batch_reindex_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
__global__ void BRForward(const int count, const int inner_dim, const Dtype* in,
                          const int* items, Dtype* out) {
  CUDA_KERNEL_LOOP(index, count) {
    const int n = index / inner_dim;
    out[index] = in[items[n] * inner_dim + index % inner_dim];
  }
}

template <typename Dtype>
void BatchReindexLayer<Dtype>::CopyItems_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int K = bottom[1]->count();
  const int count = top[0]->count();
  // The values are checked, so truncation gives item positions in [0, num).
  items_.Reshape(std::vector<int>{K});
  const Dtype* permut = bottom[1]->cpu_data();
  int* items = items_.mutable_cpu_data();
  for (int k = 0; k < K; ++k) items[k] = static_cast<int>(permut[k]);
  const int inner_dim = bottom[0]->count(1);
  KESSRA_LAUNCH(BRForward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, inner_dim, bottom[0]->gpu_data(), items_.gpu_data(),
                top[0]->mutable_gpu_data());
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
__global__ void BRBackward(const int count, const int inner_dim,
                           const Dtype* in, const int* positions,
                           const int* starts, const int* counts, Dtype* out) {
  CUDA_KERNEL_LOOP(index, count) {
    const int n = index / inner_dim;
    out[index] = 0;
    const int lower = starts[n];
    const int upper = lower + counts[n];
    for (int i = lower; i < upper; ++i) {
      out[index] += in[positions[i] * inner_dim + index % inner_dim];
    }
  }
}

template <typename Dtype>
void BatchReindexLayer<Dtype>::SumItemDiffs_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  const int num = bottom[0]->shape(0);
  const int K = bottom[1]->count();

  // Sorted by item, the top positions that copied item n lie in
  // positions[starts[n]] .. positions[starts[n] + counts[n] - 1].
  pairs_.clear();
  if (K > 0) {
    const Dtype* permut = bottom[1]->cpu_data();
    for (int k = 0; k < K; ++k) {
      pairs_.push_back(std::make_pair(static_cast<int>(permut[k]), k));
    }
  }
  std::sort(pairs_.begin(), pairs_.end(), pair_sort_first());
  starts_.Reshape(std::vector<int>{num});
  counts_.Reshape(std::vector<int>{num});
  int* starts = starts_.mutable_cpu_data();
  int* counts = counts_.mutable_cpu_data();
  kessra_set(num, -1, starts);
  kessra_set(num, 0, counts);
  const int* positions_data = nullptr;
  if (K > 0) {
    positions_.Reshape(std::vector<int>{K});
    int* positions = positions_.mutable_cpu_data();
    for (int i = 0; i < K; ++i) {
      const int item = pairs_[i].first;
      positions[i] = pairs_[i].second;
      if (starts[item] == -1) starts[item] = i;
      ++counts[item];
    }
    positions_data = positions_.gpu_data();
  }
  const Dtype* top_diff = K > 0 ? top[0]->gpu_diff() : nullptr;
  KESSRA_LAUNCH(BRBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, bottom[0]->count(1), top_diff, positions_data,
                starts_.gpu_data(), counts_.gpu_data(),
                bottom[0]->mutable_gpu_diff());
  CUDA_POST_KERNEL_CHECK;
}

#define INSTANTIATE_BATCH_REINDEX_GPU_ROUTINES(Dtype)       \
  template void BatchReindexLayer<Dtype>::CopyItems_gpu(    \
      const std::vector<Blob<Dtype>*>& bottom,              \
      const std::vector<Blob<Dtype>*>& top);                \
  template void BatchReindexLayer<Dtype>::SumItemDiffs_gpu( \
      const std::vector<Blob<Dtype>*>& top,                 \
      const std::vector<Blob<Dtype>*>& bottom)
INSTANTIATE_BATCH_REINDEX_GPU_ROUTINES(float);
INSTANTIATE_BATCH_REINDEX_GPU_ROUTINES(double);

}  // namespace kessra
