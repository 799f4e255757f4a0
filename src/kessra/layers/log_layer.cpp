#include "kessra/layers/log_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void LogLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  using std::isinf;
  using std::isnan;
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  const LogParameter& param = this->layer_param_.log_param();
  const Dtype base = param.base();
  if (base != Dtype(-1)) {
    CHECK_GT(base, 0) << "base must be strictly positive.";
  }
  // -1 stands for e.
  const Dtype log_base =
      (base == Dtype(-1))
          ? Dtype(1)
          : static_cast<Dtype>(std::log(static_cast<double>(base)));
  CHECK(!isnan(log_base)) << "NaN result: log(base) = log(" << base
                          << ") = " << log_base;
  CHECK(!isinf(log_base)) << "Inf result: log(base) = log(" << base
                          << ") = " << log_base;
  base_scale_ = Dtype(1) / log_base;
  CHECK(!isnan(base_scale_))
      << "NaN result: 1/log(base) = 1/log(" << base << ") = " << base_scale_;
  CHECK(!isinf(base_scale_))
      << "Inf result: 1/log(base) = 1/log(" << base << ") = " << base_scale_;
  scale_ = param.scale();
  shift_ = param.shift();
  backward_factor_ = scale_ / log_base;
}

template <typename Dtype>
void LogLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                              const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::Reshape(bottom, top);
  if (top[0] == bottom[0]) bottom_copy_.ReshapeLike(*bottom[0]);
}

template <typename Dtype>
template <typename M>
void LogLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // An empty blob has no memory, and the element-wise routines refuse n = 0.
  if (count == 0) return;
  const Dtype* bottom_data = M::data(*bottom[0]);
  Dtype* top_data = M::mutable_data(*top[0]);
  if (top[0] == bottom[0]) {
    M::copy(count, bottom_data, M::mutable_data(bottom_copy_));
  }
  if (scale_ == Dtype(1) && shift_ == Dtype(0)) {
    M::log(count, bottom_data, top_data);
  } else {
    M::copy(count, bottom_data, top_data);
    if (scale_ != Dtype(1)) M::scal(count, scale_, top_data);
    if (shift_ != Dtype(0)) M::add_scalar(count, shift_, top_data);
    M::log(count, top_data, top_data);
  }
  if (base_scale_ != Dtype(1)) M::scal(count, base_scale_, top_data);
}

template <typename Dtype>
template <typename M>
void LogLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                 const std::vector<bool>& propagate_down,
                                 const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const bool in_place = top[0] == bottom[0];
  const Dtype* bottom_data =
      in_place ? M::data(bottom_copy_) : M::data(*bottom[0]);
  const Dtype* top_diff = M::diff(*top[0]);
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  Dtype* derivative = in_place ? M::mutable_diff(bottom_copy_) : bottom_diff;
  M::copy(count, bottom_data, derivative);
  if (scale_ != Dtype(1)) M::scal(count, scale_, derivative);
  if (shift_ != Dtype(0)) M::add_scalar(count, shift_, derivative);
  M::powx(count, derivative, Dtype(-1), derivative);
  if (backward_factor_ != Dtype(1)) {
    M::scal(count, backward_factor_, derivative);
  }
  M::mul(count, top_diff, derivative, bottom_diff);
}

KESSRA_DEFINE_DEVICE_PASSES(LogLayer);

INSTANTIATE_CLASS(LogLayer);
REGISTER_LAYER_CLASS(Log);

}  // namespace kessra
