#include "kessra/util/im2col.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kessra/util/cpu_features.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

// The 2-D unfold and fold are compiled for the default target and for
// AVX2's 32-byte moves, and RunCpuLoop picks one copy per call. Both copies
// copy and add the same values in the same order.
#define KESSRA_IM2COL_INLINE inline KESSRA_CPU_INLINE

// The output columns x of one column-buffer row whose source column
// x * stride - pad + offset lies inside [0, width): [*begin, *end), clamped to
// [0, output_w). Every other column of the row reads padding. This splits
// each row into two padding runs around one dense run, so the inner loops
// carry no bounds test.
KESSRA_IM2COL_INLINE void inside_range(const int width, const int pad,
                                       const int stride, const int offset,
                                       const int output_w, int* begin,
                                       int* end) {
  // In 64 bits: a stride near INT_MAX would wrap the rounding up.
  const int64_t first = int64_t{pad} - offset;         // x * stride >= first
  const int64_t past = int64_t{width} + pad - offset;  // x * stride < past
  int64_t b = first <= 0 ? 0 : first;
  int64_t e = past <= 0 ? 0 : past;
  if (stride > 1) {
    b = (b + stride - 1) / stride;
    e = (e + stride - 1) / stride;
  }
  b = std::min<int64_t>(b, output_w);
  e = std::max(b, std::min<int64_t>(e, output_w));
  *begin = static_cast<int>(b);
  *end = static_cast<int>(e);
}

// The dense runs of a small image are a few elements long (8 in a 12 x 12
// image under a 5 x 5 kernel), where a call into the library's memmove costs
// more than the copy. Fixed-size copies compile to plain vector moves: whole
// 32-byte chunks, the last chunk overlapping the one before (the values are
// the same), and runs shorter than a chunk in halving pieces.
template <typename Dtype>
KESSRA_IM2COL_INLINE void copy_run(const Dtype* __restrict source, const int n,
                                   Dtype* __restrict target) {
  constexpr int kChunk = 32 / sizeof(Dtype);
  if (n >= kChunk) {
    int x = 0;
    for (; x + kChunk <= n; x += kChunk) {
      std::memcpy(target + x, source + x, sizeof(Dtype) * kChunk);
    }
    if (x < n) {
      std::memcpy(target + n - kChunk, source + n - kChunk,
                  sizeof(Dtype) * kChunk);
    }
    return;
  }
  int x = 0;
  if (n & 4) {
    std::memcpy(target + x, source + x, sizeof(Dtype) * 4);
    x += 4;
  }
  if (n & 2) {
    std::memcpy(target + x, source + x, sizeof(Dtype) * 2);
    x += 2;
  }
  if (n & 1) target[x] = source[x];
}

// Adds a run of a column-buffer row into an image row at stride 1, in a loop
// the compiler vectorizes: each image element still receives one addition
// per row, in the row order of the walk.
template <typename Dtype>
KESSRA_IM2COL_INLINE void add_run(const Dtype* __restrict source, const int n,
                                  Dtype* __restrict target) {
  for (int x = 0; x < n; ++x) target[x] += source[x];
}

// A block of rows runs of one width: each column-buffer row of a stride-1
// unfold without padding across the row is rows source rows copied whole.
// Runs of one to four chunks take a loop with the chunk count fixed, so each
// row is a few vector moves with nothing to decide between them; the loop
// overhead of a run of 8 elements otherwise costs more than its copy.
template <int kChunks, typename Dtype>
KESSRA_IM2COL_INLINE void copy_rows_fixed(const Dtype* __restrict source,
                                          const std::ptrdiff_t source_stride,
                                          const int n, const int rows,
                                          Dtype* __restrict target,
                                          const std::ptrdiff_t target_stride) {
  constexpr int kChunk = 32 / sizeof(Dtype);
  const int last = n - kChunk;
  for (int r = 0; r < rows; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < kChunks; ++c) {
      const int offset = c + 1 == kChunks ? last : c * kChunk;
      std::memcpy(target + offset, source + offset, sizeof(Dtype) * kChunk);
    }
    source += source_stride;
    target += target_stride;
  }
}

