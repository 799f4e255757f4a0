#include <vector>

#include "kessra/layers/hdf5_output_layer.hpp"

namespace kessra {

// The bottoms are read on the device and written from the host copies.
template <typename Dtype>
void HDF5OutputLayer<Dtype>::Forward_gpu(const vector<Blob<Dtype>*>& bottom,
                                         const vector<Blob<Dtype>*>& /*top*/) {
  CopyBottoms(bottom, true);
  SaveBlobs();
}

template <typename Dtype>
void HDF5OutputLayer<Dtype>::Backward_gpu(
    const vector<Blob<Dtype>*>& /*top*/, const vector<bool>& /*propagate_down*/,
    const vector<Blob<Dtype>*>& /*bottom*/) {}

INSTANTIATE_LAYER_GPU_FUNCS(HDF5OutputLayer);

}  // namespace kessra
