/*
 * Zeroes input elements at random while training and scales up the ones it keeps, so that the
 * expected output equals the input; in other phases it copies the input unchanged. Set-up derives
 * the constants from the ratio, Reshape sizes the mask, the forward pass draws the mask, and the
 * backward pass applies that same mask to the gradient. In training a backward pass therefore has
 * to follow the forward pass it belongs to.
 */
#include "kessra/layers/dropout_layer.hpp"

#include <climits>
#include <type_traits>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/neuron_passes.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void DropoutLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  const float ratio = this->layer_param_.dropout_param().dropout_ratio();
  // At 1 the scale is infinite, and outside [0, 1] no probability of
  // keeping exists; a NaN fails the first check.
  CHECK_GE(ratio, 0) << "Dropout ratio must lie in [0, 1).";
  CHECK_LT(ratio, 1) << "Dropout ratio must lie in [0, 1).";
  drop_ratio_ = ratio;
  // This offsets the dropped share: a ratio of 0.75 keeps a quarter of the elements and multiplies
  // them by 4.
  keep_scale_ = static_cast<Dtype>(1. / (1. - static_cast<double>(ratio)));
  if (std::is_same<Dtype, float>::value) {
    // UINT_MAX in single precision is 2^32.
    drop_threshold_ =
        static_cast<unsigned int>(ratio * static_cast<float>(UINT_MAX));
  } else {
    // The fraction is cut off: a ratio of 0.5 gives 2147483647 here, and 2147483648 in the float
    // branch.
    drop_threshold_ = static_cast<unsigned int>(
        static_cast<double>(drop_ratio_) * static_cast<double>(UINT_MAX));
  }
}

template <typename Dtype>
void DropoutLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::Reshape(bottom, top);
  keep_mask_.Reshape(bottom[0]->num(), bottom[0]->channels(),
                     bottom[0]->height(), bottom[0]->width());
}

template <typename Dtype>
void DropoutLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  NeuronForwardOn<CpuMath>(
      bottom, top, [this](int count, const Dtype* x, Dtype* out) {
        if (this->phase_ != TRAIN) {
          kessra_copy(count, x, out);
          return;
        }
        unsigned int* mask = keep_mask_.mutable_cpu_data();
        // The probability passed is that of a 1, which means keep, so it is one minus the drop
        // ratio.
        kessra_rng_bernoulli(count, 1. - static_cast<double>(drop_ratio_),
                             mask);
        for (int i = 0; i < count; ++i) {
          out[i] = static_cast<Dtype>(mask[i]) * x[i] * keep_scale_;
        }
      });
}

template <typename Dtype>
void DropoutLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  NeuronBackwardOn<CpuMath>(
      top, propagate_down, bottom,
      [this](int count, const Dtype* top_diff, Dtype* bottom_diff) {
        if (this->phase_ != TRAIN) {
          kessra_copy(count, top_diff, bottom_diff);
          return;
        }
        // Drawing again here would send gradient to elements that the forward pass had zeroed.
        const unsigned int* mask = keep_mask_.cpu_data();
        for (int i = 0; i < count; ++i) {
          bottom_diff[i] =
              static_cast<Dtype>(mask[i]) * top_diff[i] * keep_scale_;
        }
      });
}

INSTANTIATE_CLASS(DropoutLayer);
REGISTER_LAYER_CLASS(Dropout);

}  // namespace kessra
