// The pooling kernels written for AVX2, for float: MAX over 2 x 2 windows at
// column stride 2, forward and backward.
#include "kessra/layers/pooling_loops.hpp"

#if defined(KESSRA_CPU_X86)

#include <immintrin.h>

#include <algorithm>
#include <cfloat>

namespace kessra {
namespace pooling {

namespace {

// ---- MAX 2 x 2 at column stride 2 with AVX2 (float) -------------------------
//
// The compiler's vectorization of the fixed 2 x 2 loop leaves a row of a
// dozen outputs mostly to its scalar epilogue. These loops take 8 outputs per
// step, then 4, then the scalar loop above for the rest, and compare, select
// and store the same values in the same order as the scalar loop: the first
// strictly greater value (an ordered comparison, so a NaN never wins) from
// -FLT_MAX with position -1. pooling_kernels.cpp calls them when
// CpuLoopsUseAvx2().
#define KESSRA_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))

KESSRA_AVX2_INLINE void StoreMask8(int* mask, __m256i index) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask), index);
}
KESSRA_AVX2_INLINE void StoreMask8(float* mask, __m256i index) {
  _mm256_storeu_ps(mask, _mm256_cvtepi32_ps(index));
}
KESSRA_AVX2_INLINE void StoreMask4(int* mask, __m128i index) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(mask), index);
}
KESSRA_AVX2_INLINE void StoreMask4(float* mask, __m128i index) {
  _mm_storeu_ps(mask, _mm_cvtepi32_ps(index));
}

// Takes the candidate value and index where the value is strictly greater.
// The maximum instruction returns its second operand unless the first is
// greater (so for NaNs and equal zeros too), which is that selection.
KESSRA_AVX2_INLINE void KeepGreater8(__m256 value, __m256i index, __m256* best,
                                     __m256i* best_index) {
  const __m256 greater = _mm256_cmp_ps(value, *best, _CMP_GT_OQ);
  *best = _mm256_max_ps(value, *best);
  *best_index = _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(*best_index), _mm256_castsi256_ps(index), greater));
}
KESSRA_AVX2_INLINE void KeepGreater4(__m128 value, __m128i index, __m128* best,
                                     __m128i* best_index) {
  const __m128 greater = _mm_cmpgt_ps(value, *best);
  *best = _mm_max_ps(value, *best);
  *best_index = _mm_castps_si128(_mm_blendv_ps(
      _mm_castsi128_ps(*best_index), _mm_castsi128_ps(index), greater));
}

// Pools eight 2 x 2 windows at column stride 2: the first four take their
// inputs from the eight columns at pa and below them, the last four from
// those at pb. The even/odd shuffles within 128-bit halves leave the outputs
// in lane order 0 1 4 5 2 3 6 7, which `first` (each window's first
// position) follows; one permute of 64-bit pairs puts outputs and positions
// in window order right before the stores.
template <typename Mask>
KESSRA_AVX2_INLINE void MaxEightWindowsAvx2(const float* pa, const float* pb,
                                            int W, __m256i first,
                                            float* KESSRA_POOL_RESTRICT out,
                                            Mask* KESSRA_POOL_RESTRICT mask) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 a0 = _mm256_loadu_ps(pa);
  const __m256 b0 = _mm256_loadu_ps(pb);
  const __m256 a1 = _mm256_loadu_ps(pa + W);
  const __m256 b1 = _mm256_loadu_ps(pb + W);
  const __m256i i10 = _mm256_add_epi32(first, _mm256_set1_epi32(W));
  __m256 best = _mm256_set1_ps(-FLT_MAX);
  __m256i best_index = _mm256_set1_epi32(-1);
  KeepGreater8(_mm256_shuffle_ps(a0, b0, 0x88), first, &best, &best_index);
  KeepGreater8(_mm256_shuffle_ps(a0, b0, 0xDD), _mm256_add_epi32(first, one),
               &best, &best_index);
  KeepGreater8(_mm256_shuffle_ps(a1, b1, 0x88), i10, &best, &best_index);
  KeepGreater8(_mm256_shuffle_ps(a1, b1, 0xDD), _mm256_add_epi32(i10, one),
               &best, &best_index);
  _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute4x64_pd(
                            _mm256_castps_pd(best), 0xD8)));
  StoreMask8(mask, _mm256_permute4x64_epi64(best_index, 0xD8));
}

