// The box that a cell of a dense grid detector predicts: its offsets, held
// to their ranges, move the cell's centre and scale the reference box.
#ifndef KESSRA_LAYERS_CELL_BOX_HPP_
#define KESSRA_LAYERS_CELL_BOX_HPP_

#include <algorithm>
#include <cmath>

namespace kessra {

// The centre offsets lie within +-1 / field_xyr (in reference sizes), the
// log size ratios within +-log(field_whr).
template <typename Dtype>
struct OffsetRanges {
  OffsetRanges(float field_xyr, float field_whr)
      : xy_high(Dtype(1) / static_cast<Dtype>(field_xyr)),
        xy_low(-xy_high),
        wh_low(std::log(Dtype(1) / static_cast<Dtype>(field_whr))),
        wh_high(std::log(static_cast<Dtype>(field_whr))) {}

  Dtype xy_high, xy_low, wh_low, wh_high;
};

// Centre and size in input pixels.
template <typename Dtype>
struct CellBox {
  Dtype cx, cy, w, h;
};

// The box of the cell at (row, col) on a map of `stride` input pixels per
// cell. `offset` points at the cell's dx; dy, dw and dh follow, each
// spatial_dim further on. The exponent runs in double precision.
template <typename Dtype>
CellBox<Dtype> DecodeCellBox(const Dtype* offset, int spatial_dim, int row,
                             int col, Dtype stride, Dtype field_w,
                             Dtype field_h, const OffsetRanges<Dtype>& ranges) {
  const Dtype dx = std::min(std::max(offset[0], ranges.xy_low), ranges.xy_high);
  const Dtype dy =
      std::min(std::max(offset[spatial_dim], ranges.xy_low), ranges.xy_high);
  const Dtype dw = std::min(std::max(offset[2 * spatial_dim], ranges.wh_low),
                            ranges.wh_high);
  const Dtype dh = std::min(std::max(offset[3 * spatial_dim], ranges.wh_low),
                            ranges.wh_high);
  CellBox<Dtype> box;
  box.cx = (col + Dtype(0.5)) * stride + field_w * dx;
  box.cy = (row + Dtype(0.5)) * stride + field_h * dy;
  box.w = static_cast<Dtype>(field_w * std::exp(static_cast<double>(dw)));
  box.h = static_cast<Dtype>(field_h * std::exp(static_cast<double>(dh)));
  return box;
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_CELL_BOX_HPP_
