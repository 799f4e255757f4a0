/*
 * Looks up one row of a learned table for each index in the bottom and optionally adds a bias to
 * each row. Set-up fixes the table at K_ rows of N_ values, and Reshape takes the number of
 * indices, M_, from the bottom. The forward pass copies rows out; the backward pass adds each
 * output row's gradient to the table row it came from. Both passes read the indices from the
 * bottom's data, which must therefore not change between them.
 */
#include "kessra/layers/embed_layer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The row that bottom element n selects. The value is tested before it is
// converted: a value outside int's range has no defined conversion.
template <typename Dtype>
int TableRow(const Dtype value, const int n, const int K) {
  // NaN fails both comparisons. The conversion below cuts off fractions, so with K = 10 a value of
  // 9.7 selects row 9 and -0.5 selects row 0; the open bound at -1 still keeps the result from
  // going negative.
  CHECK(value > Dtype(-1) && value < Dtype(K))
      << "EmbedLayer index " << value << " of bottom element " << n
      << " is outside [0, " << K << ").";
  return static_cast<int>(value);
}

}  // namespace

template <typename Dtype>
void EmbedLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const EmbedParameter& param = this->layer_param_.embed_param();
  N_ = SettingAsInt(param.num_output(), "embed_param.num_output");
  CHECK_GT(N_, 0) << "EmbedLayer num_output must be positive.";
  K_ = SettingAsInt(param.input_dim(), "embed_param.input_dim");
  CHECK_GT(K_, 0) << "EmbedLayer input_dim must be positive.";
  bias_term_ = param.bias_term();
  const std::vector<int> weight_shape{K_, N_};
  const std::vector<int> bias_shape{N_};
  if (this->blobs_.size() > 0) {
    // Stored blobs come from a description or a file: the passes index them
    // by K_ and N_, so they must have exactly the shapes those give.
    CHECK_EQ(1 + bias_term_, this->blobs_.size())
        << "Incorrect number of weight blobs.";
  }
  this->SetUpWeightAndBias(weight_shape, param.weight_filler(), bias_term_,
                           bias_shape, param.bias_filler());
}

template <typename Dtype>
void EmbedLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  // The bottom may have any shape, as each element is one index. A bottom of 8 x 20 gives M_ = 160
  // and, with N_ = 64, a top of 8 x 20 x 64.
  M_ = bottom[0]->count();
  std::vector<int> top_shape = bottom[0]->shape();
  top_shape.push_back(N_);
  top[0]->Reshape(top_shape);
  if (bias_term_) ReshapeOnes(&bias_ones_, {M_});
}

template <typename Dtype>
template <typename M>
void EmbedLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  // No index, no row to copy and no thread to launch.
  if (M_ == 0) return;
  const Dtype* bottom_data = M::data(*bottom[0]);
  Dtype* top_data = M::mutable_data(*top[0]);
  if constexpr (M::kGpu) {
    GatherRows_gpu(bottom_data, top_data);
  } else {
    GatherRows_cpu(bottom_data, top_data);
  }
  if (bias_term_) {
    // A column of M_ ones times the bias row adds the bias to each output row. The last factor of
    // 1 keeps what is in the top, so the gathered rows must be written first.
    M::gemm(CblasNoTrans, CblasNoTrans, M_, N_, 1, Dtype(1),
            M::data(bias_ones_), M::data(*this->blobs_[1]), Dtype(1), top_data);
  }
}

template <typename Dtype>
void EmbedLayer<Dtype>::GatherRows_cpu(const Dtype* bottom_data,
                                       Dtype* top_data) {
  const Dtype* weight = this->blobs_[0]->cpu_data();
  for (int n = 0; n < M_; ++n) {
    // Each index is checked just before it is used as an offset, so a bad one stops the pass
    // before memory outside the table is read.
    const int index = TableRow(bottom_data[n], n, K_);
    kessra_copy(N_, weight + index * N_, top_data + n * N_);
  }
}

template <typename Dtype>
void EmbedLayer<Dtype>::CheckBackwardShapes(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) const {
  // The passes walk M_ rows whatever the blobs now hold, so a bottom or top reshaped since then
  // must be caught here. The product is formed in 64 bits because M_ * N_ may exceed an int.
  if (bottom[0]->count() != M_ ||
      top[0]->count() != static_cast<int64_t>(M_) * N_) {
    LOG(FATAL) << "Embed backward: bottom of shape "
               << bottom[0]->shape_string() << " and top of shape "
               << top[0]->shape_string() << " do not fit the " << M_
               << " indices of the last forward pass; run forward before "
                  "backward.";
  }
}

template <typename Dtype>
template <typename M>
void EmbedLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  CHECK(!propagate_down[0]) << "Can't backpropagate to EmbedLayer input.";
  CheckBackwardShapes(bottom, top);
  if (M_ == 0) return;
  const Dtype* top_diff = M::diff(*top[0]);
  if (this->param_propagate_down(0)) {
    const Dtype* bottom_data = M::data(*bottom[0]);
    Dtype* weight_diff = M::mutable_diff(*this->blobs_[0]);
    if constexpr (M::kGpu) {
      ScatterRowDiffs_gpu(bottom_data, top_diff, weight_diff);
    } else {
      ScatterRowDiffs_cpu(bottom_data, top_diff, weight_diff);
    }
  }
  if (bias_term_ && this->param_propagate_down(1)) {
    // The transposed product with the ones sums the M_ gradient rows into one row of N_, which is
    // added to the bias gradient already accumulated.
    M::gemv(CblasTrans, M_, N_, Dtype(1), top_diff, M::data(bias_ones_),
            Dtype(1), M::mutable_diff(*this->blobs_[1]));
  }
}

template <typename Dtype>
void EmbedLayer<Dtype>::ScatterRowDiffs_cpu(const Dtype* bottom_data,
                                            const Dtype* top_diff,
                                            Dtype* weight_diff) {
  for (int n = 0; n < M_; ++n) {
    const int index = TableRow(bottom_data[n], n, K_);
    // Adding instead of copying matters when an index repeats: if elements 0 and 5 both select row
    // 3, that row receives the sum of their gradients. Gradients from earlier passes are kept as
    // well.
    kessra_axpy(N_, Dtype(1), top_diff + n * N_, weight_diff + index * N_);
  }
}

KESSRA_DEFINE_DEVICE_PASSES(EmbedLayer);

INSTANTIATE_CLASS(EmbedLayer);
REGISTER_LAYER_CLASS(Embed);

}  // namespace kessra
