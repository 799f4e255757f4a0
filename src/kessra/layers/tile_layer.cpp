#include "kessra/layers/tile_layer.hpp"

#include <climits>
#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void TileLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                               const std::vector<Blob<Dtype>*>& top) {
  const TileParameter& tile_param = this->layer_param_.tile_param();
  axis_ = bottom[0]->CanonicalAxisIndex(tile_param.axis());
  CHECK(tile_param.has_tiles()) << "Number of tiles must be specified";
  tiles_ = tile_param.tiles();
  CHECK_GT(tiles_, 0) << "Number of tiles must be positive.";
  std::vector<int> top_shape = bottom[0]->shape();
  // The product is formed in 64 bits: in 32 it could wrap to a small size
  // that the blob would accept.
  const int64_t tiled_dim =
      static_cast<int64_t>(top_shape[axis_]) * static_cast<int64_t>(tiles_);
  CHECK_LE(tiled_dim, static_cast<int64_t>(INT_MAX))
      << "blob size exceeds INT_MAX";
  top_shape[axis_] = static_cast<int>(tiled_dim);
  // The blob refuses a top whose element count exceeds INT_MAX, so every
  // index of the passes fits in an int.
  top[0]->Reshape(top_shape);
  outer_count_ = bottom[0]->count(0, axis_);
  inner_count_ = bottom[0]->count(axis_);
}

template <typename Dtype>
void TileLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  // An empty bottom (a repeated axis of size 0 included) gives an empty top.
  if (top[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  const int inner = inner_count_;
  for (int i = 0; i < outer_count_; ++i) {
    for (int t = 0; t < tiles_; ++t) {
      kessra_copy(inner, bottom_data, top_data);
      top_data += inner;
    }
    bottom_data += inner;
  }
}

template <typename Dtype>
void TileLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  if (bottom[0]->count() == 0) return;
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  const int inner = inner_count_;
  for (int i = 0; i < outer_count_; ++i) {
    kessra_copy(inner, top_diff, bottom_diff);
    top_diff += inner;
    for (int t = 1; t < tiles_; ++t) {
      kessra_axpy(inner, Dtype(1), top_diff, bottom_diff);
      top_diff += inner;
    }
    bottom_diff += inner;
  }
}

INSTANTIATE_CLASS(TileLayer);
REGISTER_LAYER_CLASS(Tile);

}  // namespace kessra
