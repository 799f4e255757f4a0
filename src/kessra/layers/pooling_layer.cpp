#include "kessra/layers/pooling_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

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
    kernel_h_ = kernel_w_ = static_cast<int>(pool_param.kernel_size());
  } else {
    kernel_h_ = static_cast<int>(pool_param.kernel_h());
    kernel_w_ = static_cast<int>(pool_param.kernel_w());
  }
  CHECK_GT(kernel_h_, 0) << "Filter dimensions cannot be zero.";
  CHECK_GT(kernel_w_, 0) << "Filter dimensions cannot be zero.";
  if (pool_param.has_pad_h()) {
    pad_h_ = static_cast<int>(pool_param.pad_h());
    pad_w_ = static_cast<int>(pool_param.pad_w());
  } else {
    pad_h_ = pad_w_ = static_cast<int>(pool_param.pad());
  }
  if (pool_param.has_stride_h()) {
    stride_h_ = static_cast<int>(pool_param.stride_h());
    stride_w_ = static_cast<int>(pool_param.stride_w());
  } else {
    stride_h_ = stride_w_ = static_cast<int>(pool_param.stride());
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
  // Rounded up, so that a last, partial window still covers the far edge.
  pooled_height_ = static_cast<int>(std::ceil(
                       static_cast<float>(height_ + 2 * pad_h_ - kernel_h_) /
                       static_cast<float>(stride_h_))) +
                   1;
  pooled_width_ = static_cast<int>(std::ceil(
                      static_cast<float>(width_ + 2 * pad_w_ - kernel_w_) /
                      static_cast<float>(stride_w_))) +
                  1;
  if (pad_h_ || pad_w_) {
    // The last window must start inside the input or the leading padding,
    // never in the trailing padding.
    if ((pooled_height_ - 1) * stride_h_ >= height_ + pad_h_) {
      --pooled_height_;
    }
    if ((pooled_width_ - 1) * stride_w_ >= width_ + pad_w_) {
      --pooled_width_;
    }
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
};

// Runs body(pw) over [begin, end) with the stride known to the compiler for
// the usual strides, so that the strided reads become shuffles instead of
// single loads.
template <typename Body>
inline void ForStride(int stride, int begin, int end, Body body) {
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

// One plane of MAX. Each output visits its window row by row and keeps the
// first strictly greater value, so a tie goes to the first maximum in
// row-major order and a NaN never wins; the interior visits the same
// elements in the same order, only interleaved across outputs.
template <typename Dtype, typename Mask>
void MaxPoolPlane(const PlaneGeometry& g, const Dtype* in, Dtype* out,
                  Mask* mask) {
  const int W = g.width;
  for (int ph = 0; ph < g.pooled_height; ++ph) {
    const int hstart = std::max(ph * g.stride_h - g.pad_h, 0);
    const int hend = std::min(ph * g.stride_h - g.pad_h + g.kernel_h,
                              g.height);
    Dtype* out_row = out + ph * g.pooled_width;
    Mask* mask_row = mask + ph * g.pooled_width;
    for (int pw = 0; pw < g.pooled_width; ++pw) {
      out_row[pw] = Dtype(-FLT_MAX);
      mask_row[pw] = Mask(-1);
    }
    for (int pw = 0; pw < g.pooled_width; ++pw) {
      if (pw == g.inner_begin) pw = g.inner_end;
      if (pw >= g.pooled_width) break;
      const int wstart = std::max(pw * g.stride_w - g.pad_w, 0);
      const int wend = std::min(pw * g.stride_w - g.pad_w + g.kernel_w, W);
      for (int h = hstart; h < hend; ++h) {
        for (int w = wstart; w < wend; ++w) {
          if (in[h * W + w] > out_row[pw]) {
            out_row[pw] = in[h * W + w];
            mask_row[pw] = Mask(h * W + w);
          }
        }
      }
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

// One plane of AVE: each output is the sum of its window, added in row-major
// order from 0, divided by the window's size. A window that lies wholly
// outside the input gives 0.
template <typename Dtype>
void AvePoolPlane(const PlaneGeometry& g, const Dtype* in, Dtype* out) {
  const int W = g.width;
  for (int ph = 0; ph < g.pooled_height; ++ph) {
    const AveRows rows = AveWindowRows(g, ph);
    Dtype* out_row = out + ph * g.pooled_width;
    for (int pw = 0; pw < g.pooled_width; ++pw) out_row[pw] = Dtype(0);
    if (rows.hstart >= rows.hend) continue;
    for (int pw = 0; pw < g.pooled_width; ++pw) {
      if (pw == g.inner_begin) pw = g.inner_end;
      if (pw >= g.pooled_width) break;
      const AveRows cols = AveWindowColumns(g, pw);
      if (cols.hstart >= cols.hend) continue;
      Dtype sum = 0;
      for (int h = rows.hstart; h < rows.hend; ++h) {
        for (int w = cols.hstart; w < cols.hend; ++w) sum += in[h * W + w];
      }
      out_row[pw] = sum / static_cast<Dtype>(rows.size * cols.size);
    }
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
}

// Spreads each output's gradient evenly over its window, in the share the
// forward pass gave each element.
template <typename Dtype>
void AveUnpoolPlane(const PlaneGeometry& g, const Dtype* top_diff,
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
  const PlaneGeometry geometry(height_, width_, pooled_height_, pooled_width_,
                               kernel_h_, kernel_w_, stride_h_, stride_w_,
                               pad_h_, pad_w_);
  // An empty plane still has windows over its padding, which read nothing.
  const Dtype* bottom_data =
      bottom[0]->count() > 0 ? bottom[0]->cpu_data() : nullptr;
  Dtype* top_data = top[0]->mutable_cpu_data();
  const int planes = bottom[0]->num() * channels_;
  const int plane = height_ * width_;
  const int pooled_plane = pooled_height_ * pooled_width_;
  if (pool == PoolingParameter_PoolMethod_MAX) {
    if (top.size() > 1) {
      Dtype* mask = top[1]->mutable_cpu_data();
      for (int p = 0; p < planes; ++p) {
        MaxPoolPlane(geometry, bottom_data + p * plane,
                     top_data + p * pooled_plane, mask + p * pooled_plane);
      }
    } else {
      int* mask = argmax_mask_.mutable_cpu_data();
      for (int p = 0; p < planes; ++p) {
        MaxPoolPlane(geometry, bottom_data + p * plane,
                     top_data + p * pooled_plane, mask + p * pooled_plane);
      }
    }
  } else {
    for (int p = 0; p < planes; ++p) {
      AvePoolPlane(geometry, bottom_data + p * plane,
                   top_data + p * pooled_plane);
    }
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
  const int plane = height_ * width_;
  Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
  // An empty top (a window larger than the padded input) sends no gradient,
  // but the bottom's is still overwritten.
  if (top[0]->count() == 0) {
    kessra_set(bottom[0]->count(), Dtype(0), bottom_diff);
    return;
  }
  const PlaneGeometry geometry(height_, width_, pooled_height_, pooled_width_,
                               kernel_h_, kernel_w_, stride_h_, stride_w_,
                               pad_h_, pad_w_);
  const Dtype* top_diff = top[0]->cpu_diff();
  const int planes = bottom[0]->num() * channels_;
  const int pooled_plane = pooled_height_ * pooled_width_;
  const Dtype* top_mask = nullptr;
  const int* mask = nullptr;
  if (pool == PoolingParameter_PoolMethod_MAX) {
    if (top.size() > 1) {
      top_mask = top[1]->cpu_data();
    } else {
      mask = argmax_mask_.cpu_data();
    }
  }
  // Plane by plane, so that each plane's cleared gradient is still in the
  // cache when the top's gradient lands in it.
  for (int p = 0; p < planes; ++p) {
    Dtype* plane_diff = bottom_diff + p * plane;
    const Dtype* plane_top_diff = top_diff + p * pooled_plane;
    kessra_set(plane, Dtype(0), plane_diff);
    if (top_mask != nullptr) {
      MaxUnpoolPlane(plane, pooled_plane, plane_top_diff,
                     top_mask + p * pooled_plane, plane_diff);
    } else if (mask != nullptr) {
      MaxUnpoolPlane(plane, pooled_plane, plane_top_diff,
                     mask + p * pooled_plane, plane_diff);
    } else {
      AveUnpoolPlane(geometry, plane_top_diff, plane_diff);
    }
  }
}

INSTANTIATE_CLASS(PoolingLayer);

}  // namespace kessra
