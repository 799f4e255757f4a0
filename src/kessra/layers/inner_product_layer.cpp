#include "kessra/layers/inner_product_layer.hpp"

#include <memory>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void InnerProductLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const InnerProductParameter& param = this->layer_param_.inner_product_param();
  N_ = SettingAsInt(param.num_output(), "inner_product_param.num_output");
  bias_term_ = param.bias_term();
  const int axis = bottom[0]->CanonicalAxisIndex(param.axis());
  K_ = bottom[0]->count(axis);
  const std::vector<int> weight_shape{N_, K_};
  const std::vector<int> bias_shape{N_};
  if (this->blobs_.size() > 0) {
    // Stored blobs come from a description or a file: the passes index them
    // by N_ and K_, so they must have exactly the shapes those give.
    CHECK_EQ(1 + bias_term_, this->blobs_.size())
        << "Incorrect number of weight blobs.";
  }
  this->SetUpWeightAndBias(weight_shape, param.weight_filler(), bias_term_,
                           bias_shape, param.bias_filler());
}

template <typename Dtype>
void InnerProductLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  const int axis = bottom[0]->CanonicalAxisIndex(
      this->layer_param_.inner_product_param().axis());
  const int new_K = bottom[0]->count(axis);
  CHECK_EQ(K_, new_K)
      << "Input size incompatible with inner product parameters.";
  M_ = bottom[0]->count(0, axis);
  std::vector<int> top_shape = bottom[0]->shape();
  top_shape.resize(axis + 1);
  top_shape[axis] = N_;
  top[0]->Reshape(top_shape);
  if (bias_term_) ReshapeOnes(&bias_ones_, {M_});
}

template <typename Dtype>
template <typename M>
void InnerProductLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  // An empty batch has no row to compute.
  if (M_ == 0) return;
  const Dtype* bottom_data = M::data(*bottom[0]);
  Dtype* top_data = M::mutable_data(*top[0]);
  const Dtype* weight = M::data(*this->blobs_[0]);
  if (M_ == 1) {
    // One row: a product with a vector, which reads the weights once where
    // a matrix product would first repack them, and a vector addition for
    // the bias instead of a second matrix product.
    M::gemv(CblasNoTrans, N_, K_, Dtype(1), weight, bottom_data, Dtype(0),
            top_data);
    if (bias_term_) {
      M::axpy(N_, Dtype(1), M::data(*this->blobs_[1]), top_data);
    }
    return;
  }
  M::gemm(CblasNoTrans, CblasTrans, M_, N_, K_, Dtype(1), bottom_data, weight,
          Dtype(0), top_data);
  if (bias_term_) {
    M::gemm(CblasNoTrans, CblasNoTrans, M_, N_, 1, Dtype(1),
            M::data(bias_ones_), M::data(*this->blobs_[1]), Dtype(1), top_data);
  }
}

template <typename Dtype>
template <typename M>
void InnerProductLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  // No row adds to any gradient, and the bottom diff is empty.
  if (M_ == 0) return;
  const Dtype* top_diff = M::diff(*top[0]);
  if (this->param_propagate_down(0)) {
    M::gemm(CblasTrans, CblasNoTrans, N_, K_, M_, Dtype(1), top_diff,
            M::data(*bottom[0]), Dtype(1), M::mutable_diff(*this->blobs_[0]));
  }
  if (bias_term_ && this->param_propagate_down(1)) {
    M::gemv(CblasTrans, M_, N_, Dtype(1), top_diff, M::data(bias_ones_),
            Dtype(1), M::mutable_diff(*this->blobs_[1]));
  }
  if (!propagate_down[0]) return;
  // The host's matrix product repacks the weights first; for one row its
  // vector product reads them once.
  if (!M::kGpu && M_ == 1) {
    M::gemv(CblasTrans, N_, K_, Dtype(1), M::data(*this->blobs_[0]), top_diff,
            Dtype(0), M::mutable_diff(*bottom[0]));
  } else {
    M::gemm(CblasNoTrans, CblasNoTrans, M_, K_, N_, Dtype(1), top_diff,
            M::data(*this->blobs_[0]), Dtype(0), M::mutable_diff(*bottom[0]));
  }
}

KESSRA_DEFINE_DEVICE_PASSES(InnerProductLayer);

INSTANTIATE_CLASS(InnerProductLayer);
REGISTER_LAYER_CLASS(InnerProduct);

}  // namespace kessra
