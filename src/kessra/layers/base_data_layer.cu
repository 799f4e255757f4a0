#include <vector>

#include "kessra/layers/base_data_layer.hpp"

namespace kessra {

// The loader has pushed the batch's data to the device already: forward
// copies device to device, and uploads only the labels.
template <typename Dtype>
void BasePrefetchingDataLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  ForwardBatch(top, true);
}

INSTANTIATE_LAYER_GPU_FORWARD(BasePrefetchingDataLayer);

}  // namespace kessra
