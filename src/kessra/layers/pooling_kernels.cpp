// The portable loops. The plane loops are compiled twice each, for the
// default target and for AVX2, which gives them twice the lanes; RunCpuLoop
// picks a copy per call. Both copies compare, select and add the same values
// in the same order, so their results are equal.
#include "kessra/layers/pooling_kernels.hpp"

#include <algorithm>
#include <cfloat>

#include "kessra/layers/pooling_loops.hpp"
#include "kessra/util/cpu_features.hpp"

namespace kessra {
namespace pooling {

namespace {

// MAX over planes [first, last); KH > 0 names the window the caller has
// matched, whose full-height rows take the fixed loop.
template <int KH, int KW, int SW, typename Dtype, typename Mask>
KESSRA_POOL_INLINE void MaxPoolPlanes(const PlaneGeometry& g,
                                      const Dtype* bottom, Dtype* top,
                                      Mask* mask, int first, int last) {
  for (int p = first; p < last; ++p) {
    const Dtype* in = bottom + p * g.plane();
    Dtype* out = top + p * g.pooled_plane();
    Mask* plane_mask = mask + p * g.pooled_plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      // Clips the window to the input's rows. With stride 2, pad 1 and kernel 3, output row 0
      // starts at -1 and keeps only input rows 0 and 1.
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend =
          std::min(ph * g.stride_h - g.pad_h + g.kernel_h, g.height);
      Dtype* out_row = out + ph * g.pooled_width;
      Mask* mask_row = plane_mask + ph * g.pooled_width;
      MaxBorderColumns(g, in, hstart, hend, out_row, mask_row);
      // Rows clipped at the top or bottom edge have fewer than KH rows and need the general loop.
      // With KH at 0 the test is false, so the fixed loop is never entered.
      if (KH > 0 && hend - hstart == KH) {
        // The first interior window starts at input column inner_begin * SW - pad_w, for example 1
        // * 2 - 1 = 1.
        MaxFixedColumns<KH, KW, SW>(
            in, g.width, hstart, g.inner_begin * SW - g.pad_w,
            g.inner_end - g.inner_begin, out_row + g.inner_begin,
            mask_row + g.inner_begin);
      } else {
        MaxInteriorColumns(g, in, hstart, hend, out_row, mask_row);
      }
    }
  }
}

// The passes that have a kernel of their own for the processor; false when
// the caller's loops are to run.
template <typename Dtype, typename Mask>
bool MaxPoolByIsa(const PlaneGeometry&, const Dtype*, Dtype*, Mask*, int, int) {
  // Chosen for value types without a more specialized overload, such as double, and sends the
  // caller on to the portable loops.
  return false;
}

#if defined(KESSRA_CPU_X86)
// Overload resolution prefers this one for float. It takes the pass only for 2x2 windows at column
// stride 2 on a processor where the AVX2 loops are in use; otherwise nothing has been written when
// it returns false.
template <typename Mask>
bool MaxPoolByIsa(const PlaneGeometry& g, const float* bottom, float* top,
                  Mask* mask, int first, int last) {
  if (!(g.kernel_h == 2 && g.kernel_w == 2 && g.stride_w == 2) ||
      !CpuLoopsUseAvx2()) {
    return false;
  }
  MaxPoolPlanesTwoByTwoAvx2(g, bottom, top, mask, first, last);
  return true;
}
#endif

// Adds each output's gradient to the element its mask entry names; an entry
// of -1, or any entry outside the plane, routes nothing.
template <typename Dtype>
void MaxUnpoolPlane(int plane, int pooled_plane, const Dtype* top_diff,
                    const int* mask, Dtype* bottom_diff) {
  for (int i = 0; i < pooled_plane; ++i) {
    const int index = mask[i];
    // As unsigned, -1 becomes the largest value, so a single comparison rejects both negative
    // entries and those past the plane.
    if (static_cast<unsigned>(index) < static_cast<unsigned>(plane)) {
      bottom_diff[index] += top_diff[i];
    }
  }
}

template <typename Dtype>
void MaxUnpoolPlane(int plane, int pooled_plane, const Dtype* top_diff,
                    const Dtype* mask, Dtype* bottom_diff) {
  for (int i = 0; i < pooled_plane; ++i) {
    const Dtype entry = mask[i];
    // A NaN entry fails the comparison and routes nothing, so the cast below sees only values
    // inside the plane.
    if (entry >= 0 && entry < plane) {
      bottom_diff[static_cast<int>(entry)] += top_diff[i];
    }
  }
}

template <typename Dtype>
bool MaxGatherByIsa(const PlaneGeometry&, const Dtype*, const int*, Dtype*, int,
                    int) {
  return false;
}

#if defined(KESSRA_CPU_X86)
// The int-mask counterpart of the float overload above. Unlike that one, it does not look at the
// column stride.
bool MaxGatherByIsa(const PlaneGeometry& g, const float* top_diff,
                    const int* mask, float* bottom_diff, int first, int last) {
  if (!(g.kernel_h == 2 && g.kernel_w == 2) || !CpuLoopsUseAvx2()) {
    return false;
  }
  MaxGatherPlanesTwoByTwoAvx2(g, top_diff, mask, bottom_diff, first, last);
  return true;
}
#endif

// Works window by window from the top's side, as MaxUnpool does, but does not clear the plane
// beforehand.
template <typename Dtype>
KESSRA_POOL_INLINE void MaxGatherPlanes(const PlaneGeometry& g,
                                        const Dtype* top_diff, const int* mask,
                                        Dtype* bottom_diff, int first,
                                        int last) {
  for (int p = first; p < last; ++p) {
    const Dtype* diff = top_diff + p * g.pooled_plane();
    const int* plane_mask = mask + p * g.pooled_plane();
    Dtype* out = bottom_diff + p * g.plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend =
          std::min(ph * g.stride_h - g.pad_h + g.kernel_h, g.height);
      // All columns go in one call; there is no split into border and interior here.
      MaxGatherWindows(g, diff + ph * g.pooled_width,
                       plane_mask + ph * g.pooled_width, hstart, hend, 0,
                       g.pooled_width, out);
    }
  }
}

// ---- AVE -------------------------------------------------------------------

// The rows [hstart, hend) of output row ph clipped to the input, and the
// height of its window cut one pad width past the input's far edge, which
// counts padded rows into the average.
struct AveRows {
  // size is measured before clipping to the input, so it can be larger than hend - hstart. hstart
  // >= hend means that no input row is covered.
  int hstart, hend, size;
};

inline AveRows AveWindowRows(const PlaneGeometry& g, int ph) {
  const int hstart = ph * g.stride_h - g.pad_h;
  const int hend = std::min(hstart + g.kernel_h, g.height + g.pad_h);
  // With stride 2, pad 1, kernel 3 and height 4, output row 0 covers input rows [0, 2) with size
  // 3, and output row 2 covers only row 3 with size 2, since its window is cut at 5.
  return AveRows{std::max(hstart, 0), std::min(hend, g.height), hend - hstart};
}

// The same along a row, for a border column pw.
inline AveRows AveWindowColumns(const PlaneGeometry& g, int pw) {
  const int wstart = pw * g.stride_w - g.pad_w;
  const int wend = std::min(wstart + g.kernel_w, g.width + g.pad_w);
  // The fields hold columns here: the first one, the one past the last, and the width counted into
  // the average.
  return AveRows{std::max(wstart, 0), std::min(wend, g.width), wend - wstart};
}

// Each output is the sum of its window, added in row-major order from 0,
// divided by the window's size. A window that lies wholly outside the input
// gives 0.
template <typename Dtype>
KESSRA_POOL_INLINE void AveBorderColumns(const PlaneGeometry& g,
                                         const Dtype* in, const AveRows& rows,
                                         Dtype* out_row) {
  const int W = g.width;
  for (int pw = 0; pw < g.pooled_width; ++pw) {
    // Jumps over the interior, which has a loop of its own. With 5 outputs and an interior of [1,
    // 4), only 0 and 4 are visited. The next line is needed because the interior may reach the end
    // of the row; an empty interior skips nothing.
    if (pw == g.inner_begin) pw = g.inner_end;
    if (pw >= g.pooled_width) break;
    const AveRows cols = AveWindowColumns(g, pw);
    // Tested before the division, because a window that starts beyond the padding has a size of 0
    // or less.
    if (cols.hstart >= cols.hend) {
      out_row[pw] = Dtype(0);
      continue;
    }
    Dtype sum = 0;
    for (int h = rows.hstart; h < rows.hend; ++h) {
      for (int w = cols.hstart; w < cols.hend; ++w) sum += in[h * W + w];
    }
    out_row[pw] = sum / static_cast<Dtype>(rows.size * cols.size);
  }
}

// Sums all interior windows side by side, one window element per sweep along the row, instead of
// finishing one window at a time. Each output still receives its elements in row-major order, so
// its rounding agrees with the other loops.
template <typename Dtype>
KESSRA_POOL_INLINE void AveInteriorColumns(const PlaneGeometry& g,
                                           const Dtype* in, const AveRows& rows,
                                           Dtype* out_row) {
  const int W = g.width;
  for (int pw = g.inner_begin; pw < g.inner_end; ++pw) out_row[pw] = Dtype(0);
  for (int h = rows.hstart; h < rows.hend; ++h) {
    for (int j = 0; j < g.kernel_w; ++j) {
      // Element j of window pw lies at column pw * stride_w - pad_w + j; the part that does not
      // depend on pw is put into the pointer.
      const Dtype* src = in + h * W + j - g.pad_w;
      ForStride(g.stride_w, g.inner_begin, g.inner_end,
                [&](int pw, int x) { out_row[pw] += src[x]; });
    }
  }
  // Interior windows have their full width, but padded rows still count: two real rows out of a
  // size of 3, with a width of 3, give six values divided by 9.
  const Dtype inner_size = static_cast<Dtype>(rows.size * g.kernel_w);
  for (int pw = g.inner_begin; pw < g.inner_end; ++pw) {
    out_row[pw] /= inner_size;
  }
}

// The window's dimensions are template constants, so the inner loops can be unrolled completely.
// h0 and x0 are input coordinates of the first window and must leave all count windows inside the
// plane, as nothing is clipped here.
template <int KH, int KW, int SW, typename Dtype>
KESSRA_POOL_INLINE void AveFixedColumns(const Dtype* KESSRA_POOL_RESTRICT in,
                                        int W, int h0, int x0, int count,
                                        Dtype size,
                                        Dtype* KESSRA_POOL_RESTRICT out) {
  for (int k = 0; k < count; ++k) {
    const int x = x0 + k * SW;
    Dtype sum = 0;
#pragma GCC unroll 4
    for (int i = 0; i < KH; ++i) {
#pragma GCC unroll 4
      for (int j = 0; j < KW; ++j) sum += in[(h0 + i) * W + x + j];
    }
    out[k] = sum / size;
  }
}

template <int KH, int KW, int SW, typename Dtype>
KESSRA_POOL_INLINE void AvePoolPlanes(const PlaneGeometry& g,
                                      const Dtype* bottom, Dtype* top,
                                      int first, int last) {
  for (int p = first; p < last; ++p) {
    const Dtype* in = bottom + p * g.plane();
    Dtype* out = top + p * g.pooled_plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const AveRows rows = AveWindowRows(g, ph);
      Dtype* out_row = out + ph * g.pooled_width;
      // A row of windows outside the input is finished here, since its size may be 0 and could not
      // serve as a divisor.
      if (rows.hstart >= rows.hend) {
        for (int pw = 0; pw < g.pooled_width; ++pw) out_row[pw] = Dtype(0);
        continue;
      }
      AveBorderColumns(g, in, rows, out_row);
      // A full set of KH rows means nothing was clipped, so rows.size equals KH and the divisor is
      // KH * KW.
      if (KH > 0 && rows.hend - rows.hstart == KH) {
        AveFixedColumns<KH, KW, SW>(
            in, g.width, rows.hstart, g.inner_begin * SW - g.pad_w,
            g.inner_end - g.inner_begin, static_cast<Dtype>(rows.size * KW),
            out_row + g.inner_begin);
      } else {
        AveInteriorColumns(g, in, rows, out_row);
      }
    }
  }
}