// The 2 x 2 windows at column stride 2 of rows h0 and h0 + 1, `count`
// outputs whose first window starts at column x0 (the interior, so every
// load stays inside the rows).
template <typename Mask>
KESSRA_AVX2_INLINE void MaxTwoByTwoAvx2(const float* KESSRA_POOL_RESTRICT in,
                                        int W, int h0, int x0, int count,
                                        float* KESSRA_POOL_RESTRICT out,
                                        Mask* KESSRA_POOL_RESTRICT mask) {
  const int first = h0 * W + x0;
  const float* row0 = in + first;
  const float* row1 = row0 + W;
  int k = 0;
  {
    const __m256i lanes = _mm256_setr_epi32(0, 2, 8, 10, 4, 6, 12, 14);
    for (; k + 8 <= count; k += 8) {
      MaxEightWindowsAvx2(
          row0 + 2 * k, row0 + 2 * k + 8, W,
          _mm256_add_epi32(_mm256_set1_epi32(first + 2 * k), lanes), out + k,
          mask + k);
    }
  }
  if (k + 4 <= count) {
    const __m128 a0 = _mm_loadu_ps(row0 + 2 * k);
    const __m128 b0 = _mm_loadu_ps(row0 + 2 * k + 4);
    const __m128 a1 = _mm_loadu_ps(row1 + 2 * k);
    const __m128 b1 = _mm_loadu_ps(row1 + 2 * k + 4);
    const __m128i i00 = _mm_add_epi32(_mm_set1_epi32(first + 2 * k),
                                      _mm_setr_epi32(0, 2, 4, 6));
    const __m128i i10 = _mm_add_epi32(i00, _mm_set1_epi32(W));
    const __m128i one = _mm_set1_epi32(1);
    __m128 best = _mm_set1_ps(-FLT_MAX);
    __m128i best_index = _mm_set1_epi32(-1);
    KeepGreater4(_mm_shuffle_ps(a0, b0, 0x88), i00, &best, &best_index);
    KeepGreater4(_mm_shuffle_ps(a0, b0, 0xDD), _mm_add_epi32(i00, one), &best,
                 &best_index);
    KeepGreater4(_mm_shuffle_ps(a1, b1, 0x88), i10, &best, &best_index);
    KeepGreater4(_mm_shuffle_ps(a1, b1, 0xDD), _mm_add_epi32(i10, one), &best,
                 &best_index);
    _mm_storeu_ps(out + k, best);
    StoreMask4(mask + k, best_index);
    k += 4;
  }
  MaxFixedColumns<2, 2, 2>(in, W, h0, x0 + 2 * k, count - k, out + k, mask + k);
}

// A plain plane (no padding, every window inside it) whose rows hold whole
// groups of four outputs is taken as one run of such groups across its rows:
// each step pools two groups, which may lie in two rows, so that a row of 12
// outputs costs one and a half steps instead of a step of 8 and one of 4.
// Group c of output row ph has its windows from input column 8c of input
// row ph * row_step; the groups' outputs follow each other in the plane.
//
// Every plane of a pass has the same steps, so they are worked out once:
// for each step the plane offsets of its two groups, and the first window
// position of each of its eight outputs in the lane order of the kernel
// that runs it (`lane_group` and `lane_window` name each lane's group, 0 or
// 1, and window in the group, 0 to 3). A plane of more steps than the plan
// holds works them out as it goes.
struct GroupSteps {
  static constexpr int kMaxSteps = 128;
  int count = 0;
  int offset[kMaxSteps][2];
  alignas(32) int first[kMaxSteps][8];
};

