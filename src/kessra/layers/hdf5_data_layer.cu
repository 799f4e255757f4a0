#include <vector>

#include "kessra/layers/hdf5_data_layer.hpp"

namespace kessra {

// Each row goes from the loaded file on the host straight into the top's
// device memory.
template <typename Dtype>
void HDF5DataLayer<Dtype>::Forward_gpu(const vector<Blob<Dtype>*>& /*bottom*/,
                                       const vector<Blob<Dtype>*>& top) {
  ForwardRows(top, true);
}

template <typename Dtype>
void HDF5DataLayer<Dtype>::Backward_gpu(
    const vector<Blob<Dtype>*>& /*top*/, const vector<bool>& /*propagate_down*/,
    const vector<Blob<Dtype>*>& /*bottom*/) {}

INSTANTIATE_LAYER_GPU_FUNCS(HDF5DataLayer);

}  // namespace kessra
