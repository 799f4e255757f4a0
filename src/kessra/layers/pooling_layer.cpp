#include "kessra/layers/pooling_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#include <immintrin.h>
#endif

#include "kessra/layer_factory.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The output size along one axis: rounded up, so that a last, partial window
// still covers the far edge. The padded extent is formed in 64 bits and must
// be an int; the quotient is taken in single precision, as the layer always
// has, and its ceiling converted without passing through a narrow type.
int PooledSize(const int input, const int kernel, const int stride,
               const int pad, const char* axis) {
  const int64_t padded = input + 2 * int64_t{pad};
  SizeAsInt(padded, axis[0] == 'h' ? "the padded pooling input height"
                                   : "the padded pooling input width");
  const float windows = std::ceil(static_cast<float>(padded - kernel) /
                                  static_cast<float>(stride));
  return SizeAsInt(static_cast<int64_t>(windows) + 1,
                   axis[0] == 'h' ? "the pooled height" : "the pooled width");
}

}  // namespace

template <typename Dtype>
void PoolingLayer<Dtype>::LayerSetUp(const vector<Blob<Dtype>*>& bottom,
                                     const vector<Blob<Dtype>*>& /*top*/) {
  // The rules test which fields the description gives, not only their
  // values.
  const PoolingParameter pool_param = this->layer_param_.pooling_param();
  if (pool_param.global_pooling()) {
    CHECK(!(pool_param.has_kernel_size() || pool_param.has_kernel_h() ||
            pool_param.has_kernel_w()))
        << "With Global_pooling: true Filter size cannot specified";
  } else {
    CHECK(!pool_param.has_kernel_size() !=
          !(pool_param.has_kernel_h() && pool_param.has_kernel_w()))
        << "Filter size is kernel_size OR kernel_h and kernel_w; not both";
  }
  CHECK((!pool_param.has_pad() && pool_param.has_pad_h() &&
         pool_param.has_pad_w()) ||
        (!pool_param.has_pad_h() && !pool_param.has_pad_w()))
      << "pad is pad OR pad_h and pad_w are required.";
  CHECK((!pool_param.has_stride() && pool_param.has_stride_h() &&
         pool_param.has_stride_w()) ||
        (!pool_param.has_stride_h() && !pool_param.has_stride_w()))
      << "Stride is stride OR stride_h and stride_w are required.";
  global_pooling_ = pool_param.global_pooling();
  if (global_pooling_) {
    kernel_h_ = bottom[0]->height();
    kernel_w_ = bottom[0]->width();
  } else if (pool_param.has_kernel_size()) {
    kernel_h_ = kernel_w_ =
        SettingAsInt(pool_param.kernel_size(), "pooling_param.kernel_size");
  } else {
    kernel_h_ = SettingAsInt(pool_param.kernel_h(), "pooling_param.kernel_h");
    kernel_w_ = SettingAsInt(pool_param.kernel_w(), "pooling_param.kernel_w");
  }
  CHECK_GT(kernel_h_, 0) << "Filter dimensions cannot be zero.";
  CHECK_GT(kernel_w_, 0) << "Filter dimensions cannot be zero.";
  if (pool_param.has_pad_h()) {
    pad_h_ = SettingAsInt(pool_param.pad_h(), "pooling_param.pad_h");
    pad_w_ = SettingAsInt(pool_param.pad_w(), "pooling_param.pad_w");
  } else {
    pad_h_ = pad_w_ = SettingAsInt(pool_param.pad(), "pooling_param.pad");
  }
  if (pool_param.has_stride_h()) {
    stride_h_ = SettingAsInt(pool_param.stride_h(), "pooling_param.stride_h");
    stride_w_ = SettingAsInt(pool_param.stride_w(), "pooling_param.stride_w");
  } else {
    stride_h_ = stride_w_ =
        SettingAsInt(pool_param.stride(), "pooling_param.stride");
  }
  // The output size divides by the stride, and so do the GPU passes.
  CHECK_GT(stride_h_, 0) << "Stride dimensions cannot be zero.";
  CHECK_GT(stride_w_, 0) << "Stride dimensions cannot be zero.";
  if (global_pooling_) {
    CHECK(pad_h_ == 0 && pad_w_ == 0 && stride_h_ == 1 && stride_w_ == 1)
        << "With Global_pooling: true; only pad = 0 and stride = 1";
  }
  if (pad_h_ != 0 || pad_w_ != 0) {
    CHECK(this->layer_param_.pooling_param().pool() ==
              PoolingParameter_PoolMethod_AVE ||
          this->layer_param_.pooling_param().pool() ==
              PoolingParameter_PoolMethod_MAX)
        << "Padding implemented only for average and max pooling.";
    CHECK_LT(pad_h_, kernel_h_);
    CHECK_LT(pad_w_, kernel_w_);
  }
}

