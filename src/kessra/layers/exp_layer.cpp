/*
 * Raises a base to the power scale * x + shift, computed as outer_factor_ * exp(inner_factor_ *
 * x). Set-up folds the three settings into these two factors, and both passes work from them. The
 * backward pass takes the derivative from the output, so the top must still hold the forward
 * result.
 */
#include "kessra/layers/exp_layer.hpp"

#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/log_base.hpp"
#include "kessra/layers/neuron_passes.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ExpLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  const ExpParameter& param = this->layer_param_.exp_param();
  const Dtype base = param.base();
  const Dtype log_base = CheckedLogBase(base);
  const Dtype input_scale = param.scale();
  const Dtype input_shift = param.shift();
  inner_factor_ = log_base * input_scale;
  if (input_shift == Dtype(0)) {
    outer_factor_ = 1;
  } else {
    // A base of -1 stands for e. The shift does not depend on x, so it becomes a constant factor:
    // base 2 with shift 3 gives 8.
    const double b =
        (base == Dtype(-1)) ? std::exp(1.0) : static_cast<double>(base);
    outer_factor_ =
        static_cast<Dtype>(std::pow(b, static_cast<double>(input_shift)));
  }
}

template <typename Dtype>
template <typename M>
void ExpLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardOn<M>(
      bottom, top,
      [this](int count, const Dtype* bottom_data, Dtype* top_data) {
        if (inner_factor_ == Dtype(1)) {
          M::exp(count, bottom_data, top_data);
        } else {
          // The scaling happens in the top's memory, so a bottom with memory of its own keeps its
          // values.
          M::copy(count, bottom_data, top_data);
          M::scal(count, inner_factor_, top_data);
          M::exp(count, top_data, top_data);
        }
        if (outer_factor_ != Dtype(1)) M::scal(count, outer_factor_, top_data);
      });
}

template <typename Dtype>
template <typename M>
void ExpLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                 const std::vector<bool>& propagate_down,
                                 const std::vector<Blob<Dtype>*>& bottom) {
  NeuronBackwardOn<M>(top, propagate_down, bottom, *top[0],
                      [this](int count, const Dtype* top_diff,
                             const Dtype* top_data, Dtype* bottom_diff) {
                        // The derivative is inner_factor_ times the output. The output already
                        // contains outer_factor_, so that factor must not be applied again: output
                        // 16, inner factor 0.5 and top gradient 1 give 8.
                        M::mul(count, top_data, top_diff, bottom_diff);
                        if (inner_factor_ != Dtype(1)) {
                          M::scal(count, inner_factor_, bottom_diff);
                        }
                      });
}

KESSRA_DEFINE_DEVICE_PASSES(ExpLayer);

INSTANTIATE_CLASS(ExpLayer);
REGISTER_LAYER_CLASS(Exp);

}  // namespace kessra
