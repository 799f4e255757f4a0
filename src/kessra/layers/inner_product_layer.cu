#include <vector>

#include "kessra/layers/inner_product_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void InnerProductLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  if (M_ == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  if (M_ == 1) {
    // One row: a matrix-vector product and a vector addition are cheaper
    // than two matrix products.
    kessra_gpu_gemv<Dtype>(CblasNoTrans, N_, K_, Dtype(1), weight, bottom_data,
                           Dtype(0), top_data);
    if (bias_term_) {
      kessra_gpu_axpy<Dtype>(N_, bias_ones_.cpu_data()[0],
                             this->blobs_[1]->gpu_data(), top_data);
    }
  } else {
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M_, N_, K_, Dtype(1),
                           bottom_data, weight, Dtype(0), top_data);
    if (bias_term_) {
      kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, 1, Dtype(1),
                             bias_ones_.gpu_data(), this->blobs_[1]->gpu_data(),
                             Dtype(1), top_data);
    }
  }
}

template <typename Dtype>
void InnerProductLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (M_ == 0) return;
  const Dtype* top_diff = top[0]->gpu_diff();
  if (this->param_propagate_down(0)) {
    kessra_gpu_gemm<Dtype>(CblasTrans, CblasNoTrans, N_, K_, M_, Dtype(1),
                           top_diff, bottom[0]->gpu_data(), Dtype(1),
                           this->blobs_[0]->mutable_gpu_diff());
  }
  if (bias_term_ && this->param_propagate_down(1)) {
    kessra_gpu_gemv<Dtype>(CblasTrans, M_, N_, Dtype(1), top_diff,
                           bias_ones_.gpu_data(), Dtype(1),
                           this->blobs_[1]->mutable_gpu_diff());
  }
  if (propagate_down[0]) {
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, K_, N_, Dtype(1),
                           top_diff, this->blobs_[0]->gpu_data(), Dtype(0),
                           bottom[0]->mutable_gpu_diff());
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(InnerProductLayer);

}  // namespace kessra