template <typename Dtype>
void PoolingLayer<Dtype>::Reshape(const vector<Blob<Dtype>*>& bottom,
                                  const vector<Blob<Dtype>*>& top) {
  CHECK_EQ(4, bottom[0]->num_axes()) << "Input must have 4 axes, "
      << "corresponding to (num, channels, height, width)";
  channels_ = bottom[0]->channels();
  height_ = bottom[0]->height();
  width_ = bottom[0]->width();
  if (global_pooling_) {
    kernel_h_ = bottom[0]->height();
    kernel_w_ = bottom[0]->width();
  }
  pooled_height_ = PooledSize(height_, kernel_h_, stride_h_, pad_h_, "height");
  pooled_width_ = PooledSize(width_, kernel_w_, stride_w_, pad_w_, "width");
  const bool padded = pad_h_ || pad_w_;
  if (padded) {
    // The last window must start inside the input or the leading padding,
    // never in the trailing padding. The padded extents fit an int, so
    // height_ + pad_h_ does.
    if (int64_t{pooled_height_ - 1} * stride_h_ >= height_ + pad_h_) {
      --pooled_height_;
    }
    if (int64_t{pooled_width_ - 1} * stride_w_ >= width_ + pad_w_) {
      --pooled_width_;
    }
  }
  if (pooled_height_ > 0 && pooled_width_ > 0) {
    // Every window coordinate the passes form, up to the last window's far
    // end, and an average window's cell count are ints there.
    SizeAsInt(int64_t{pooled_height_ - 1} * stride_h_ + kernel_h_,
              "the pooling windows' span in height");
    SizeAsInt(int64_t{pooled_width_ - 1} * stride_w_ + kernel_w_,
              "the pooling windows' span in width");
    if (this->layer_param_.pooling_param().pool() ==
        PoolingParameter_PoolMethod_AVE) {
      SizeAsInt(std::min<int64_t>(kernel_h_, height_ + 2 * int64_t{pad_h_}) *
                    std::min<int64_t>(kernel_w_, width_ + 2 * int64_t{pad_w_}),
                "the pooling window's cell count");
    }
  }
  if (padded) {
    CHECK_LT((pooled_height_ - 1) * stride_h_, height_ + pad_h_);
    CHECK_LT((pooled_width_ - 1) * stride_w_, width_ + pad_w_);
  }
  top[0]->Reshape(bottom[0]->num(), channels_, pooled_height_, pooled_width_);
  if (top.size() > 1) top[1]->ReshapeLike(*top[0]);
  const PoolingParameter_PoolMethod pool =
      this->layer_param_.pooling_param().pool();
  if (pool == PoolingParameter_PoolMethod_MAX && top.size() == 1) {
    argmax_mask_.Reshape(bottom[0]->num(), channels_, pooled_height_,
                         pooled_width_);
  }
  if (pool == PoolingParameter_PoolMethod_STOCHASTIC) {
    sampled_index_.Reshape(bottom[0]->num(), channels_, pooled_height_,
                           pooled_width_);
  }
}

