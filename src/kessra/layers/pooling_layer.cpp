#include "kessra/layers/pooling_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/pooling_kernels.hpp"
#include "kessra/util/conv_settings.hpp"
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
void PoolingLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& /*top*/) {
  const PoolingWindow window =
      ReadPoolingWindow(this->layer_param_.pooling_param(), *bottom[0]);
  global_pooling_ = window.global;
  kernel_h_ = window.kernel_h;
  kernel_w_ = window.kernel_w;
  stride_h_ = window.stride_h;
  stride_w_ = window.stride_w;
  pad_h_ = window.pad_h;
  pad_w_ = window.pad_w;
  // Which methods take a padded window is the layer's rule, not the
  // window's.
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
void PoolingLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  CHECK_EQ(4, bottom[0]->num_axes())
      << "Input must have 4 axes, "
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

// ---- Planes across workers -------------------------------------------------

// Runs pass(first, last) over the planes of a batch, split across the
// project's workers when the batch is big enough to pay for waking them.
// Each plane's result depends on that plane alone, so any split gives the
// same results.
template <typename Pass>
void ForPlanes(int planes, size_t elements_per_plane, const Pass& pass) {
  // Each worker gets at least this many elements read or written, several
  // microseconds on one core: handing out a pass to workers that are
  // already awake costs a few, and a batch just written by the workers of
  // the pass before lies in their caches, not the caller's.
  const double kMinElementsPerWorker = 1 << 15;
  SplitAcrossWorkers(
      WorkersByWork(static_cast<double>(planes) * elements_per_plane,
                    kMinElementsPerWorker, planes),
      planes, pass);
}

}  // namespace

template <typename Dtype>
void PoolingLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  const PoolingParameter_PoolMethod pool =
      this->layer_param_.pooling_param().pool();
  if (pool == PoolingParameter_PoolMethod_STOCHASTIC) NOT_IMPLEMENTED;
  if (pool != PoolingParameter_PoolMethod_MAX &&
      pool != PoolingParameter_PoolMethod_AVE) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  // An empty top has nothing to write, nor any memory to write it to.
  if (top[0]->count() == 0) return;
  const pooling::PlaneGeometry g(height_, width_, pooled_height_, pooled_width_,
                                 kernel_h_, kernel_w_, stride_h_, stride_w_,
                                 pad_h_, pad_w_);
  Dtype* top_data = top[0]->mutable_cpu_data();
  // An empty plane still has windows, over its padding only: they read
  // nothing, so MAX finds no value and AVE sums none.
  if (bottom[0]->count() == 0) {
    if (pool == PoolingParameter_PoolMethod_AVE) {
      kessra_set(top[0]->count(), Dtype(0), top_data);
      return;
    }
    kessra_set(top[0]->count(), Dtype(-FLT_MAX), top_data);
    if (top.size() > 1) {
      kessra_set(top[1]->count(), Dtype(-1), top[1]->mutable_cpu_data());
    } else {
      kessra_set(argmax_mask_.count(), -1, argmax_mask_.mutable_cpu_data());
    }
    return;
  }
  // Every buffer is fetched here, on the calling thread: the workers touch
  // no blob accessor.
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const int planes = bottom[0]->num() * channels_;
  const size_t work = g.plane() + 2 * g.pooled_plane();
  if (pool == PoolingParameter_PoolMethod_MAX) {
    if (top.size() > 1) {
      Dtype* mask = top[1]->mutable_cpu_data();
      ForPlanes(planes, work, [&](int first, int last) {
        pooling::MaxPool(g, bottom_data, top_data, mask, first, last);
      });
    } else {
      int* mask = argmax_mask_.mutable_cpu_data();
      ForPlanes(planes, work, [&](int first, int last) {
        pooling::MaxPool(g, bottom_data, top_data, mask, first, last);
      });
    }
  } else {
    ForPlanes(planes, work, [&](int first, int last) {
      pooling::AvePool(g, bottom_data, top_data, first, last);
    });
  }
}

template <typename Dtype>
void PoolingLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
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
  const pooling::PlaneGeometry g(height_, width_, pooled_height_, pooled_width_,
                                 kernel_h_, kernel_w_, stride_h_, stride_w_,
                                 pad_h_, pad_w_);
  const Dtype* top_diff = top[0]->cpu_diff();
  const int planes = bottom[0]->num() * channels_;
  const size_t work = g.plane() + 2 * g.pooled_plane();
  const bool max = pool == PoolingParameter_PoolMethod_MAX;
  const Dtype* top_mask = max && top.size() > 1 ? top[1]->cpu_data() : nullptr;
  const int* mask = max && top.size() == 1 ? argmax_mask_.cpu_data() : nullptr;
  // Over 2 x 2 windows that tile the plane AVE writes each element once;
  // for other windows that loop pays no better than clearing and adding.
  if (!max && pooling::WindowsTile(g) && g.kernel_h == 2 && g.kernel_w == 2) {
    ForPlanes(planes, work, [&](int first, int last) {
      pooling::AveGatherTwoByTwo(g, top_diff, bottom_diff, first, last);
    });
    return;
  }
  if (!max) {
    ForPlanes(planes, work, [&](int first, int last) {
      pooling::AveUnpool(g, top_diff, bottom_diff, first, last);
    });
    return;
  }
  // The layer's own mask names an element of each output's window, so over
  // windows that tile the plane every element is written once. Not so a
  // mask top, which routes whatever values it holds by then.
  if (std::is_same<Dtype, float>::value && mask != nullptr &&
      pooling::WindowsTile(g)) {
    ForPlanes(planes, work, [&](int first, int last) {
      pooling::MaxGather(g, top_diff, mask, bottom_diff, first, last);
    });
    return;
  }
  // Each output's gradient goes where its mask entry says.
  ForPlanes(planes, work, [&](int first, int last) {
    if (top_mask != nullptr) {
      pooling::MaxUnpool(g, top_diff, top_mask, bottom_diff, first, last);
    } else {
      pooling::MaxUnpool(g, top_diff, mask, bottom_diff, first, last);
    }
  });
}

INSTANTIATE_CLASS(PoolingLayer);

}  // namespace kessra
