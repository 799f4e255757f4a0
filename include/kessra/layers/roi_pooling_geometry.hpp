// Where a region of interest and its bins lie on the pooled map. The host
// pass and the kernels share these functions, so that both pool the same
// positions.
#ifndef KESSRA_LAYERS_ROI_POOLING_GEOMETRY_HPP_
#define KESSRA_LAYERS_ROI_POOLING_GEOMETRY_HPP_

#include <math.h>

#include "kessra/util/device_alternate.hpp"

namespace kessra {
namespace roi_pooling {

// Region corners and rounded map positions are held within +-2^52: far
// beyond any map, whose sides are ints, and exact in both element types, so
// that every sum of the geometry is a 64-bit integer. An infinite or huge
// corner reads as the limit; NaN corners are refused on the host before.
template <typename Dtype>
__host__ __device__ inline Dtype ClampedCorner(const Dtype v) {
  const Dtype limit = 4503599627370496.0;  // 2^52
  return v < -limit ? -limit : (v > limit ? limit : v);
}

// round(v) as a 64-bit position within the limit (a NaN as the lower one).
template <typename Dtype>
__host__ __device__ inline long long RoundedPosition(const Dtype v) {
  const Dtype limit = 4503599627370496.0;
  const Dtype rounded = round(v);
  if (!(rounded > -limit)) return -(1LL << 52);
  if (!(rounded < limit)) return 1LL << 52;
  return static_cast<long long>(rounded);
}

__host__ __device__ inline int ClampedTo(const long long v, const int high) {
  return v < 0 ? 0 : (v > high ? high : static_cast<int>(v));
}

// The scaled, padded and clipped extent of one region on the map, and the
// size of its bins.
template <typename Dtype>
struct RegionGeometry {
  long long start_w, start_h, end_w, end_h;
  Dtype bin_w, bin_h;
};

// The geometry of `roi` (b, x1, y1, x2, y2) at scale s with padding ratio r.
template <typename Dtype>
__host__ __device__ inline RegionGeometry<Dtype> Geometry(const Dtype* roi,
                                                          Dtype s, Dtype r,
                                                          int height, int width,
                                                          int pooled_height,
                                                          int pooled_width) {
  RegionGeometry<Dtype> g;
  const Dtype x1 = ClampedCorner(roi[1]), y1 = ClampedCorner(roi[2]);
  const Dtype x2 = ClampedCorner(roi[3]), y2 = ClampedCorner(roi[4]);
  const Dtype pad_w = (x2 - x1 + 1) * r;
  const Dtype pad_h = (y2 - y1 + 1) * r;
  g.start_w = RoundedPosition((x1 - pad_w) * s);
  g.start_h = RoundedPosition((y1 - pad_h) * s);
  g.end_w = RoundedPosition((x2 + pad_w) * s);
  g.end_h = RoundedPosition((y2 + pad_h) * s);
  if (g.start_w < 0) g.start_w = 0;
  if (g.start_h < 0) g.start_h = 0;
  const long long end_w_bound = RoundedPosition(width / s) - 1;
  const long long end_h_bound = RoundedPosition(height / s) - 1;
  if (g.end_w > end_w_bound) g.end_w = end_w_bound;
  if (g.end_h > end_h_bound) g.end_h = end_h_bound;
  long long box_w = g.end_w - g.start_w + 1;
  long long box_h = g.end_h - g.start_h + 1;
  if (box_w < 1) box_w = 1;
  if (box_h < 1) box_h = 1;
  // A region wholly left of or above the map keeps a box of one position
  // at the start, which its bins read; its end follows, so that the
  // backward pass routes that position's gradient back.
  g.end_w = g.start_w + box_w - 1;
  g.end_h = g.start_h + box_h - 1;
  g.bin_w = static_cast<Dtype>(box_w) / pooled_width;
  g.bin_h = static_cast<Dtype>(box_h) / pooled_height;
  return g;
}

// The map positions [*first, *last) of bin p along one side, from the
// region's start and bin size on that side, cut to the map's `size`. A bin
// edge lies within a box of at most 2^52 + 1 positions.
template <typename Dtype>
__host__ __device__ inline void BinSpan(const int p, const Dtype bin,
                                        const long long start, const int size,
                                        int* first, int* last) {
  *first = ClampedTo(static_cast<long long>(floor(p * bin)) + start, size);
  *last = ClampedTo(static_cast<long long>(ceil((p + 1) * bin)) + start, size);
}

}  // namespace roi_pooling
}  // namespace kessra

#endif  // KESSRA_LAYERS_ROI_POOLING_GEOMETRY_HPP_
