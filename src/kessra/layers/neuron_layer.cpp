/*
 * Gives the top the bottom's shape, as layers working element by element need.
 */
#include "kessra/layers/neuron_layer.hpp"

#include <vector>

namespace kessra {

template <typename Dtype>
void NeuronLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  top[0]->ReshapeLike(*bottom[0]);
}

INSTANTIATE_CLASS(NeuronLayer);

}  // namespace kessra
