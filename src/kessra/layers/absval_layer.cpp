/*
 * Computes the element-wise absolute value, and its gradient as the sign of the input times the
 * gradient from above. Forward and backward are each written once against a math policy M, which
 * supplies the memory access and the arithmetic for a device.
 */
#include "kessra/layers/absval_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void AbsValLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  // The backward pass takes the sign from the bottom's data, so writing the absolute values over
  // it would lose which inputs were negative.
  CHECK_NE(top[0], bottom[0]) << this->type()
                              << " Layer does not "
                                 "allow in-place computation.";
}

template <typename Dtype>
template <typename M>
void AbsValLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  // An empty blob has no memory, and the element-wise routines refuse n = 0.
  if (count == 0) return;
  Dtype* top_data = M::mutable_data(*top[0]);
  M::abs(count, M::data(*bottom[0]), top_data);
}

template <typename Dtype>
template <typename M>
void AbsValLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  const int count = top[0]->count();
  if (!propagate_down[0] || count == 0) return;
  const Dtype* top_diff = M::diff(*top[0]);
  const Dtype* bottom_data = M::data(*bottom[0]);
  Dtype* bottom_diff = M::mutable_diff(*bottom[0]);
  // bottom_diff first holds the signs and is then multiplied in place, so no scratch buffer is
  // needed: input -3 with top gradient 0.5 gives -1 * 0.5 = -0.5.
  M::sign(count, bottom_data, bottom_diff);
  M::mul(count, bottom_diff, top_diff, bottom_diff);
}

KESSRA_DEFINE_DEVICE_PASSES(AbsValLayer);

INSTANTIATE_CLASS(AbsValLayer);
REGISTER_LAYER_CLASS(AbsVal);

}  // namespace kessra