template <typename Dtype>
KESSRA_IM2COL_INLINE void copy_rows(const Dtype* source,
                                    const std::ptrdiff_t source_stride,
                                    const int n, const int rows, Dtype* target,
                                    const std::ptrdiff_t target_stride) {
  constexpr int kChunk = 32 / sizeof(Dtype);
  switch (n < kChunk ? 0 : (n + kChunk - 1) / kChunk) {
    case 1:
      copy_rows_fixed<1>(source, source_stride, n, rows, target, target_stride);
      return;
    case 2:
      copy_rows_fixed<2>(source, source_stride, n, rows, target, target_stride);
      return;
    case 3:
      copy_rows_fixed<3>(source, source_stride, n, rows, target, target_stride);
      return;
    case 4:
      copy_rows_fixed<4>(source, source_stride, n, rows, target, target_stride);
      return;
    default:
      for (int r = 0; r < rows; ++r) {
        copy_run(source + r * source_stride, n, target + r * target_stride);
      }
  }
}

// The fold's counterpart: each row of the block adds into its image row,
// whole chunks with the count fixed and the rest one element at a time.
// Every element still receives one addition per row, in row order.
template <int kChunks, typename Dtype>
KESSRA_IM2COL_INLINE void add_rows_fixed(const Dtype* __restrict source,
                                         const std::ptrdiff_t source_stride,
                                         const int n, const int rows,
                                         Dtype* __restrict target,
                                         const std::ptrdiff_t target_stride) {
  constexpr int kChunk = 32 / sizeof(Dtype);
  for (int r = 0; r < rows; ++r) {
#pragma GCC unroll 32
    for (int x = 0; x < kChunks * kChunk; ++x) target[x] += source[x];
    for (int x = kChunks * kChunk; x < n; ++x) target[x] += source[x];
    source += source_stride;
    target += target_stride;
  }
}

template <typename Dtype>
KESSRA_IM2COL_INLINE void add_rows(const Dtype* source,
                                   const std::ptrdiff_t source_stride,
                                   const int n, const int rows, Dtype* target,
                                   const std::ptrdiff_t target_stride) {
  constexpr int kChunk = 32 / sizeof(Dtype);
  switch (n / kChunk) {
    case 1:
      add_rows_fixed<1>(source, source_stride, n, rows, target, target_stride);
      return;
    case 2:
      add_rows_fixed<2>(source, source_stride, n, rows, target, target_stride);
      return;
    case 3:
      add_rows_fixed<3>(source, source_stride, n, rows, target, target_stride);
      return;
    case 4:
      add_rows_fixed<4>(source, source_stride, n, rows, target, target_stride);
      return;
    default:
      for (int r = 0; r < rows; ++r) {
        add_run(source + r * source_stride, n, target + r * target_stride);
      }
  }
}

}  // namespace