// False, leaving the plan unused, when the plane has more steps than it
// holds.
inline bool PlanGroupSteps(int W, int row_step, int groups_per_row, int groups,
                           const int (&lane_group)[8],
                           const int (&lane_window)[8], GroupSteps* plan) {
  if (groups / 2 > GroupSteps::kMaxSteps) return false;
  plan->count = groups / 2;
  for (int s = 0; s < plan->count; ++s) {
    for (int i = 0; i < 2; ++i) {
      const int q = 2 * s + i;
      plan->offset[s][i] =
          q / groups_per_row * row_step * W + 8 * (q % groups_per_row);
    }
    for (int lane = 0; lane < 8; ++lane) {
      plan->first[s][lane] =
          plan->offset[s][lane_group[lane]] + 2 * lane_window[lane];
    }
  }
  return true;
}

// The lane order of MaxEightWindowsAvx2.
constexpr int kMaxLaneGroup[8] = {0, 0, 1, 1, 0, 0, 1, 1};
constexpr int kMaxLaneWindow[8] = {0, 1, 0, 1, 2, 3, 2, 3};

template <typename Mask>
KESSRA_AVX2_INLINE void MaxTwoByTwoGroupsAvx2(
    const float* KESSRA_POOL_RESTRICT in, int W, int row_step,
    int groups_per_row, int groups, float* KESSRA_POOL_RESTRICT out,
    Mask* KESSRA_POOL_RESTRICT mask) {
  const __m256i lanes = _mm256_setr_epi32(0, 2, 0, 2, 4, 6, 4, 6);
  int row = 0, column = 0;  // the output row and group within it of group q
  auto advance = [&] {
    if (++column == groups_per_row) {
      column = 0;
      ++row;
    }
  };
  for (int q = 0; q + 2 <= groups; q += 2) {
    const int a = row * row_step * W + 8 * column;
    advance();
    const int b = row * row_step * W + 8 * column;
    advance();
    MaxEightWindowsAvx2(
        in + a, in + b, W,
        _mm256_add_epi32(_mm256_blend_epi32(_mm256_set1_epi32(a),
                                            _mm256_set1_epi32(b), 0xCC),
                         lanes),
        out + 4 * q, mask + 4 * q);
  }
}

// The planes [first, last) of a plane of `groups` groups, `groups_per_row`
// a row: pairs of groups by the plan's steps (kPlanned) or by steps worked
// out as they go, then, for an odd number of groups, the last group alone.
// A function of its own, so that the loop keeps its pointers in registers.
template <bool kPlanned, typename Mask>
__attribute__((target("avx2"), noinline)) void MaxTwoByTwoGroupedAvx2(
    const GroupSteps& plan, const PlaneGeometry& g, int groups_per_row,
    int groups, const float* bottom, float* top, Mask* mask, int first,
    int last) {
  const int W = g.width;
  const int steps = plan.count;
  // An odd number of groups has at least one, so a row holds some.
  const int odd = groups % 2 == 1 ? groups - 1 : -1;
  const int odd_row = odd < 0 ? 0 : odd / groups_per_row * g.stride_h;
  const int odd_column = odd < 0 ? 0 : 8 * (odd % groups_per_row);
  for (int p = first; p < last; ++p) {
    const float* KESSRA_POOL_RESTRICT in = bottom + p * g.plane();
    float* KESSRA_POOL_RESTRICT out = top + p * g.pooled_plane();
    Mask* KESSRA_POOL_RESTRICT plane_mask = mask + p * g.pooled_plane();
    if (kPlanned) {
      for (int s = 0; s < steps; ++s) {
        MaxEightWindowsAvx2(
            in + plan.offset[s][0], in + plan.offset[s][1], W,
            _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.first[s])),
            out + 8 * s, plane_mask + 8 * s);
      }
    } else {
      MaxTwoByTwoGroupsAvx2(in, W, g.stride_h, groups_per_row, groups, out,
                            plane_mask);
    }
    if (odd >= 0) {
      MaxTwoByTwoAvx2(in, W, odd_row, odd_column, 4, out + 4 * odd,
                      plane_mask + 4 * odd);
    }
  }
}

}  // namespace