// The interior of one bottom row under 3-wide windows at column stride 2,
// whose neighbours overlap in one column; dst[2 * q + j] is element j of
// window q. Each element takes its shares in the order of the general loop
// below, one pass per window column: window q's (j = 0) before window
// q - 1's (j = 2). Written per element, the loop vectorizes.
template <typename Dtype>
KESSRA_POOL_INLINE void AveSpreadThreeByTwo(
    const Dtype* KESSRA_POOL_RESTRICT diff_row, int begin, int end, Dtype size,
    Dtype* KESSRA_POOL_RESTRICT dst) {
  // The first window has no left neighbour. For windows 1 and 2, this writes elements 2 and 3 of
  // window 1, the loop writes 4 and 5, and the last line writes 6. At least one window is
  // required.
  const Dtype first = diff_row[begin] / size;
  dst[2 * begin] += first;
  dst[2 * begin + 1] += first;
  for (int q = begin + 1; q < end; ++q) {
    const Dtype here = diff_row[q] / size;
    const Dtype left = diff_row[q - 1] / size;
    // The shared column takes both shares. The brackets fix the order of the additions, because
    // floating-point sums depend on it.
    dst[2 * q] = (dst[2 * q] + here) + left;
    dst[2 * q + 1] += here;
  }
  // The last window's third column has no right neighbour to add to it.
  dst[2 * end] += diff_row[end - 1] / size;
}

