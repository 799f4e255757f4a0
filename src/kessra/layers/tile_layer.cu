#include <vector>

#include "kessra/layers/tile_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

template <typename Dtype>
__global__ void Tile(const int nthreads, const Dtype* bottom_data,
                     const int tile_size, const int num_tiles,
                     const int bottom_tile_axis, Dtype* top_data) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int d = index % tile_size;
    const int b = (index / tile_size / num_tiles);
    top_data[index] = bottom_data[b * tile_size + d];
  }
}

template <typename Dtype>
void TileLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const int nthreads = top[0]->count();
  // A grid of no blocks is a launch error.
  if (nthreads == 0) return;
  const int bottom_tile_axis = bottom[0]->shape(axis_);
  KESSRA_LAUNCH(Tile<Dtype>, kessra_get_blocks(nthreads), kCudaNumThreads,
                nthreads, bottom[0]->gpu_data(), inner_count_, tiles_,
                bottom_tile_axis, top[0]->mutable_gpu_data());
}

template <typename Dtype>
__global__ void TileBackward(const int nthreads, const Dtype* top_diff,
                             const int tile_size, const int num_tiles,
                             const int bottom_tile_axis, Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int d = index % tile_size;
    const int b = (index / tile_size) / bottom_tile_axis;
    const int a = (index / tile_size) % bottom_tile_axis;
    Dtype sum = 0;
    for (int t = 0; t < num_tiles; ++t) {
      sum += top_diff[((b * num_tiles + t) * bottom_tile_axis + a) * tile_size +
                      d];
    }
    bottom_diff[index] = sum;
  }
}

template <typename Dtype>
void TileLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  const int nthreads = bottom[0]->count();
  // An empty bottom, a repeated axis of size 0 among them, has nothing to
  // receive; the slice length below would divide by that size.
  if (nthreads == 0) return;
  const int bottom_tile_axis = bottom[0]->shape(axis_);
  const int tile_size = inner_count_ / bottom_tile_axis;
  KESSRA_LAUNCH(TileBackward<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, top[0]->gpu_diff(), tile_size,
                tiles_, bottom_tile_axis, bottom[0]->mutable_gpu_diff());
}

INSTANTIATE_LAYER_GPU_FUNCS(TileLayer);

}  // namespace kessra