// MaxPoolPlanes<2, 2, 2> with the interior of full-height rows through the
// kernels above.
template <typename Mask>
KESSRA_TARGET_AVX2 void MaxPoolPlanesTwoByTwoAvx2(const PlaneGeometry& g,
                                                  const float* bottom,
                                                  float* top, Mask* mask,
                                                  int first, int last) {
  // Without padding, and with every window inside the plane, a row has no
  // border columns and every row is full height.
  const bool plain = g.pad_h == 0 && g.pad_w == 0 && g.inner_begin == 0 &&
                     g.inner_end == g.pooled_width &&
                     (g.pooled_height - 1) * g.stride_h + 2 <= g.height;
  if (plain && g.pooled_width % 4 == 0) {
    const int groups_per_row = g.pooled_width / 4;
    const int groups = groups_per_row * g.pooled_height;
    GroupSteps plan;
    if (PlanGroupSteps(g.width, g.stride_h, groups_per_row, groups,
                       kMaxLaneGroup, kMaxLaneWindow, &plan)) {
      MaxTwoByTwoGroupedAvx2<true>(plan, g, groups_per_row, groups, bottom, top,
                                   mask, first, last);
    } else {
      MaxTwoByTwoGroupedAvx2<false>(plan, g, groups_per_row, groups, bottom,
                                    top, mask, first, last);
    }
    return;
  }
  for (int p = first; p < last; ++p) {
    const float* in = bottom + p * g.plane();
    float* out = top + p * g.pooled_plane();
    Mask* plane_mask = mask + p * g.pooled_plane();
    if (plain) {
      for (int ph = 0; ph < g.pooled_height; ++ph) {
        MaxTwoByTwoAvx2(in, g.width, ph * g.stride_h, 0, g.pooled_width,
                        out + ph * g.pooled_width,
                        plane_mask + ph * g.pooled_width);
      }
      continue;
    }
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend =
          std::min(ph * g.stride_h - g.pad_h + g.kernel_h, g.height);
      float* out_row = out + ph * g.pooled_width;
      Mask* mask_row = plane_mask + ph * g.pooled_width;
      MaxBorderColumns(g, in, hstart, hend, out_row, mask_row);
      if (hend - hstart == 2) {
        MaxTwoByTwoAvx2(in, g.width, hstart, g.inner_begin * 2 - g.pad_w,
                        g.inner_end - g.inner_begin, out_row + g.inner_begin,
                        mask_row + g.inner_begin);
      } else {
        MaxInteriorColumns(g, in, hstart, hend, out_row, mask_row);
      }
    }
  }
}

template void MaxPoolPlanesTwoByTwoAvx2(const PlaneGeometry&, const float*,
                                        float*, int*, int, int);
template void MaxPoolPlanesTwoByTwoAvx2(const PlaneGeometry&, const float*,
                                        float*, float*, int, int);

namespace {

// The gradient of eight tiled 2 x 2 windows, given their mask entries, their
// gradients and their first positions in window order: the first four
// windows cover the eight columns at pa and those below them, the last four
// those at pb.
KESSRA_AVX2_INLINE void GatherEightWindowsAvx2(const int* mask,
                                               const float* diff, int W,
                                               __m256i first, float* pa,
                                               float* pb) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i chosen =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
  const __m256 value =
      _mm256_add_ps(_mm256_setzero_ps(), _mm256_loadu_ps(diff));
  const __m256i i10 = _mm256_add_epi32(first, _mm256_set1_epi32(W));
  const __m256 o00 = _mm256_and_ps(
      _mm256_castsi256_ps(_mm256_cmpeq_epi32(chosen, first)), value);
  const __m256 o01 = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(
                                       chosen, _mm256_add_epi32(first, one))),
                                   value);
  const __m256 o10 = _mm256_and_ps(
      _mm256_castsi256_ps(_mm256_cmpeq_epi32(chosen, i10)), value);
  const __m256 o11 = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(
                                       chosen, _mm256_add_epi32(i10, one))),
                                   value);
  // Interleaving within 128-bit halves gives windows 0 1 | 4 5 and
  // 2 3 | 6 7; the half swaps put them in column order.
  const __m256 lo0 = _mm256_unpacklo_ps(o00, o01);
  const __m256 hi0 = _mm256_unpackhi_ps(o00, o01);
  const __m256 lo1 = _mm256_unpacklo_ps(o10, o11);
  const __m256 hi1 = _mm256_unpackhi_ps(o10, o11);
  _mm256_storeu_ps(pa, _mm256_permute2f128_ps(lo0, hi0, 0x20));
  _mm256_storeu_ps(pb, _mm256_permute2f128_ps(lo0, hi0, 0x31));
  _mm256_storeu_ps(pa + W, _mm256_permute2f128_ps(lo1, hi1, 0x20));
  _mm256_storeu_ps(pb + W, _mm256_permute2f128_ps(lo1, hi1, 0x31));
}

