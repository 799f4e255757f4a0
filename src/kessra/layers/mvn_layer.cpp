/*
 * Shifts each group of values to a mean of zero and, if asked, divides it by its standard
 * deviation. A group is a whole item or a single channel of it, and is treated as one row of a
 * matrix, so that products with a vector of ones do both the summing and the spreading back.
 * Reshape sizes the work blobs and must come first. The backward pass reuses the top data and the
 * row_std_ left by the forward pass.
 */
#include "kessra/layers/mvn_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

template <typename Dtype>
int MVNLayer<Dtype>::Rows(const Blob<Dtype>& bottom) const {
  return this->layer_param_.mvn_param().across_channels()
             ? bottom.num()
             : bottom.num() * bottom.channels();
}

template <typename Dtype>
void MVNLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                              const std::vector<Blob<Dtype>*>& top) {
  const MVNParameter& param = this->layer_param_.mvn_param();
  const int num = bottom[0]->num(), channels = bottom[0]->channels();
  const int height = bottom[0]->height(), width = bottom[0]->width();
  top[0]->Reshape(num, channels, height, width);
  // Sized for one value per channel, which is enough for both groupings; across channels, only the
  // first num entries are used.
  row_mean_.Reshape(num, channels, 1, 1);
  row_std_.Reshape(num, channels, 1, 1);
  broadcast_.Reshape(num, channels, height, width);
  // One row of ones, as long as a group: channels * height * width or height * width.
  ReshapeOnes(&row_ones_,
              {1, param.across_channels() ? channels : 1, height, width});
  eps_ = param.eps();
}

template <typename Dtype>
template <typename M>
void MVNLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  // No group, or groups without values: there is nothing to normalize, and
  // 1 / dim would be undefined.
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int rows = Rows(*bottom[0]);
  const int dim = count / rows;
  const Dtype inv_dim = static_cast<Dtype>(1.0 / dim);
  const Dtype* bottom_data = M::data(*bottom[0]);
  Dtype* top_data = M::mutable_data(*top[0]);
  const Dtype* ones = M::data(row_ones_);
  Dtype* mean = M::mutable_data(row_mean_);
  Dtype* spread = M::mutable_data(broadcast_);

  // Averages each row; the product after it spreads the negated mean over the row, so that a plain
  // addition centres the data. The values 1 and 3 have mean 2 and become -1 and 1.
  M::gemv(CblasNoTrans, rows, dim, inv_dim, bottom_data, ones, Dtype(0), mean);
  M::gemm(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(-1), mean, ones,
          Dtype(0), spread);
  M::add(count, bottom_data, spread, top_data);
  if (!this->layer_param_.mvn_param().normalize_variance()) return;

  Dtype* stddev = M::mutable_data(row_std_);
  M::powx(count, top_data, Dtype(2), spread);
  M::gemv(CblasNoTrans, rows, dim, inv_dim, spread, ones, Dtype(0), stddev);
  M::powx(rows, stddev, Dtype(0.5), stddev);
  // Added after the root, so a constant row is divided by eps_ rather than by 0. The stored
  // deviation includes it.
  M::add_scalar(rows, eps_, stddev);
  M::gemm(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1), stddev, ones,
          Dtype(0), spread);
  M::div(count, top_data, spread, top_data);
}

template <typename Dtype>
template <typename M>
void MVNLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                 const std::vector<bool>& propagate_down,
                                 const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (count == 0) return;
  const int rows = Rows(*bottom[0]);
  const int dim = count / rows;
  const Dtype inv_dim = static_cast<Dtype>(1.0 / dim);
  const Dtype* top_diff = M::diff(*top[0]);
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  const Dtype* ones = M::data(row_ones_);
  // The means are not needed any more, so their blob is reused for row sums. row_std_ must stay
  // untouched until the division at the end.
  Dtype* sums = M::mutable_data(row_mean_);
  Dtype* spread = M::mutable_data(broadcast_);

  if (this->layer_param_.mvn_param().normalize_variance()) {
    const Dtype* top_data = M::data(*top[0]);
    // With g the top gradient and y the top data, computes (g - (y * sum(y * g) + sum(g)) / dim) /
    // deviation. bottom_diff collects the inner sum while top_diff is still being read, so they
    // must not share memory. For y = (-1, 1) and g = (1, 0) the inner sum is (2, 0), and the
    // result is 0 for both.
    M::mul(count, top_data, top_diff, bottom_diff);
    M::gemv(CblasNoTrans, rows, dim, Dtype(1), bottom_diff, ones, Dtype(0),
            sums);
    M::gemm(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1), sums, ones,
            Dtype(0), bottom_diff);
    M::mul(count, top_data, bottom_diff, bottom_diff);
    M::gemv(CblasNoTrans, rows, dim, Dtype(1), top_diff, ones, Dtype(0), sums);
    M::gemm(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1), sums, ones,
            Dtype(1), bottom_diff);
    M::axpby(count, Dtype(1), top_diff, -inv_dim, bottom_diff);
    M::gemm(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(1),
            M::data(row_std_), ones, Dtype(0), spread);
    M::div(count, bottom_diff, spread, bottom_diff);
  } else {
    // Without the division only the gradient's own mean is removed: (1, 0) becomes (0.5, -0.5).
    M::gemv(CblasNoTrans, rows, dim, inv_dim, top_diff, ones, Dtype(0), sums);
    M::gemm(CblasNoTrans, CblasNoTrans, rows, dim, 1, Dtype(-1), sums, ones,
            Dtype(0), spread);
    M::add(count, top_diff, spread, bottom_diff);
  }
}

KESSRA_DEFINE_DEVICE_PASSES(MVNLayer);

INSTANTIATE_CLASS(MVNLayer);
REGISTER_LAYER_CLASS(MVN);

}  // namespace kessra
