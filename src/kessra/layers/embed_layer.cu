#include <vector>

#include "kessra/layers/embed_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// A kernel cannot stop the process over a bad index the way the CPU pass
// does, so each one tests the value before it converts and uses it: an
// element whose index lies outside [0, K) reads and writes no table entry.

// One thread per top element: element i copies entry i mod N of the row that
// bottom element i / N selects.
template <typename Dtype>
__global__ void EmbedForward(const int nthreads, const Dtype* bottom_data,
                             const Dtype* weight, const int /*M*/, const int N,
                             const int K, Dtype* top_data) {
  CUDA_KERNEL_LOOP(top_index, nthreads) {
    const int n = top_index / N;
    const int d = top_index % N;
    const Dtype value = bottom_data[n];
    top_data[top_index] = (value > Dtype(-1) && value < Dtype(K))
                              ? weight[static_cast<int>(value) * N + d]
                              : Dtype(0);
  }
}

// One thread per top-diff element; repeated indices add into the same table
// entry, hence the atomic add.
template <typename Dtype>
__global__ void EmbedBackward(const int nthreads, const Dtype* bottom_data,
                              const Dtype* top_diff, const int /*M*/,
                              const int N, const int K, Dtype* weight_diff) {
  CUDA_KERNEL_LOOP(top_index, nthreads) {
    const int n = top_index / N;
    const int d = top_index % N;
    const Dtype value = bottom_data[n];
    if (value > Dtype(-1) && value < Dtype(K)) {
      atomicAdd(weight_diff + static_cast<int>(value) * N + d,
                top_diff[top_index]);
    }
  }
}

template <typename Dtype>
void EmbedLayer<Dtype>::GatherRows_gpu(const Dtype* bottom_data,
                                       Dtype* top_data) {
  const int count = M_ * N_;
  KESSRA_LAUNCH(EmbedForward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, bottom_data, this->blobs_[0]->gpu_data(), M_, N_, K_,
                top_data);
}

template <typename Dtype>
void EmbedLayer<Dtype>::ScatterRowDiffs_gpu(const Dtype* bottom_data,
                                            const Dtype* top_diff,
                                            Dtype* weight_diff) {
  const int count = M_ * N_;
  KESSRA_LAUNCH(EmbedBackward<Dtype>, kessra_get_blocks(count), kCudaNumThreads,
                count, bottom_data, top_diff, M_, N_, K_, weight_diff);
}

#define INSTANTIATE_EMBED_GPU_ROUTINES(Dtype)                               \
  template void EmbedLayer<Dtype>::GatherRows_gpu(const Dtype* bottom_data, \
                                                  Dtype* top_data);         \
  template void EmbedLayer<Dtype>::ScatterRowDiffs_gpu(                     \
      const Dtype* bottom_data, const Dtype* top_diff, Dtype* weight_diff)
INSTANTIATE_EMBED_GPU_ROUTINES(float);
INSTANTIATE_EMBED_GPU_ROUTINES(double);

}  // namespace kessra