namespace {

// Every x86-64 has SSE2, which the default build targets; a processor with
// AVX2 gets the loops below compiled for twice the lanes, chosen once when
// the module loads. Both clones compare, select and add the same values in
// the same order, so their results are equal. Clang does not clone
// templates, and builds the default loops only.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__CUDACC__)
#define KESSRA_POOL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESSRA_POOL_CLONES
#endif
#if defined(__GNUC__)
#define KESSRA_POOL_INLINE inline __attribute__((always_inline))
#define KESSRA_POOL_RESTRICT __restrict__
#else
#define KESSRA_POOL_INLINE inline
#define KESSRA_POOL_RESTRICT
#endif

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
      : height(h), width(w), pooled_height(ph), pooled_width(pw),
        kernel_h(kh), kernel_w(kw), stride_h(sh), stride_w(sw), pad_h(padh),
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
                                         const Dtype* in, int hstart,
                                         int hend, Dtype* out_row,
                                         Mask* mask_row) {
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

// MAX over planes [first, last); KH > 0 names the window the caller has
// matched, whose full-height rows take the fixed loop.
template <int KH, int KW, int SW, typename Dtype, typename Mask>
KESSRA_POOL_CLONES void MaxPoolPlanes(const PlaneGeometry& g,
                                      const Dtype* bottom, Dtype* top,
                                      Mask* mask, int first, int last) {
  for (int p = first; p < last; ++p) {
    const Dtype* in = bottom + p * g.plane();
    Dtype* out = top + p * g.pooled_plane();
    Mask* plane_mask = mask + p * g.pooled_plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend =
          std::min(ph * g.stride_h - g.pad_h + g.kernel_h, g.height);
      Dtype* out_row = out + ph * g.pooled_width;
      Mask* mask_row = plane_mask + ph * g.pooled_width;
      MaxBorderColumns(g, in, hstart, hend, out_row, mask_row);
      if (KH > 0 && hend - hstart == KH) {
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

// ---- MAX 2 x 2 at column stride 2 with AVX2 (float) -------------------------
//
// The compiler's vectorization of the fixed 2 x 2 loop leaves a row of a
// dozen outputs mostly to its scalar epilogue. These loops take 8 outputs per
// step, then 4, then the scalar loop above for the rest, and compare, select
// and store the same values in the same order as the scalar loop: the first
// strictly greater value (an ordered comparison, so a NaN never wins) from
// -FLT_MAX with position -1. They are chosen once per process, when the
// processor has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define KESSRA_POOL_AVX2 1
#define KESSRA_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))

bool CpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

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

// MaxPoolPlanes<2, 2, 2> with the interior of full-height rows through the
// kernels above.
template <typename Mask>
__attribute__((target("avx2"))) void MaxPoolPlanesTwoByTwoAvx2(
    const PlaneGeometry& g, const float* bottom, float* top, Mask* mask,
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
#endif  // x86-64 under a GNU compiler

// The passes that have a kernel of their own for the processor; false when
// the caller's loops are to run.
template <typename Dtype, typename Mask>
bool MaxPoolByIsa(const PlaneGeometry&, const Dtype*, Dtype*, Mask*, int,
                  int) {
  return false;
}

#if defined(KESSRA_POOL_AVX2)
template <typename Mask>
bool MaxPoolByIsa(const PlaneGeometry& g, const float* bottom, float* top,
                  Mask* mask, int first, int last) {
  if (!(g.kernel_h == 2 && g.kernel_w == 2 && g.stride_w == 2) ||
      !CpuHasAvx2()) {
    return false;
  }
  MaxPoolPlanesTwoByTwoAvx2(g, bottom, top, mask, first, last);
  return true;
}
#endif

template <typename Dtype, typename Mask>
void MaxPool(const PlaneGeometry& g, const Dtype* bottom, Dtype* top,
             Mask* mask, int first, int last) {
  if (MaxPoolByIsa(g, bottom, top, mask, first, last)) return;
  if (g.kernel_h == 2 && g.kernel_w == 2 && g.stride_w == 2) {
    MaxPoolPlanes<2, 2, 2>(g, bottom, top, mask, first, last);
  } else if (g.kernel_h == 3 && g.kernel_w == 3 && g.stride_w == 2) {
    MaxPoolPlanes<3, 3, 2>(g, bottom, top, mask, first, last);
  } else {
    MaxPoolPlanes<0, 0, 0>(g, bottom, top, mask, first, last);
  }
}

// Adds each output's gradient to the element its mask entry names; an entry
// of -1, or any entry outside the plane, routes nothing.
template <typename Dtype>
void MaxUnpoolPlane(int plane, int pooled_plane, const Dtype* top_diff,
                    const int* mask, Dtype* bottom_diff) {
  for (int i = 0; i < pooled_plane; ++i) {
    const int index = mask[i];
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
    if (entry >= 0 && entry < plane) {
      bottom_diff[static_cast<int>(entry)] += top_diff[i];
    }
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

template <typename Dtype>
KESSRA_POOL_CLONES void MaxGatherPlanes(const PlaneGeometry& g,
                                        const Dtype* top_diff,
                                        const int* mask, Dtype* bottom_diff,
                                        int first, int last) {
  for (int p = first; p < last; ++p) {
    const Dtype* diff = top_diff + p * g.pooled_plane();
    const int* plane_mask = mask + p * g.pooled_plane();
    Dtype* out = bottom_diff + p * g.plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend =
          std::min(ph * g.stride_h - g.pad_h + g.kernel_h, g.height);
      MaxGatherWindows(g, diff + ph * g.pooled_width,
                       plane_mask + ph * g.pooled_width, hstart, hend, 0,
                       g.pooled_width, out);
    }
  }
}

#if defined(KESSRA_POOL_AVX2)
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

__attribute__((target("avx2"))) void MaxGatherPlanesTwoByTwoAvx2(
    const PlaneGeometry& g, const float* top_diff, const int* mask,
    float* bottom_diff, int first, int last) {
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
                              plane_mask + ph * g.pooled_width, g.width,
                              2 * ph, 0, g.pooled_width, out);
      }
      continue;
    }
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
      const int hend = std::min(ph * g.stride_h - g.pad_h + 2, g.height);
      const float* diff_row = diff + ph * g.pooled_width;
      const int* mask_row = plane_mask + ph * g.pooled_width;
      if (hend - hstart != 2) {
        MaxGatherWindows(g, diff_row, mask_row, hstart, hend, 0,
                         g.pooled_width, out);
        continue;
      }
      MaxGatherWindows(g, diff_row, mask_row, hstart, hend, 0, g.inner_begin,
                       out);
      MaxGatherTwoByTwoAvx2(diff_row + g.inner_begin,
                            mask_row + g.inner_begin, g.width, hstart,
                            g.inner_begin * 2 - g.pad_w,
                            g.inner_end - g.inner_begin, out);
      MaxGatherWindows(g, diff_row, mask_row, hstart, hend, g.inner_end,
                       g.pooled_width, out);
    }
  }
}
#endif

template <typename Dtype>
void MaxGather(const PlaneGeometry& g, const Dtype* top_diff, const int* mask,
               Dtype* bottom_diff, int first, int last) {
  MaxGatherPlanes(g, top_diff, mask, bottom_diff, first, last);
}

#if defined(KESSRA_POOL_AVX2)
void MaxGather(const PlaneGeometry& g, const float* top_diff, const int* mask,
               float* bottom_diff, int first, int last) {
  if (g.kernel_h == 2 && g.kernel_w == 2 && CpuHasAvx2()) {
    MaxGatherPlanesTwoByTwoAvx2(g, top_diff, mask, bottom_diff, first, last);
  } else {
    MaxGatherPlanes(g, top_diff, mask, bottom_diff, first, last);
  }
}
#endif

// ---- AVE -------------------------------------------------------------------

// The rows [hstart, hend) of output row ph clipped to the input, and the
// height of its window cut one pad width past the input's far edge, which
// counts padded rows into the average.
struct AveRows {
  int hstart, hend, size;
};

inline AveRows AveWindowRows(const PlaneGeometry& g, int ph) {
  const int hstart = ph * g.stride_h - g.pad_h;
  const int hend = std::min(hstart + g.kernel_h, g.height + g.pad_h);
  return AveRows{std::max(hstart, 0), std::min(hend, g.height), hend - hstart};
}

// The same along a row, for a border column pw.
inline AveRows AveWindowColumns(const PlaneGeometry& g, int pw) {
  const int wstart = pw * g.stride_w - g.pad_w;
  const int wend = std::min(wstart + g.kernel_w, g.width + g.pad_w);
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
    if (pw == g.inner_begin) pw = g.inner_end;
    if (pw >= g.pooled_width) break;
    const AveRows cols = AveWindowColumns(g, pw);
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

template <typename Dtype>
KESSRA_POOL_INLINE void AveInteriorColumns(const PlaneGeometry& g,
                                           const Dtype* in,
                                           const AveRows& rows,
                                           Dtype* out_row) {
  const int W = g.width;
  for (int pw = g.inner_begin; pw < g.inner_end; ++pw) out_row[pw] = Dtype(0);
  for (int h = rows.hstart; h < rows.hend; ++h) {
    for (int j = 0; j < g.kernel_w; ++j) {
      const Dtype* src = in + h * W + j - g.pad_w;
      ForStride(g.stride_w, g.inner_begin, g.inner_end,
                [&](int pw, int x) { out_row[pw] += src[x]; });
    }
  }
  const Dtype inner_size = static_cast<Dtype>(rows.size * g.kernel_w);
  for (int pw = g.inner_begin; pw < g.inner_end; ++pw) {
    out_row[pw] /= inner_size;
  }
}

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
KESSRA_POOL_CLONES void AvePoolPlanes(const PlaneGeometry& g,
                                      const Dtype* bottom, Dtype* top,
                                      int first, int last) {
  for (int p = first; p < last; ++p) {
    const Dtype* in = bottom + p * g.plane();
    Dtype* out = top + p * g.pooled_plane();
    for (int ph = 0; ph < g.pooled_height; ++ph) {
      const AveRows rows = AveWindowRows(g, ph);
      Dtype* out_row = out + ph * g.pooled_width;
      if (rows.hstart >= rows.hend) {
        for (int pw = 0; pw < g.pooled_width; ++pw) out_row[pw] = Dtype(0);
        continue;
      }
      AveBorderColumns(g, in, rows, out_row);
      if (KH > 0 && rows.hend - rows.hstart == KH) {
        AveFixedColumns<KH, KW, SW>(
            in, g.width, rows.hstart, g.inner_begin * SW - g.pad_w,
            g.inner_end - g.inner_begin,
            static_cast<Dtype>(rows.size * KW), out_row + g.inner_begin);
      } else {
        AveInteriorColumns(g, in, rows, out_row);
      }
    }
  }
}

template <typename Dtype>
void AvePool(const PlaneGeometry& g, const Dtype* bottom, Dtype* top,
             int first, int last) {
  if (g.kernel_h == 2 && g.kernel_w == 2 && g.stride_w == 2) {
    AvePoolPlanes<2, 2, 2>(g, bottom, top, first, last);
  } else if (g.kernel_h == 3 && g.kernel_w == 3 && g.stride_w == 2) {
    AvePoolPlanes<3, 3, 2>(g, bottom, top, first, last);
  } else {
    AvePoolPlanes<0, 0, 0>(g, bottom, top, first, last);
  }
}

// The interior of one bottom row under 3-wide windows at column stride 2,
// whose neighbours overlap in one column; dst[2 * q + j] is element j of
// window q. Each element takes its shares in the order of the general loop
// below, one pass per window column: window q's (j = 0) before window
// q - 1's (j = 2). Written per element, the loop vectorizes.
template <typename Dtype>
KESSRA_POOL_INLINE void AveSpreadThreeByTwo(
    const Dtype* KESSRA_POOL_RESTRICT diff_row, int begin, int end,
    Dtype size, Dtype* KESSRA_POOL_RESTRICT dst) {
  const Dtype first = diff_row[begin] / size;
  dst[2 * begin] += first;
  dst[2 * begin + 1] += first;
  for (int q = begin + 1; q < end; ++q) {
    const Dtype here = diff_row[q] / size;
    const Dtype left = diff_row[q - 1] / size;
    dst[2 * q] = (dst[2 * q] + here) + left;
    dst[2 * q + 1] += here;
  }
  dst[2 * end] += diff_row[end - 1] / size;
}

// Spreads each output's gradient evenly over its window, in the share the
// forward pass gave each element, adding into a cleared plane. Windows that
// overlap add in the order the forward pass reads: output row by row, and
// along a row one pass per window column.
template <typename Dtype>
KESSRA_POOL_INLINE void AveUnpoolPlane(const PlaneGeometry& g, const Dtype* top_diff,
                    Dtype* bottom_diff) {
  const int W = g.width;
  for (int ph = 0; ph < g.pooled_height; ++ph) {
    const AveRows rows = AveWindowRows(g, ph);
    if (rows.hstart >= rows.hend) continue;
    const Dtype* diff_row = top_diff + ph * g.pooled_width;
    for (int pw = 0; pw < g.pooled_width; ++pw) {
      if (pw == g.inner_begin) pw = g.inner_end;
      if (pw >= g.pooled_width) break;
      const AveRows cols = AveWindowColumns(g, pw);
      if (cols.hstart >= cols.hend) continue;
      const Dtype share =
          diff_row[pw] / static_cast<Dtype>(rows.size * cols.size);
      for (int h = rows.hstart; h < rows.hend; ++h) {
        for (int w = cols.hstart; w < cols.hend; ++w) {
          bottom_diff[h * W + w] += share;
        }
      }
    }
    const Dtype inner_size = static_cast<Dtype>(rows.size * g.kernel_w);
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
        ForStride(g.stride_w, g.inner_begin, g.inner_end, [&](int pw, int x) {
          dst[x] += diff_row[pw] / inner_size;
        });
      }
    }
  }
}

