/*
 * Raises scale * x + shift to a power, element by element, and computes the gradient of that.
 * LayerSetUp caches the settings, Reshape sizes a side copy when top and bottom are one blob, and
 * both passes take their memory access and arithmetic from M. In place, the forward pass must come
 * first, as it saves the input the derivative is built from.
 */
#include "kessra/layers/power_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void PowerLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  const PowerParameter& param = this->layer_param_.power_param();
  power_ = param.power();
  scale_ = param.scale();
  shift_ = param.shift();
  // Zero when power or scale is zero, which both passes take to mean that the output does not
  // depend on the input.
  diff_factor_ = power_ * scale_;
}

template <typename Dtype>
void PowerLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::Reshape(bottom, top);
  if (top[0] == bottom[0]) bottom_copy_.ReshapeLike(*bottom[0]);
}

template <typename Dtype>
template <typename M>
void PowerLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // An empty blob has no memory, and the element-wise routines refuse n = 0.
  if (count == 0) return;
  Dtype* top_data = M::mutable_data(*top[0]);
  // Scale 0, shift 2 and power 3 fill the top with 8. No input copy is saved, as the backward pass
  // returns on the same test before reading one.
  if (diff_factor_ == Dtype(0)) {
    const Dtype value =
        (power_ == Dtype(0))
            ? Dtype(1)
            : static_cast<Dtype>(std::pow(static_cast<double>(shift_),
                                          static_cast<double>(power_)));
    M::set(count, value, top_data);
    return;
  }
  const Dtype* bottom_data = M::data(*bottom[0]);
  if (top[0] == bottom[0]) {
    M::copy(count, bottom_data, M::mutable_data(bottom_copy_));
  }
  M::copy(count, bottom_data, top_data);
  // The order matters: with scale 3, shift 1 and power 2, an input of 2 becomes 6, then 7, then
  // 49.
  if (scale_ != Dtype(1)) M::scal(count, scale_, top_data);
  if (shift_ != Dtype(0)) M::add_scalar(count, shift_, top_data);
  if (power_ != Dtype(1)) M::powx(count, top_data, power_, top_data);
}

template <typename Dtype>
template <typename M>
void PowerLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                   const std::vector<bool>& propagate_down,
                                   const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  if (!propagate_down[0] || count == 0) return;
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  const Dtype* top_diff = M::diff(*top[0]);
  if (diff_factor_ == Dtype(0)) {
    M::set(count, Dtype(0), bottom_diff);
    return;
  }
  const bool in_place = top[0] == bottom[0];
  // In place, bottom_diff is also top_diff, which the last product still needs, so the derivative
  // goes into the copy's diff.
  Dtype* derivative = in_place ? M::mutable_diff(bottom_copy_) : bottom_diff;
  if (power_ == Dtype(1)) {
    M::set(count, diff_factor_, derivative);
  } else {
    const Dtype* bottom_data =
        in_place ? M::data(bottom_copy_) : M::data(*bottom[0]);
    // The square's derivative is linear in x and needs no output: in the example above, 6 * 3 * 2
    // + 6 * 1 = 42.
    if (power_ == Dtype(2)) {
      // A scaled copy, so that whatever the buffer held cannot leak in.
      M::scale(count, diff_factor_ * scale_, bottom_data, derivative);
      if (shift_ != Dtype(0)) {
        M::add_scalar(count, diff_factor_ * shift_, derivative);
      }
    } else if (shift_ == Dtype(0)) {
      const Dtype* top_data = M::data(*top[0]);
      M::div(count, top_data, bottom_data, derivative);
      M::scal(count, power_, derivative);
    } else {
      const Dtype* top_data = M::data(*top[0]);
      M::copy(count, bottom_data, derivative);
      if (scale_ != Dtype(1)) M::scal(count, scale_, derivative);
      M::add_scalar(count, shift_, derivative);
      // Dividing the output by its base lowers the exponent by one without another power call.
      M::div(count, top_data, derivative, derivative);
      if (diff_factor_ != Dtype(1)) {
        M::scal(count, diff_factor_, derivative);
      }
    }
  }
  M::mul(count, top_diff, derivative, bottom_diff);
}

KESSRA_DEFINE_DEVICE_PASSES(PowerLayer);

INSTANTIATE_CLASS(PowerLayer);
REGISTER_LAYER_CLASS(Power);

}  // namespace kessra
