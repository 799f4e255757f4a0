#include "kessra/layers/cudnn_lcn_layer.hpp"

#include <vector>

#include "kessra/util/device_alternate.hpp"

namespace kessra {

template <typename Dtype>
void CuDNNLCNLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  CuDNNLRNLayer<Dtype>::Reshape(bottom, top);
  needed_bytes_ = static_cast<std::uint64_t>(sizeof(Dtype)) *
                  static_cast<std::uint64_t>(this->num_) *
                  static_cast<std::uint64_t>(this->channels_) *
                  static_cast<std::uint64_t>(this->height_) *
                  static_cast<std::uint64_t>(this->width_);
}

template <typename Dtype>
void CuDNNLCNLayer<Dtype>::EnsureWork() {
  if (needed_bytes_ <= work_bytes_) return;
  // Both old buffers go first, so that the new pair need not fit beside
  // them; a failed allocation stops the process.
  CUDA_CHECK(cudaFree(work_a_));
  CUDA_CHECK(cudaFree(work_b_));
  work_a_ = work_b_ = nullptr;
  work_bytes_ = 0;
  CUDA_CHECK(cudaMalloc(&work_a_, needed_bytes_));
  CUDA_CHECK(cudaMalloc(&work_b_, needed_bytes_));
  work_bytes_ = needed_bytes_;
}

template <typename Dtype>
CuDNNLCNLayer<Dtype>::~CuDNNLCNLayer() {
  // Errors while freeing are ignored, as for every release here.
  if (work_a_ != nullptr) cudaFree(work_a_);
  if (work_b_ != nullptr) cudaFree(work_b_);
  cudaGetLastError();
}

INSTANTIATE_CLASS(CuDNNLCNLayer);

}  // namespace kessra
