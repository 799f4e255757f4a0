// The row loops that the portable and the AVX2 pooling kernels share
// (pooling_kernels.cpp, pooling_kernels_avx2.cpp), and the AVX2 kernels that
// the portable file's dispatch calls. Each loop here is inlined into its
// caller, so that it is compiled for the caller's instruction set.
#ifndef KESSRA_LAYERS_POOLING_LOOPS_HPP_
#define KESSRA_LAYERS_POOLING_LOOPS_HPP_

#include <algorithm>
#include <cfloat>

#include "kessra/layers/pooling_kernels.hpp"
#include "kessra/util/cpu_features.hpp"

#define KESSRA_POOL_INLINE inline KESSRA_CPU_INLINE
#if defined(__GNUC__)
#define KESSRA_POOL_RESTRICT __restrict__
#else
#define KESSRA_POOL_RESTRICT
#endif

namespace kessra {
namespace pooling {

// Runs body(pw) over [begin, end) with the stride known to the compiler for
// the usual strides, so that the strided reads become shuffles instead of
// single loads.
template <typename Body>
KESSRA_POOL_INLINE void ForStride(int stride, int begin, int end, Body body) {
  switch (stride) {
    case 1:
      for (int pw = begin; pw < end; ++pw) body(pw, pw);
      break;
    case 2:
      for (int pw = begin; pw < end; ++pw) body(pw, 2 * pw);
      break;
    default:
      for (int pw = begin; pw < end; ++pw) body(pw, stride * pw);
      break;
  }
}

// ---- MAX -------------------------------------------------------------------
//
// Each output visits its window row by row and keeps the first strictly
// greater value, starting from -FLT_MAX with position -1, so a tie goes to
// the first maximum in row-major order and a NaN never wins. Every loop
// below visits the same elements in the same order; they differ only in how
// the outputs interleave.

// The border columns of output row ph, whose windows the input cuts.
template <typename Dtype, typename Mask>
KESSRA_POOL_INLINE void MaxBorderColumns(const PlaneGeometry& g,
                                         const Dtype* in, int hstart, int hend,
                                         Dtype* out_row, Mask* mask_row) {
  const int W = g.width;
  for (int pw = 0; pw < g.pooled_width; ++pw) {
    if (pw == g.inner_begin) pw = g.inner_end;
    if (pw >= g.pooled_width) break;
    const int wstart = std::max(pw * g.stride_w - g.pad_w, 0);
    const int wend = std::min(pw * g.stride_w - g.pad_w + g.kernel_w, W);
    Dtype best = Dtype(-FLT_MAX);
    int best_index = -1;
    // Selects rather than branches: the comparisons of unordered values
    // are as hard to predict as a coin.
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        const Dtype value = in[h * W + w];
        const bool greater = value > best;
        best = greater ? value : best;
        best_index = greater ? h * W + w : best_index;
      }
    }
    out_row[pw] = best;
    mask_row[pw] = Mask(best_index);
  }
}

// The interior columns of a row for any window: one pass over the row's
// outputs per window element.
template <typename Dtype, typename Mask>
KESSRA_POOL_INLINE void MaxInteriorColumns(const PlaneGeometry& g,
                                           const Dtype* in, int hstart,
                                           int hend, Dtype* out_row,
                                           Mask* mask_row) {
  const int W = g.width;
  for (int pw = g.inner_begin; pw < g.inner_end; ++pw) {
    out_row[pw] = Dtype(-FLT_MAX);
    mask_row[pw] = Mask(-1);
  }
  for (int h = hstart; h < hend; ++h) {
    for (int j = 0; j < g.kernel_w; ++j) {
      const int base = h * W + j - g.pad_w;
      const Dtype* src = in + base;
      ForStride(g.stride_w, g.inner_begin, g.inner_end, [&](int pw, int x) {
        const Dtype value = src[x];
        const bool greater = value > out_row[pw];
        out_row[pw] = greater ? value : out_row[pw];
        mask_row[pw] = greater ? Mask(base + x) : mask_row[pw];
      });
    }
  }
}

// The interior columns of a row for a KH x KW window at column stride SW
// whose rows all lie in the input, from row h0: each output's whole window
// in registers, one store per output, which the compiler vectorizes across
// the row's outputs.
template <int KH, int KW, int SW, typename Dtype, typename Mask>
KESSRA_POOL_INLINE void MaxFixedColumns(const Dtype* KESSRA_POOL_RESTRICT in,
                                        int W, int h0, int x0, int count,
                                        Dtype* KESSRA_POOL_RESTRICT out,
                                        Mask* KESSRA_POOL_RESTRICT mask) {
  for (int k = 0; k < count; ++k) {
    const int x = x0 + k * SW;
    Dtype best = Dtype(-FLT_MAX);
    int best_index = -1;
#pragma GCC unroll 4
    for (int i = 0; i < KH; ++i) {
#pragma GCC unroll 4
      for (int j = 0; j < KW; ++j) {
        const int e = (h0 + i) * W + x + j;
        const Dtype value = in[e];
        const bool greater = value > best;
        best = greater ? value : best;
        best_index = greater ? e : best_index;
      }
    }
    out[k] = best;
    mask[k] = Mask(best_index);
  }
}

// When the windows tile the plane and the mask is the layer's own, which
// names an element of the output's own window or -1, each element of the
// bottom's gradient is written once: its window's gradient where the mask
// names it, else 0. That equals clearing the plane and adding each gradient
// where its mask entry points, without a second pass over the plane;
// 0 + gradient lands a gradient of -0 as the +0 the sum gives.
template <typename Dtype>
KESSRA_POOL_INLINE void MaxGatherWindows(const PlaneGeometry& g,
                                         const Dtype* diff_row,
                                         const int* mask_row, int hstart,
                                         int hend, int begin, int end,
                                         Dtype* out) {
  const int W = g.width;
  for (int pw = begin; pw < end; ++pw) {
    const int wstart = std::max(pw * g.stride_w - g.pad_w, 0);
    const int wend = std::min(pw * g.stride_w - g.pad_w + g.kernel_w, W);
    const int chosen = mask_row[pw];
    const Dtype value = Dtype(0) + diff_row[pw];
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        const int e = h * W + w;
        out[e] = e == chosen ? value : Dtype(0);
      }
    }
  }
}

#if defined(KESSRA_CPU_X86)
// MaxPool over 2 x 2 windows at column stride 2, for float.
template <typename Mask>
KESSRA_TARGET_AVX2 void MaxPoolPlanesTwoByTwoAvx2(const PlaneGeometry& g,
                                                  const float* bottom,
                                                  float* top, Mask* mask,
                                                  int first, int last);

// MaxGather over 2 x 2 windows, for float.
KESSRA_TARGET_AVX2 void MaxGatherPlanesTwoByTwoAvx2(const PlaneGeometry& g,
                                                    const float* top_diff,
                                                    const int* mask,
                                                    float* bottom_diff,
                                                    int first, int last);
#endif

}  // namespace pooling
}  // namespace kessra

#endif  // KESSRA_LAYERS_POOLING_LOOPS_HPP_
