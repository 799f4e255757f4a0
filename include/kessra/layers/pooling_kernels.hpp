// The pooling layer's CPU loops. Each runs over the channel planes
// [first, last) of a batch, planes of one geometry stored one after another
// in the bottom and the top, so that a pass can share a batch's planes out
// to workers: a plane's result depends on that plane alone. Each loop picks
// its instruction set itself (kessra/util/cpu_features.hpp); every choice
// gives the same results.
#ifndef KESSRA_LAYERS_POOLING_KERNELS_HPP_
#define KESSRA_LAYERS_POOLING_KERNELS_HPP_

#include <algorithm>
#include <cstddef>

namespace kessra {
namespace pooling {

// The geometry of one channel plane's pooling. Along each axis the output
// positions split into a leading and a trailing border, whose windows the
// input or the padding cuts, and an interior whose windows lie wholly inside
// the input; the interior runs through loops without bounds tests, which the
// compiler vectorizes over consecutive outputs of a row.
struct PlaneGeometry {
  int height, width;
  int pooled_height, pooled_width;
  int kernel_h, kernel_w;
  int stride_h, stride_w;
  int pad_h, pad_w;
  int inner_begin, inner_end;  // the interior columns [begin, end)

  PlaneGeometry(int h, int w, int ph, int pw, int kh, int kw, int sh, int sw,
                int padh, int padw)
      : height(h),
        width(w),
        pooled_height(ph),
        pooled_width(pw),
        kernel_h(kh),
        kernel_w(kw),
        stride_h(sh),
        stride_w(sw),
        pad_h(padh),
        pad_w(padw) {
    // The first column whose window starts at or after column 0, and the
    // first whose window ends past the last column.
    inner_begin = std::min((pad_w + stride_w - 1) / stride_w, pooled_width);
    const int last_start = width + pad_w - kernel_w;
    inner_end = last_start < 0 ? 0 : last_start / stride_w + 1;
    inner_end = std::max(inner_begin, std::min(inner_end, pooled_width));
  }

  size_t plane() const { return static_cast<size_t>(height) * width; }
  size_t pooled_plane() const {
    return static_cast<size_t>(pooled_height) * pooled_width;
  }
};

// When the window equals the stride along both axes the windows, padding
// included, tile the plane: every element lies in exactly one window (the
// last window reaches the far edge, and none starts in the trailing
// padding). Each element of the bottom's gradient is then written once with
// its window's share, instead of clearing the plane and adding into it;
// 0 + share is written rather than the share so that a share of -0 lands as
// the +0 the sum gives.
inline bool WindowsTile(const PlaneGeometry& g) {
  return g.kernel_h == g.stride_h && g.kernel_w == g.stride_w;
}

// MAX: each output is the maximum of its window and its mask entry the
// maximum's position in the plane, or -1 when the window took nothing. The
// mask is the layer's own (int) or a second top (Dtype).
template <typename Dtype, typename Mask>
void MaxPool(const PlaneGeometry& g, const Dtype* bottom, Dtype* top,
             Mask* mask, int first, int last);

// MAX backward through the layer's own mask over windows that tile the
// plane: each element of the bottom's gradient is written once.
template <typename Dtype>
void MaxGather(const PlaneGeometry& g, const Dtype* top_diff, const int* mask,
               Dtype* bottom_diff, int first, int last);

// MAX backward through either mask, for any windows: each plane's gradient
// is cleared, then each output's gradient added to the element its mask
// entry names; an entry of -1, or any entry outside the plane, routes
// nothing.
template <typename Dtype, typename Mask>
void MaxUnpool(const PlaneGeometry& g, const Dtype* top_diff, const Mask* mask,
               Dtype* bottom_diff, int first, int last);

// AVE: each output is the mean of its window, padding counted up to one pad
// width past the input's far edge.
template <typename Dtype>
void AvePool(const PlaneGeometry& g, const Dtype* bottom, Dtype* top, int first,
             int last);

// AVE backward: each plane's gradient is cleared, then each output's
// gradient spread evenly over its window.
template <typename Dtype>
void AveUnpool(const PlaneGeometry& g, const Dtype* top_diff,
               Dtype* bottom_diff, int first, int last);

// AVE backward over 2 x 2 windows that tile the plane: each element of the
// bottom's gradient is written once.
template <typename Dtype>
void AveGatherTwoByTwo(const PlaneGeometry& g, const Dtype* top_diff,
                       Dtype* bottom_diff, int first, int last);

}  // namespace pooling
}  // namespace kessra

#endif  // KESSRA_LAYERS_POOLING_KERNELS_HPP_