template <typename Dtype>
KESSRA_POOL_CLONES void AveUnpoolPlanes(const PlaneGeometry& g,
                                        const Dtype* top_diff,
                                        Dtype* bottom_diff, int first,
                                        int last) {
  for (int p = first; p < last; ++p) {
    Dtype* plane_diff = bottom_diff + p * g.plane();
    std::fill(plane_diff, plane_diff + g.plane(), Dtype(0));
    AveUnpoolPlane(g, top_diff + p * g.pooled_plane(), plane_diff);
  }
}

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

template <int K, typename Dtype>
KESSRA_POOL_INLINE void AveGatherFixed(const Dtype* KESSRA_POOL_RESTRICT diff,
                                       int W, int h0, int x0, int count,
                                       Dtype size,
                                       Dtype* KESSRA_POOL_RESTRICT out) {
  for (int k = 0; k < count; ++k) {
    const Dtype value = Dtype(0) + diff[k] / size;
    const int x = x0 + k * K;
#pragma GCC unroll 4
    for (int i = 0; i < K; ++i) {
#pragma GCC unroll 4
      for (int j = 0; j < K; ++j) out[(h0 + i) * W + x + j] = value;
    }
  }
}

template <int K, typename Dtype>
KESSRA_POOL_CLONES void AveGatherPlanes(const PlaneGeometry& g,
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
      const bool fixed_row = K > 0 && rows.hend - rows.hstart == K;
      for (int pw = 0; pw < g.pooled_width; ++pw) {
        if (fixed_row && pw == g.inner_begin) pw = g.inner_end;
        if (pw >= g.pooled_width) break;
        const AveRows cols = AveWindowColumns(g, pw);
        const Dtype value =
            Dtype(0) +
            diff_row[pw] / static_cast<Dtype>(rows.size * cols.size);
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

// ---- Planes across workers -------------------------------------------------

// Runs pass(first, last) over the planes of a batch, split across the
// project's workers when the batch is big enough to pay for waking them.
// Each plane's result depends on that plane alone, so any split gives the
// same results.
template <typename Pass>
void ForPlanes(int planes, size_t elements_per_plane, Pass pass) {
  // Each worker gets at least this many elements read or written, several
  // microseconds on one core: handing out a pass to workers that are
  // already awake costs a few, and a batch just written by the workers of
  // the pass before lies in their caches, not the caller's.
  const double kMinElementsPerWorker = 1 << 15;
  const double by_work =
      static_cast<double>(planes) * elements_per_plane / kMinElementsPerWorker;
  int num_workers = std::min(CpuWorkerCount(), planes);
  if (by_work < num_workers) {
    num_workers = std::max(1, static_cast<int>(by_work));
  }
  if (num_workers <= 1) {
    pass(0, planes);
    return;
  }
  RunOnCpuWorkers(num_workers, [&](int w) {
    pass(WorkerFirstItem(w, planes, num_workers),
         WorkerFirstItem(w + 1, planes, num_workers));
  });
}

}  // namespace

template <typename Dtype>
void PoolingLayer<Dtype>::Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                                      const vector<Blob<Dtype>*>& top) {
  const PoolingParameter_PoolMethod pool =
      this->layer_param_.pooling_param().pool();
  if (pool == PoolingParameter_PoolMethod_STOCHASTIC) NOT_IMPLEMENTED;
  if (pool != PoolingParameter_PoolMethod_MAX &&
      pool != PoolingParameter_PoolMethod_AVE) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  // An empty top has nothing to write, nor any memory to write it to.
  if (top[0]->count() == 0) return;
  const PlaneGeometry g(height_, width_, pooled_height_, pooled_width_,
                        kernel_h_, kernel_w_, stride_h_, stride_w_, pad_h_,
                        pad_w_);
  // Every buffer is fetched here, on the calling thread: the workers touch
  // no blob accessor. An empty plane still has windows over its padding,
  // which read nothing.
  const Dtype* bottom_data =
      bottom[0]->count() > 0 ? bottom[0]->cpu_data() : nullptr;
  Dtype* top_data = top[0]->mutable_cpu_data();
  const int planes = bottom[0]->num() * channels_;
  const size_t work = g.plane() + 2 * g.pooled_plane();
  if (pool == PoolingParameter_PoolMethod_MAX) {
    if (top.size() > 1) {
      Dtype* mask = top[1]->mutable_cpu_data();
      ForPlanes(planes, work, [&](int first, int last) {
        MaxPool(g, bottom_data, top_data, mask, first, last);
      });
    } else {
      int* mask = argmax_mask_.mutable_cpu_data();
      ForPlanes(planes, work, [&](int first, int last) {
        MaxPool(g, bottom_data, top_data, mask, first, last);
      });
    }
  } else {
    ForPlanes(planes, work, [&](int first, int last) {
      AvePool(g, bottom_data, top_data, first, last);
    });
  }
}