// The rows of the column buffer run channel, kernel row, kernel column, so
// three nested loops walk them without a division; the output rows that
// read the image form one range per kernel row, and the columns one range
// per kernel column, so only the padding around them is tested.
namespace {

template <typename Dtype>
KESSRA_IM2COL_INLINE void Im2col2D(const Dtype* data_im, const int channels,
                                   const int height, const int width,
                                   const int kernel_h, const int kernel_w,
                                   const int pad_h, const int pad_w,
                                   const int stride_h, const int stride_w,
                                   Dtype* data_col) {
  const int output_h = (height + 2 * pad_h - kernel_h) / stride_h + 1;
  const int output_w = (width + 2 * pad_w - kernel_w) / stride_w + 1;
  if (output_h <= 0 || output_w <= 0) return;
  const std::ptrdiff_t row_size = output_w;
  Dtype* col = data_col;
  for (int c = 0; c < channels; ++c) {
    const Dtype* channel =
        data_im + static_cast<std::ptrdiff_t>(c) * height * width;
    for (int i = 0; i < kernel_h; ++i) {
      int y_begin, y_end;
      inside_range(height, pad_h, stride_h, i, output_h, &y_begin, &y_end);
      for (int j = 0; j < kernel_w; ++j) {
        int x_begin, x_end;
        inside_range(width, pad_w, stride_w, j, output_w, &x_begin, &x_end);
        const int run = x_end - x_begin;
        const int shift = j - pad_w;
        std::fill(col, col + y_begin * row_size, Dtype(0));
        col += y_begin * row_size;
        if (stride_w == 1 && x_begin == 0 && x_end == output_w &&
            y_begin < y_end) {
          // No padding across the row: each row is one whole source run.
          copy_rows(
              channel +
                  static_cast<std::ptrdiff_t>(y_begin * stride_h - pad_h + i) *
                      width +
                  shift,
              static_cast<std::ptrdiff_t>(stride_h) * width, run,
              y_end - y_begin, col, row_size);
          col += (y_end - y_begin) * row_size;
        } else {
          for (int y = y_begin; y < y_end; ++y, col += row_size) {
            const Dtype* source =
                channel +
                static_cast<std::ptrdiff_t>(y * stride_h - pad_h + i) * width;
            if (x_begin > 0) std::fill(col, col + x_begin, Dtype(0));
            if (stride_w == 1) {
              copy_run(source + x_begin + shift, run, col + x_begin);
            } else {
              for (int x = x_begin; x < x_end; ++x) {
                col[x] = source[x * stride_w + shift];
              }
            }
            if (x_end < output_w) {
              std::fill(col + x_end, col + output_w, Dtype(0));
            }
          }
        }
        std::fill(col, col + (output_h - y_end) * row_size, Dtype(0));
        col += (output_h - y_end) * row_size;
      }
    }
  }
}

}  // namespace

template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_col) {
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    Im2col2D(data_im, channels, height, width, kernel_h, kernel_w, pad_h, pad_w,
             stride_h, stride_w, data_col);
  });
}

template void im2col_cpu<float>(const float* data_im, const int channels,
                                const int height, const int width,
                                const int kernel_h, const int kernel_w,
                                const int pad_h, const int pad_w,
                                const int stride_h, const int stride_w,
                                float* data_col);
template void im2col_cpu<double>(const double* data_im, const int channels,
                                 const int height, const int width,
                                 const int kernel_h, const int kernel_w,
                                 const int pad_h, const int pad_w,
                                 const int stride_h, const int stride_w,
                                 double* data_col);

// Walks the column buffer in the order of im2col_cpu, so every image element
// receives its sums in that order.
namespace {

template <typename Dtype>
KESSRA_IM2COL_INLINE void Col2im2D(const Dtype* data_col, const int channels,
                                   const int height, const int width,
                                   const int kernel_h, const int kernel_w,
                                   const int pad_h, const int pad_w,
                                   const int stride_h, const int stride_w,
                                   Dtype* data_im) {
  kessra_set(channels * height * width, Dtype(0), data_im);
  const int output_h = (height + 2 * pad_h - kernel_h) / stride_h + 1;
  const int output_w = (width + 2 * pad_w - kernel_w) / stride_w + 1;
  if (output_h <= 0 || output_w <= 0) return;
  const std::ptrdiff_t row_size = output_w;
  const Dtype* col = data_col;
  for (int c = 0; c < channels; ++c) {
    Dtype* channel = data_im + static_cast<std::ptrdiff_t>(c) * height * width;
    for (int i = 0; i < kernel_h; ++i) {
      int y_begin, y_end;
      inside_range(height, pad_h, stride_h, i, output_h, &y_begin, &y_end);
      for (int j = 0; j < kernel_w; ++j, col += output_h * row_size) {
        int x_begin, x_end;
        inside_range(width, pad_w, stride_w, j, output_w, &x_begin, &x_end);
        const int run = x_end - x_begin;
        const int shift = j - pad_w;
        const Dtype* col_row = col + y_begin * row_size;
        if (y_begin >= y_end || run <= 0) continue;
        if (stride_w == 1) {
          add_rows(
              col_row + x_begin, row_size, run, y_end - y_begin,
              channel +
                  static_cast<std::ptrdiff_t>(y_begin * stride_h - pad_h + i) *
                      width +
                  x_begin + shift,
              static_cast<std::ptrdiff_t>(stride_h) * width);
          continue;
        }
        for (int y = y_begin; y < y_end; ++y, col_row += row_size) {
          Dtype* target =
              channel +
              static_cast<std::ptrdiff_t>(y * stride_h - pad_h + i) * width;
          for (int x = x_begin; x < x_end; ++x) {
            target[x * stride_w + shift] += col_row[x];
          }
        }
      }
    }
  }
}

}  // namespace

