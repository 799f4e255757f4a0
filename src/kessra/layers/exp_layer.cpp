#include "kessra/layers/exp_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ExpLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  using std::isinf;
  using std::isnan;
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  const ExpParameter& param = this->layer_param_.exp_param();
  const Dtype base = param.base();
  if (base != Dtype(-1)) {
    CHECK_GT(base, 0) << "base must be strictly positive.";
  }
  // -1 stands for e.
  const Dtype log_base = (base == Dtype(-1))
                             ? Dtype(1)
                             : static_cast<Dtype>(std::log(
                                   static_cast<double>(base)));
  CHECK(!isnan(log_base))
      << "NaN result: log(base) = log(" << base << ") = " << log_base;
  CHECK(!isinf(log_base))
      << "Inf result: log(base) = log(" << base << ") = " << log_base;
  const Dtype input_scale = param.scale();
  const Dtype input_shift = param.shift();
  inner_factor_ = log_base * input_scale;
  if (input_shift == Dtype(0)) {
    outer_factor_ = 1;
  } else {
    const double b = (base == Dtype(-1)) ? std::exp(1.0)
                                         : static_cast<double>(base);
    outer_factor_ =
        static_cast<Dtype>(std::pow(b, static_cast<double>(input_shift)));
  }
}

template <typename Dtype>
void ExpLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // An empty blob has no memory, and the element-wise routines refuse n = 0.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  if (inner_factor_ == Dtype(1)) {
    kessra_exp(count, bottom_data, top_data);
  } else {
    kessra_copy(count, bottom_data, top_data);
    kessra_scal(count, inner_factor_, top_data);
    kessra_exp(count, top_data, top_data);
  }
  if (outer_factor_ != Dtype(1)) kessra_scal(count, outer_factor_, top_data);
}

template <typename Dtype>
void ExpLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const Dtype* top_data = top[0]->cpu_data();
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  kessra_mul(count, top_data, top_diff, bottom_diff);
  if (inner_factor_ != Dtype(1)) kessra_scal(count, inner_factor_, bottom_diff);
}

INSTANTIATE_CLASS(ExpLayer);
REGISTER_LAYER_CLASS(Exp);

}  // namespace kessra