// The tiled 2 x 2 windows of rows h0 and h0 + 1, `count` of them from
// column x0 on (the interior): 8 windows per step, then 4, then one by one.
KESSRA_AVX2_INLINE void MaxGatherTwoByTwoAvx2(
    const float* KESSRA_POOL_RESTRICT diff,
    const int* KESSRA_POOL_RESTRICT mask, int W, int h0, int x0, int count,
    float* KESSRA_POOL_RESTRICT out) {
  const int first = h0 * W + x0;
  float* row0 = out + first;
  float* row1 = row0 + W;
  int k = 0;
  {
    const __m256i lanes = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    for (; k + 8 <= count; k += 8) {
      GatherEightWindowsAvx2(
          mask + k, diff + k, W,
          _mm256_add_epi32(_mm256_set1_epi32(first + 2 * k), lanes),
          row0 + 2 * k, row0 + 2 * k + 8);
    }
  }
  if (k + 4 <= count) {
    const __m128i chosen =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + k));
    const __m128 value = _mm_add_ps(_mm_setzero_ps(), _mm_loadu_ps(diff + k));
    const __m128i i00 = _mm_add_epi32(_mm_set1_epi32(first + 2 * k),
                                      _mm_setr_epi32(0, 2, 4, 6));
    const __m128i i10 = _mm_add_epi32(i00, _mm_set1_epi32(W));
    const __m128i one = _mm_set1_epi32(1);
    const __m128 o00 =
        _mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(chosen, i00)), value);
    const __m128 o01 = _mm_and_ps(
        _mm_castsi128_ps(_mm_cmpeq_epi32(chosen, _mm_add_epi32(i00, one))),
        value);
    const __m128 o10 =
        _mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(chosen, i10)), value);
    const __m128 o11 = _mm_and_ps(
        _mm_castsi128_ps(_mm_cmpeq_epi32(chosen, _mm_add_epi32(i10, one))),
        value);
    _mm_storeu_ps(row0 + 2 * k, _mm_unpacklo_ps(o00, o01));
    _mm_storeu_ps(row0 + 2 * k + 4, _mm_unpackhi_ps(o00, o01));
    _mm_storeu_ps(row1 + 2 * k, _mm_unpacklo_ps(o10, o11));
    _mm_storeu_ps(row1 + 2 * k + 4, _mm_unpackhi_ps(o10, o11));
    k += 4;
  }
  for (; k < count; ++k) {
    const int chosen = mask[k];
    const float value = 0.0f + diff[k];
    const int e = first + 2 * k;
    row0[2 * k] = chosen == e ? value : 0.0f;
    row0[2 * k + 1] = chosen == e + 1 ? value : 0.0f;
    row1[2 * k] = chosen == e + W ? value : 0.0f;
    row1[2 * k + 1] = chosen == e + W + 1 ? value : 0.0f;
  }
}

