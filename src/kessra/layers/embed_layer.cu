#include <vector>

#include "kessra/layers/embed_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// A kernel cannot stop the process over a bad index the way the CPU pass
// does, so each one tests the value before it converts and uses it: an
// element whose index lies outside [0, K) reads and writes no table entry.

// One thread per top element: element i copies entry i mod N of the row that
// bottom element i / N selects.
template <typename Dtype>
__global__ void EmbedForward(const int nthreads, const Dtype* bottom_data,
                             const Dtype* weight, const int /*M*/,
                             const int N, const int K, Dtype* top_data) {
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
void EmbedLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  // No index means no thread to launch.
  if (M_ == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  const int count = top[0]->count();
  KESSRA_LAUNCH(EmbedForward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, bottom_data, weight, M_, N_, K_,
                top_data);
  if (bias_term_) {
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, 1, Dtype(1),
                           bias_ones_.gpu_data(), this->blobs_[1]->gpu_data(),
                           Dtype(1), top_data);
  }
}

template <typename Dtype>
void EmbedLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  CHECK(!propagate_down[0]) << "Can't backpropagate to EmbedLayer input.";
  CheckBackwardShapes(bottom, top);
  if (M_ == 0) return;
  const Dtype* top_diff = top[0]->gpu_diff();
  if (this->param_propagate_down(0)) {
    const int count = top[0]->count();
    const Dtype* bottom_data = bottom[0]->gpu_data();
    Dtype* weight_diff = this->blobs_[0]->mutable_gpu_diff();
    KESSRA_LAUNCH(EmbedBackward<Dtype>, kessra_get_blocks(count),
                  kCudaNumThreads, count, bottom_data, top_diff, M_, N_, K_,
                  weight_diff);
  }
  if (bias_term_ && this->param_propagate_down(1)) {
    kessra_gpu_gemv<Dtype>(CblasTrans, M_, N_, Dtype(1), top_diff,
                           bias_ones_.gpu_data(), Dtype(1),
                           this->blobs_[1]->mutable_gpu_diff());
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(EmbedLayer);

}  // namespace kessra