// Spreads each output's gradient evenly over its window, in the share the
// forward pass gave each element, adding into a cleared plane. Windows that
// overlap add in the order the forward pass reads: output row by row, and
// along a row one pass per window column.
template <typename Dtype>
KESSRA_POOL_INLINE void AveUnpoolPlane(const PlaneGeometry& g,
                                       const Dtype* top_diff,
                                       Dtype* bottom_diff) {
  const int W = g.width;
  for (int ph = 0; ph < g.pooled_height; ++ph) {
    const AveRows rows = AveWindowRows(g, ph);
    // These outputs were set to 0 without reading any input, so there is no gradient to hand back.
    if (rows.hstart >= rows.hend) continue;
    const Dtype* diff_row = top_diff + ph * g.pooled_width;
    for (int pw = 0; pw < g.pooled_width; ++pw) {
      if (pw == g.inner_begin) pw = g.inner_end;
      if (pw >= g.pooled_width) break;
      const AveRows cols = AveWindowColumns(g, pw);
      if (cols.hstart >= cols.hend) continue;
      // Divided by the same size as in the forward pass, padding included, so the part that falls
      // on padding is dropped rather than shared among the real elements.
      const Dtype share =
          diff_row[pw] / static_cast<Dtype>(rows.size * cols.size);
      for (int h = rows.hstart; h < rows.hend; ++h) {
        for (int w = cols.hstart; w < cols.hend; ++w) {
          bottom_diff[h * W + w] += share;
        }
      }
    }
    const Dtype inner_size = static_cast<Dtype>(rows.size * g.kernel_w);
    // The special loop reads diff_row[inner_begin] without a test, so an empty interior must not
    // reach it.
    if (g.kernel_w == 3 && g.stride_w == 2 && g.inner_begin < g.inner_end) {
      for (int h = rows.hstart; h < rows.hend; ++h) {
        AveSpreadThreeByTwo(diff_row, g.inner_begin, g.inner_end, inner_size,
                            bottom_diff + h * W - g.pad_w);
      }
      continue;
    }
    for (int h = rows.hstart; h < rows.hend; ++h) {
      for (int j = 0; j < g.kernel_w; ++j) {
        Dtype* dst = bottom_diff + h * W + j - g.pad_w;
        // Neighbouring windows may overlap, hence the addition. Dividing here, per element, gives
        // the same shares as the special loop above.
        ForStride(g.stride_w, g.inner_begin, g.inner_end,
                  [&](int pw, int x) { dst[x] += diff_row[pw] / inner_size; });
      }
    }
  }
}

