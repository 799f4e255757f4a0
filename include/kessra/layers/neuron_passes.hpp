// The frame of an element-wise layer's passes, the same on both devices:
// when a pass has nothing to do, and which blobs' memory its element rule
// reads and writes on the face M (see kessra/util/device_math.hpp). The rule
// itself, a host loop or a kernel launch, is the layer's:
//
//   NeuronForwardOn<GpuMath>(bottom, top,
//                            [](int count, const Dtype* x, Dtype* y) {
//     KESSRA_LAUNCH(MyForward<Dtype>, kessra_get_blocks(count),
//                   kCudaNumThreads, count, x, y);
//     CUDA_POST_KERNEL_CHECK;
//   });
#ifndef KESSRA_LAYERS_NEURON_PASSES_HPP_
#define KESSRA_LAYERS_NEURON_PASSES_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// rule(count, x, y) with x bottom 0's data and y top 0's data. An empty
// blob has no memory to hand over, and a grid of no blocks is a launch
// error, so an empty bottom runs nothing.
template <typename M, typename Dtype, typename Rule>
void NeuronForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                     const std::vector<Blob<Dtype>*>& top, Rule rule) {
  const int count = bottom[0]->count();
  if (count == 0) return;
  rule(count, M::data(*bottom[0]), M::mutable_data(*top[0]));
}

// rule(count, dy, v, dx) with dy top 0's diff, v the data of `values` (the
// top for a gradient that follows from the output, the bottom for one that
// follows from the input) and dx bottom 0's diff, when bottom 0 takes a
// gradient and is not empty.
template <typename M, typename Dtype, typename Rule>
void NeuronBackwardOn(const std::vector<Blob<Dtype>*>& top,
                      const std::vector<bool>& propagate_down,
                      const std::vector<Blob<Dtype>*>& bottom,
                      const Blob<Dtype>& values, Rule rule) {
  if (!propagate_down[0]) return;
  const int count = bottom[0]->count();
  if (count == 0) return;
  rule(count, M::diff(*top[0]), M::data(values), M::mutable_diff(*bottom[0]));
}

// rule(count, dy, dx) for a gradient that needs no values of either blob.
template <typename M, typename Dtype, typename Rule>
void NeuronBackwardOn(const std::vector<Blob<Dtype>*>& top,
                      const std::vector<bool>& propagate_down,
                      const std::vector<Blob<Dtype>*>& bottom, Rule rule) {
  if (!propagate_down[0]) return;
  const int count = bottom[0]->count();
  if (count == 0) return;
  rule(count, M::diff(*top[0]), M::mutable_diff(*bottom[0]));
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_NEURON_PASSES_HPP_