template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height,
                const int width, const int kernel_h, const int kernel_w,
                const int pad_h, const int pad_w, const int stride_h,
                const int stride_w, Dtype* data_im) {
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    Col2im2D(data_col, channels, height, width, kernel_h, kernel_w, pad_h,
             pad_w, stride_h, stride_w, data_im);
  });
}

template void col2im_cpu<float>(const float* data_col, const int channels,
                                const int height, const int width,
                                const int kernel_h, const int kernel_w,
                                const int pad_h, const int pad_w,
                                const int stride_h, const int stride_w,
                                float* data_im);
template void col2im_cpu<double>(const double* data_col, const int channels,
                                 const int height, const int width,
                                 const int kernel_h, const int kernel_w,
                                 const int pad_h, const int pad_w,
                                 const int stride_h, const int stride_w,
                                 double* data_im);

namespace {

// The walk both N-D forms share: every row of the column buffer, then every
// output position in row-major order. im2col writes each column element from
// the image (0 for padding); col2im adds each non-padding column element to
// its image element. The last axis is split into runs as in the 2-D forms;
// the other axes advance as an odometer.
template <typename Dtype, bool kIm2col>
void im2col_nd_core_cpu(const Dtype* data_input, const int num_spatial_axes,
                        const int* im_shape, const int* col_shape,
                        const int* kernel_shape, const int* pad,
                        const int* stride, Dtype* data_output) {
  if (!kIm2col) {
    int im_size = im_shape[0];
    for (int a = 0; a < num_spatial_axes; ++a) {
      im_size *= im_shape[1 + a];
    }
    kessra_set(im_size, Dtype(0), data_output);
  }
  const int rows = col_shape[0];
  if (num_spatial_axes == 0) {
    // Only channels: each row is one image element.
    for (int r = 0; r < rows; ++r) {
      if (kIm2col) {
        data_output[r] = data_input[r];
      } else {
        data_output[r] += data_input[r];
      }
    }
    return;
  }
  const int last = num_spatial_axes - 1;
  const int width = im_shape[1 + last];
  const int output_w = col_shape[1 + last];
  int kernel_size = 1;
  int outer_positions = 1;
  for (int a = 0; a < num_spatial_axes; ++a) {
    kernel_size *= kernel_shape[a];
    if (a < last) outer_positions *= col_shape[1 + a];
  }
  if (output_w <= 0 || outer_positions <= 0) return;
  std::vector<int> kernel_offset(num_spatial_axes);
  std::vector<int> output_position(last);
  const Dtype* col_in = data_input;
  Dtype* col_out = data_output;
  for (int r = 0; r < rows; ++r) {
    const int c = r / kernel_size;
    int k = r % kernel_size;
    for (int a = last; a >= 0; --a) {
      kernel_offset[a] = k % kernel_shape[a];
      k /= kernel_shape[a];
    }
    int x_begin, x_end;
    inside_range(width, pad[last], stride[last], kernel_offset[last], output_w,
                 &x_begin, &x_end);
    const int shift = kernel_offset[last] - pad[last];
    std::fill(output_position.begin(), output_position.end(), 0);
    for (int p = 0; p < outer_positions; ++p) {
      bool is_padding = false;
      int im_index = c;
      for (int a = 0; a < last; ++a) {
        const int coord =
            output_position[a] * stride[a] - pad[a] + kernel_offset[a];
        if (coord < 0 || coord >= im_shape[1 + a]) {
          is_padding = true;
          break;
        }
        im_index = im_index * im_shape[1 + a] + coord;
      }
      if (kIm2col) {
        if (is_padding) {
          std::fill(col_out, col_out + output_w, Dtype(0));
        } else {
          const Dtype* source =
              data_input + static_cast<std::ptrdiff_t>(im_index) * width;
          std::fill(col_out, col_out + x_begin, Dtype(0));
          if (stride[last] == 1) {
            copy_run(source + x_begin + shift, x_end - x_begin,
                     col_out + x_begin);
          } else {
            for (int x = x_begin; x < x_end; ++x) {
              col_out[x] = source[x * stride[last] + shift];
            }
          }
          std::fill(col_out + x_end, col_out + output_w, Dtype(0));
        }
        col_out += output_w;
      } else {
        if (!is_padding) {
          Dtype* target =
              data_output + static_cast<std::ptrdiff_t>(im_index) * width;
          if (stride[last] == 1) {
            add_run(col_in + x_begin, x_end - x_begin,
                    target + x_begin + shift);
          } else {
            for (int x = x_begin; x < x_end; ++x) {
              target[x * stride[last] + shift] += col_in[x];
            }
          }
        }
        col_in += output_w;
      }
      // Odometer over the output dims before the last, last of them fastest.
      for (int a = last - 1; a >= 0; --a) {
        if (++output_position[a] < col_shape[1 + a]) break;
        output_position[a] = 0;
      }
    }
  }
}

}  // namespace

