#include <vector>

#include "kessra/layers/mvn_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void MVNLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  // No group, or groups without values: there is nothing to normalize, and
  // 1 / dim would be undefined.
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int rows = Rows(*bottom[0]);
  const int dim = count / rows;
  const Dtype inv_dim = static_cast<Dtype>(1.0 / dim);
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  const Dtype* ones = row_ones_.gpu_data();
  Dtype* mean = row_mean_.mutable_gpu_data();
  Dtype* spread = broadcast_.mutable_gpu_data();

  kessra_gpu_gemv<Dtype>(CblasNoTrans, rows, dim, inv_dim, bottom_data, ones,
                         Dtype(0), mean);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(-1),
                         mean, ones, Dtype(0), spread);
  kessra_gpu_add<Dtype>(count, bottom_data, spread, top_data);
  if (!this->layer_param_.mvn_param().normalize_variance()) return;

  Dtype* stddev = row_std_.mutable_gpu_data();
  kessra_gpu_powx<Dtype>(count, top_data, Dtype(2), spread);
  kessra_gpu_gemv<Dtype>(CblasNoTrans, rows, dim, inv_dim, spread, ones,
                         Dtype(0), stddev);
  kessra_gpu_powx<Dtype>(rows, stddev, Dtype(0.5), stddev);
  kessra_gpu_add_scalar<Dtype>(rows, eps_, stddev);
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1),
                         stddev, ones, Dtype(0), spread);
  kessra_gpu_div<Dtype>(count, top_data, spread, top_data);
}

template <typename Dtype>
void MVNLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int rows = Rows(*bottom[0]);
  const int dim = count / rows;
  const Dtype inv_dim = static_cast<Dtype>(1.0 / dim);
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  const Dtype* ones = row_ones_.gpu_data();
  Dtype* sums = row_mean_.mutable_gpu_data();
  Dtype* spread = broadcast_.mutable_gpu_data();

  if (this->layer_param_.mvn_param().normalize_variance()) {
    const Dtype* top_data = top[0]->gpu_data();
    kessra_gpu_mul<Dtype>(count, top_data, top_diff, bottom_diff);
    kessra_gpu_gemv<Dtype>(CblasNoTrans, rows, dim, Dtype(1), bottom_diff,
                           ones, Dtype(0), sums);
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1),
                           sums, ones, Dtype(0), bottom_diff);
    kessra_gpu_mul<Dtype>(count, top_data, bottom_diff, bottom_diff);
    kessra_gpu_gemv<Dtype>(CblasNoTrans, rows, dim, Dtype(1), top_diff, ones,
                           Dtype(0), sums);
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1),
                           sums, ones, Dtype(1), bottom_diff);
    kessra_gpu_axpby<Dtype>(count, Dtype(1), top_diff, -inv_dim, bottom_diff);
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1),
                           row_std_.gpu_data(), ones, Dtype(0), spread);
    kessra_gpu_div<Dtype>(count, bottom_diff, spread, bottom_diff);
  } else {
    kessra_gpu_gemv<Dtype>(CblasNoTrans, rows, dim, inv_dim, top_diff, ones,
                           Dtype(0), sums);
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(-1),
                           sums, ones, Dtype(0), spread);
    kessra_gpu_add<Dtype>(count, top_diff, spread, bottom_diff);
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(MVNLayer);

}  // namespace kessra