template <typename Dtype>
void PoolingLayer<Dtype>::Backward_cpu(const vector<Blob<Dtype>*>& top,
                                       const vector<bool>& propagate_down,
                                       const vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  const PoolingParameter_PoolMethod pool =
      this->layer_param_.pooling_param().pool();
  if (pool == PoolingParameter_PoolMethod_STOCHASTIC) NOT_IMPLEMENTED;
  if (pool != PoolingParameter_PoolMethod_MAX &&
      pool != PoolingParameter_PoolMethod_AVE) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  if (bottom[0]->count() == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  // An empty top (a window larger than the padded input) sends no gradient,
  // but the bottom's is still overwritten.
  if (top[0]->count() == 0) {
    kessra_set(bottom[0]->count(), Dtype(0), bottom_diff);
    return;
  }
  const PlaneGeometry g(height_, width_, pooled_height_, pooled_width_,
                        kernel_h_, kernel_w_, stride_h_, stride_w_, pad_h_,
                        pad_w_);
  const Dtype* top_diff = top[0]->cpu_diff();
  const int planes = bottom[0]->num() * channels_;
  const size_t work = g.plane() + 2 * g.pooled_plane();
  const bool max = pool == PoolingParameter_PoolMethod_MAX;
  const Dtype* top_mask = max && top.size() > 1 ? top[1]->cpu_data() : nullptr;
  const int* mask = max && top.size() == 1 ? argmax_mask_.cpu_data() : nullptr;
  // Over 2 x 2 windows that tile the plane AVE writes each element once;
  // for other windows that loop pays no better than clearing and adding.
  if (!max && WindowsTile(g) && g.kernel_h == 2 && g.kernel_w == 2) {
    ForPlanes(planes, work, [&](int first, int last) {
      AveGatherPlanes<2>(g, top_diff, bottom_diff, first, last);
    });
    return;
  }
  if (!max) {
    ForPlanes(planes, work, [&](int first, int last) {
      AveUnpoolPlanes(g, top_diff, bottom_diff, first, last);
    });
    return;
  }
  // The layer's own mask names an element of each output's window, so over
  // windows that tile the plane every element is written once. Not so a
  // mask top, which routes whatever values it holds by then.
  if (std::is_same<Dtype, float>::value && mask != nullptr && WindowsTile(g)) {
    ForPlanes(planes, work, [&](int first, int last) {
      MaxGather(g, top_diff, mask, bottom_diff, first, last);
    });
    return;
  }
  // Each output's gradient goes where its mask entry says. Plane by plane,
  // so that each plane's cleared gradient is still in the cache when the
  // top's gradient lands in it.
  const int plane = height_ * width_;
  const int pooled_plane = pooled_height_ * pooled_width_;
  ForPlanes(planes, work, [&](int first, int last) {
    for (int p = first; p < last; ++p) {
      Dtype* plane_diff = bottom_diff + static_cast<size_t>(p) * plane;
      const Dtype* plane_top_diff =
          top_diff + static_cast<size_t>(p) * pooled_plane;
      std::fill(plane_diff, plane_diff + plane, Dtype(0));
      if (top_mask != nullptr) {
        MaxUnpoolPlane(plane, pooled_plane, plane_top_diff,
                       top_mask + static_cast<size_t>(p) * pooled_plane,
                       plane_diff);
      } else {
        MaxUnpoolPlane(plane, pooled_plane, plane_top_diff,
                       mask + static_cast<size_t>(p) * pooled_plane,
                       plane_diff);
      }
    }
  });
}

INSTANTIATE_CLASS(PoolingLayer);

}  // namespace kessra