template <typename Dtype>
void im2col_nd_cpu(const Dtype* data_im, const int num_spatial_axes,
                   const int* im_shape, const int* col_shape,
                   const int* kernel_shape, const int* pad, const int* stride,
                   Dtype* data_col) {
  im2col_nd_core_cpu<Dtype, true>(data_im, num_spatial_axes, im_shape,
                                  col_shape, kernel_shape, pad, stride,
                                  data_col);
}

template void im2col_nd_cpu<float>(const float* data_im,
                                   const int num_spatial_axes,
                                   const int* im_shape, const int* col_shape,
                                   const int* kernel_shape, const int* pad,
                                   const int* stride, float* data_col);
template void im2col_nd_cpu<double>(const double* data_im,
                                    const int num_spatial_axes,
                                    const int* im_shape, const int* col_shape,
                                    const int* kernel_shape, const int* pad,
                                    const int* stride, double* data_col);

template <typename Dtype>
void col2im_nd_cpu(const Dtype* data_col, const int num_spatial_axes,
                   const int* im_shape, const int* col_shape,
                   const int* kernel_shape, const int* pad, const int* stride,
                   Dtype* data_im) {
  im2col_nd_core_cpu<Dtype, false>(data_col, num_spatial_axes, im_shape,
                                   col_shape, kernel_shape, pad, stride,
                                   data_im);
}

template void col2im_nd_cpu<float>(const float* data_col,
                                   const int num_spatial_axes,
                                   const int* im_shape, const int* col_shape,
                                   const int* kernel_shape, const int* pad,
                                   const int* stride, float* data_im);
template void col2im_nd_cpu<double>(const double* data_col,
                                    const int num_spatial_axes,
                                    const int* im_shape, const int* col_shape,
                                    const int* kernel_shape, const int* pad,
                                    const int* stride, double* data_im);

}  // namespace kessra