template <typename Dtype>
KESSRA_POOL_INLINE void AveUnpoolPlanes(const PlaneGeometry& g,
                                        const Dtype* top_diff,
                                        Dtype* bottom_diff, int first,
                                        int last) {
  for (int p = first; p < last; ++p) {
    Dtype* plane_diff = bottom_diff + p * g.plane();
    // Shares are only ever added below, so old values have to be cleared first.
    std::fill(plane_diff, plane_diff + g.plane(), Dtype(0));
    AveUnpoolPlane(g, top_diff + p * g.pooled_plane(), plane_diff);
  }
}

// The inverse of averaging for K x K windows at stride K. Such windows tile the input, so each
// element has a single source and is assigned instead of added to.
template <int K, typename Dtype>
KESSRA_POOL_INLINE void AveGatherFixed(const Dtype* KESSRA_POOL_RESTRICT diff,
                                       int W, int h0, int x0, int count,
                                       Dtype size,
                                       Dtype* KESSRA_POOL_RESTRICT out) {
  for (int k = 0; k < count; ++k) {
    // Adding to 0 matches what the adding loops produce in a cleared plane, where a share of -0.0
    // ends up as +0.0.
    const Dtype value = Dtype(0) + diff[k] / size;
    const int x = x0 + k * K;
#pragma GCC unroll 4
    for (int i = 0; i < K; ++i) {
#pragma GCC unroll 4
      for (int j = 0; j < K; ++j) out[(h0 + i) * W + x + j] = value;
    }
  }
}

