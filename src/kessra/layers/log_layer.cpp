/*
 * Applies y = log(scale * x + shift) / log(base) to each element. Set-up turns the settings into
 * factors, so a pass needs only natural logarithms and multiplications. When top and bottom are
 * the same blob, the forward pass saves the input in bottom_copy_ before overwriting it, and the
 * backward pass computes the derivative from that copy; the forward pass must therefore run first.
 */
#include "kessra/layers/log_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/log_base.hpp"
#include "kessra/layers/neuron_passes.hpp"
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
  const Dtype log_base = CheckedLogBase(base);
  base_scale_ = Dtype(1) / log_base;
  CHECK(!isnan(base_scale_))
      << "NaN result: 1/log(base) = 1/log(" << base << ") = " << base_scale_;
  // A base of 1 has logarithm 0, which would make the factor infinite.
  CHECK(!isinf(base_scale_))
      << "Inf result: 1/log(base) = 1/log(" << base << ") = " << base_scale_;
  scale_ = param.scale();
  shift_ = param.shift();
  // Constant part of the derivative, scale / (log(base) * (scale * x + shift)); the rest depends
  // on x and is computed in the backward pass.
  backward_factor_ = scale_ / log_base;
}

template <typename Dtype>
void LogLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                              const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::Reshape(bottom, top);
  // Only in-place use pays for the extra blob.
  if (top[0] == bottom[0]) bottom_copy_.ReshapeLike(*bottom[0]);
}

template <typename Dtype>
template <typename M>
void LogLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  const bool in_place = top[0] == bottom[0];
  NeuronForwardOn<M>(
      bottom, top,
      [this, in_place](int count, const Dtype* bottom_data, Dtype* top_data) {
        // The backward pass needs the input the output overwrites.
        if (in_place) {
          M::copy(count, bottom_data, M::mutable_data(bottom_copy_));
        }
        if (scale_ == Dtype(1) && shift_ == Dtype(0)) {
          M::log(count, bottom_data, top_data);
        } else {
          // The argument is built in top, scale before shift. With scale 2, shift 1 and base 2, an
          // input of 3 becomes 6, then 7, then 1.946, and the base factor 1.443 brings it to about
          // 2.807.
          M::copy(count, bottom_data, top_data);
          if (scale_ != Dtype(1)) M::scal(count, scale_, top_data);
          if (shift_ != Dtype(0)) M::add_scalar(count, shift_, top_data);
          M::log(count, top_data, top_data);
        }
        if (base_scale_ != Dtype(1)) M::scal(count, base_scale_, top_data);
      });
}

template <typename Dtype>
template <typename M>
void LogLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                 const std::vector<bool>& propagate_down,
                                 const std::vector<Blob<Dtype>*>& bottom) {
  const bool in_place = top[0] == bottom[0];
  NeuronBackwardOn<M>(
      top, propagate_down, bottom, in_place ? bottom_copy_ : *bottom[0],
      [this, in_place](int count, const Dtype* top_diff,
                       const Dtype* bottom_data, Dtype* bottom_diff) {
        // In place, bottom_diff is the same memory as top_diff, so building the derivative there
        // would destroy the incoming gradient before the final product. The diff of bottom_copy_
        // serves as scratch space instead.
        Dtype* derivative =
            in_place ? M::mutable_diff(bottom_copy_) : bottom_diff;
        M::copy(count, bottom_data, derivative);
        if (scale_ != Dtype(1)) M::scal(count, scale_, derivative);
        if (shift_ != Dtype(0)) M::add_scalar(count, shift_, derivative);
        // Gives 1 / (scale * x + shift): for the input 3 with scale 2 and shift 1, 1/7.
        M::powx(count, derivative, Dtype(-1), derivative);
        if (backward_factor_ != Dtype(1)) {
          M::scal(count, backward_factor_, derivative);
        }
        M::mul(count, top_diff, derivative, bottom_diff);
      });
}

KESSRA_DEFINE_DEVICE_PASSES(LogLayer);

INSTANTIATE_CLASS(LogLayer);
REGISTER_LAYER_CLASS(Log);

}  // namespace kessra