// The planes [first, last) by the plan's steps, as MaxTwoByTwoGroupedAvx2
// does forward.
__attribute__((target("avx2"), noinline)) void MaxGatherPlannedAvx2(
    const GroupSteps& plan, const PlaneGeometry& g, int groups_per_row,
    int groups, const float* top_diff, const int* mask, float* bottom_diff,
    int first, int last) {
  const int W = g.width;
  const int steps = plan.count;
  const int odd = groups % 2 == 1 ? groups - 1 : -1;
  const int odd_row = odd < 0 ? 0 : 2 * (odd / groups_per_row);
  const int odd_column = odd < 0 ? 0 : 8 * (odd % groups_per_row);
  for (int p = first; p < last; ++p) {
    const float* KESSRA_POOL_RESTRICT diff = top_diff + p * g.pooled_plane();
    const int* KESSRA_POOL_RESTRICT plane_mask = mask + p * g.pooled_plane();
    float* KESSRA_POOL_RESTRICT out = bottom_diff + p * g.plane();
    for (int s = 0; s < steps; ++s) {
      GatherEightWindowsAvx2(
          plane_mask + 8 * s, diff + 8 * s, W,
          _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.first[s])),
          out + plan.offset[s][0], out + plan.offset[s][1]);
    }
    if (odd >= 0) {
      MaxGatherTwoByTwoAvx2(diff + 4 * odd, plane_mask + 4 * odd, W, odd_row,
                            odd_column, 4, out);
    }
  }
}

}  // namespace

KESSRA_TARGET_AVX2 void MaxGatherPlanesTwoByTwoAvx2(const PlaneGeometry& g,
                                                    const float* top_diff,
                                                    const int* mask,
                                                    float* bottom_diff,
                                                    int first, int last) {
  // Without padding, with an even height and width, the windows are all
  // interior and full height.
  const bool plain = g.pad_h == 0 && g.pad_w == 0 && g.inner_begin == 0 &&
                     g.inner_end == g.pooled_width &&
                     2 * g.pooled_height == g.height;
  // Rows of whole groups of four windows go by the plan's steps, as in the
  // forward pass, here with each step's windows in window order.
  constexpr int kLaneGroup[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  constexpr int kLaneWindow[8] = {0, 1, 2, 3, 0, 1, 2, 3};
  const int groups_per_row = g.pooled_width / 4;
  const int groups = groups_per_row * g.pooled_height;
  GroupSteps plan;
  if (plain && g.pooled_width % 4 == 0 &&
      PlanGroupSteps(g.width, 2, groups_per_row, groups, kLaneGroup,
                     kLaneWindow, &plan)) {
    MaxGatherPlannedAvx2(plan, g, groups_per_row, groups, top_diff, mask,
                         bottom_diff, first, last);
    return;
  }
  for (int p = first; p < last; ++p) {
    const float* diff = top_diff + p * g.pooled_plane();
    const int* plane_mask = mask + p * g.pooled_plane();
    float* out = bottom_diff + p * g.plane();
    if (plain) {
      for (int ph = 0; ph < g.pooled_height; ++ph) {
        MaxGatherTwoByTwoAvx2(diff + ph * g.pooled_width,
                              plane_mask + ph * g.pooled_width, g.width, 2 * ph,
                              0, g.pooled_width, out);
      }
      continue;
    }
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend = std::min(ph * g.stride_h - g.pad_h + 2, g.height);
      const float* diff_row = diff + ph * g.pooled_width;
      const int* mask_row = plane_mask + ph * g.pooled_width;
      if (hend - hstart != 2) {
        MaxGatherWindows(g, diff_row, mask_row, hstart, hend, 0, g.pooled_width,
                         out);
        continue;
      }
      MaxGatherWindows(g, diff_row, mask_row, hstart, hend, 0, g.inner_begin,
                       out);
      MaxGatherTwoByTwoAvx2(diff_row + g.inner_begin, mask_row + g.inner_begin,
                            g.width, hstart, g.inner_begin * 2 - g.pad_w,
                            g.inner_end - g.inner_begin, out);
      MaxGatherWindows(g, diff_row, mask_row, hstart, hend, g.inner_end,
                       g.pooled_width, out);
    }
  }
}

}  // namespace pooling
}  // namespace kessra

#endif  // KESSRA_CPU_X86