// Assigns without clearing first. An input element that no window covers therefore keeps its old
// value, and where windows overlap the last one would win, so the caller must pass a geometry
// whose windows tile the input.
template <int K, typename Dtype>
KESSRA_POOL_INLINE void AveGatherPlanes(const PlaneGeometry& g,
                                        const Dtype* top_diff,
                                        Dtype* bottom_diff, int first,
                                        int last) {
  const int W = g.width;
  for (int p = first; p < last; ++p) {
    const Dtype* diff = top_diff + p * g.pooled_plane();
    Dtype* out = bottom_diff + p * g.plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const AveRows rows = AveWindowRows(g, ph);
      const Dtype* diff_row = diff + ph * g.pooled_width;
      // Only rows with all K input rows use the fixed loop. In clipped rows the interior is not
      // skipped below, so the column loop handles the whole row.
      const bool fixed_row = K > 0 && rows.hend - rows.hstart == K;
      for (int pw = 0; pw < g.pooled_width; ++pw) {
        if (fixed_row && pw == g.inner_begin) pw = g.inner_end;
        if (pw >= g.pooled_width) break;
        const AveRows cols = AveWindowColumns(g, pw);
        // For a window outside the input the size may be 0, but then one of the loops below is
        // empty and the value is never stored.
        const Dtype value =
            Dtype(0) + diff_row[pw] / static_cast<Dtype>(rows.size * cols.size);
        for (int h = rows.hstart; h < rows.hend; ++h) {
          for (int w = cols.hstart; w < cols.hend; ++w) {
            out[h * W + w] = value;
          }
        }
      }
      if (fixed_row) {
        AveGatherFixed<K>(diff_row + g.inner_begin, W, rows.hstart,
                          g.inner_begin * K - g.pad_w,
                          g.inner_end - g.inner_begin,
                          static_cast<Dtype>(rows.size * K), out);
      }
    }
  }
}

}  // namespace

// Picks the fastest loop that fits and runs it over planes [first, last). The processor's own
// kernel is asked first, then the fixed window sizes, then the general loop, which takes its
// dimensions from g.
template <typename Dtype, typename Mask>
void MaxPool(const PlaneGeometry& g, const Dtype* bottom, Dtype* top,
             Mask* mask, int first, int last) {
  if (MaxPoolByIsa(g, bottom, top, mask, first, last)) return;
  // The template arguments must repeat exactly what is tested here. The row stride needs no test,
  // because the plane loop computes each row's start from g.
  if (g.kernel_h == 2 && g.kernel_w == 2 && g.stride_w == 2) {
    RunCpuLoop([&]() KESSRA_CPU_INLINE {
      MaxPoolPlanes<2, 2, 2>(g, bottom, top, mask, first, last);
    });
  } else if (g.kernel_h == 3 && g.kernel_w == 3 && g.stride_w == 2) {
    RunCpuLoop([&]() KESSRA_CPU_INLINE {
      MaxPoolPlanes<3, 3, 2>(g, bottom, top, mask, first, last);
    });
  } else {
    RunCpuLoop([&]() KESSRA_CPU_INLINE {
      MaxPoolPlanes<0, 0, 0>(g, bottom, top, mask, first, last);
    });
  }
}

// Takes an int mask only, while MaxUnpool also accepts one stored in the value type.
template <typename Dtype>
void MaxGather(const PlaneGeometry& g, const Dtype* top_diff, const int* mask,
               Dtype* bottom_diff, int first, int last) {
  if (MaxGatherByIsa(g, top_diff, mask, bottom_diff, first, last)) return;
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    MaxGatherPlanes(g, top_diff, mask, bottom_diff, first, last);
  });
}

// Plane by plane, so that each plane's cleared gradient is still in the
// cache when the top's gradient lands in it.
template <typename Dtype, typename Mask>
void MaxUnpool(const PlaneGeometry& g, const Dtype* top_diff, const Mask* mask,
               Dtype* bottom_diff, int first, int last) {
  const int plane = g.height * g.width;
  const int pooled_plane = g.pooled_height * g.pooled_width;
  for (int p = first; p < last; ++p) {
    // Widened before multiplying: plane 1000 of size 2048 x 2048 starts at 4194304000, which an
    // int cannot hold.
    Dtype* plane_diff = bottom_diff + static_cast<size_t>(p) * plane;
    std::fill(plane_diff, plane_diff + plane, Dtype(0));
    MaxUnpoolPlane(plane, pooled_plane,
                   top_diff + static_cast<size_t>(p) * pooled_plane,
                   mask + static_cast<size_t>(p) * pooled_plane, plane_diff);
  }
}

// Chooses between the same window shapes as MaxPool, but has no processor kernel to ask first. The
// zeros in the last case select the general loop.
template <typename Dtype>
void AvePool(const PlaneGeometry& g, const Dtype* bottom, Dtype* top, int first,
             int last) {
  if (g.kernel_h == 2 && g.kernel_w == 2 && g.stride_w == 2) {
    RunCpuLoop([&]() KESSRA_CPU_INLINE {
      AvePoolPlanes<2, 2, 2>(g, bottom, top, first, last);
    });
  } else if (g.kernel_h == 3 && g.kernel_w == 3 && g.stride_w == 2) {
    RunCpuLoop([&]() KESSRA_CPU_INLINE {
      AvePoolPlanes<3, 3, 2>(g, bottom, top, first, last);
    });
  } else {
    RunCpuLoop([&]() KESSRA_CPU_INLINE {
      AvePoolPlanes<0, 0, 0>(g, bottom, top, first, last);
    });
  }
}

// Works for overlapping windows and for windows with gaps between them, because it clears each
// plane and then adds.
template <typename Dtype>
void AveUnpool(const PlaneGeometry& g, const Dtype* top_diff,
               Dtype* bottom_diff, int first, int last) {
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    AveUnpoolPlanes(g, top_diff, bottom_diff, first, last);
  });
}

// Replaces AveUnpool where 2x2 windows at stride 2 in both directions cover the whole input. It
// does not check this itself, and it saves the clearing pass.
template <typename Dtype>
void AveGatherTwoByTwo(const PlaneGeometry& g, const Dtype* top_diff,
                       Dtype* bottom_diff, int first, int last) {
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    AveGatherPlanes<2>(g, top_diff, bottom_diff, first, last);
  });
}

// The template bodies are visible in this file only, so each combination used elsewhere must be
// listed here or it will not link. Max masks come as int or as the value type, except for
// MaxGather.
#define KESSRA_POOLING_KERNELS(Dtype)                                          \
  template void MaxPool(const PlaneGeometry&, const Dtype*, Dtype*, int*, int, \
                        int);                                                  \
  template void MaxPool(const PlaneGeometry&, const Dtype*, Dtype*, Dtype*,    \
                        int, int);                                             \
  template void MaxGather(const PlaneGeometry&, const Dtype*, const int*,      \
                          Dtype*, int, int);                                   \
  template void MaxUnpool(const PlaneGeometry&, const Dtype*, const int*,      \
                          Dtype*, int, int);                                   \
  template void MaxUnpool(const PlaneGeometry&, const Dtype*, const Dtype*,    \
                          Dtype*, int, int);                                   \
  template void AvePool(const PlaneGeometry&, const Dtype*, Dtype*, int, int); \
  template void AveUnpool(const PlaneGeometry&, const Dtype*, Dtype*, int,     \
                          int);                                                \
  template void AveGatherTwoByTwo(const PlaneGeometry&, const Dtype*, Dtype*,  \
                                  int, int)
KESSRA_POOLING_KERNELS(float);
KESSRA_POOLING_KERNELS(double);
#undef KESSRA_POOLING_KERNELS

}  // namespace pooling
}  // namespace kessra
