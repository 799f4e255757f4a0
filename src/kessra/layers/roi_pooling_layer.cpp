#include "kessra/layers/roi_pooling_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// Region corners and rounded map positions are held within +-2^52: far
// beyond any map, whose sides are ints, and exact in both element types, so
// that every sum of the geometry is a 64-bit integer. An infinite or huge
// corner reads as the limit; NaN corners are refused before.
constexpr double kPositionLimit = 4503599627370496.0;  // 2^52

template <typename Dtype>
Dtype ClampedCorner(const Dtype v) {
  return std::min(std::max(v, Dtype(-kPositionLimit)), Dtype(kPositionLimit));
}

// round(v) as a 64-bit position within the limit (a NaN as the lower one).
template <typename Dtype>
int64_t RoundedPosition(const Dtype v) {
  const Dtype rounded = std::round(v);
  if (!(rounded > Dtype(-kPositionLimit))) return -(int64_t{1} << 52);
  if (!(rounded < Dtype(kPositionLimit))) return int64_t{1} << 52;
  return static_cast<int64_t>(rounded);
}

// floor(v) or ceil(v) of a bin edge, within a box of at most 2^52 + 1.
template <typename Dtype>
int64_t BinEdge(const Dtype v) {
  return static_cast<int64_t>(v);
}

int ClampedTo(const int64_t v, const int high) {
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, 0), high));
}

}  // namespace

template <typename Dtype>
void ROIPoolingLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  const ROIPoolingParameter& roi_pool_param =
      this->layer_param_.roi_pooling_param();
  CHECK_GT(roi_pool_param.pooled_h(), 0u) << "pooled_h must be > 0";
  CHECK_GT(roi_pool_param.pooled_w(), 0u) << "pooled_w must be > 0";
  pooled_height_ =
      SettingAsInt(roi_pool_param.pooled_h(), "roi_pooling_param.pooled_h");
  pooled_width_ =
      SettingAsInt(roi_pool_param.pooled_w(), "roi_pooling_param.pooled_w");
  // The scale divides the map's size and multiplies every corner: 0, a
  // negative or a non-finite scale gives no map position.
  const float scale = roi_pool_param.spatial_scale();
  CHECK(std::isfinite(scale) && scale > 0)
      << "roi_pooling_param.spatial_scale must be positive and finite, not "
      << scale;
  const float ratio = roi_pool_param.pad_ratio();
  CHECK(std::isfinite(ratio))
      << "roi_pooling_param.pad_ratio must be finite, not " << ratio;
  spatial_scale_ = scale;
  pad_ratio_ = ratio;
  LOG(INFO) << "Spatial scale: " << spatial_scale_;
}

template <typename Dtype>
void ROIPoolingLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  channels_ = bottom[0]->channels();
  height_ = bottom[0]->height();
  width_ = bottom[0]->width();
  top[0]->Reshape(bottom[1]->num(), channels_, pooled_height_, pooled_width_);
  max_idx_.Reshape(bottom[1]->num(), channels_, pooled_height_,
                   pooled_width_);
}

template <typename Dtype>
void ROIPoolingLayer<Dtype>::CheckRegions(
    const std::vector<Blob<Dtype>*>& bottom, bool exact_rows) const {
  const int num_rois = bottom[1]->num();
  if (num_rois == 0) return;
  const int row_size = bottom[1]->count() / num_rois;
  if (exact_rows) {
    CHECK_EQ(row_size, 5) << "ROIPooling regions must have rows of 5 values: "
                             "batch index, x1, y1, x2, y2.";
  } else {
    CHECK_GE(row_size, 5) << "ROIPooling regions must have rows of 5 values: "
                             "batch index, x1, y1, x2, y2.";
  }
  const int batch_size = bottom[0]->num();
  const Dtype* rois = bottom[1]->cpu_data();
  for (int n = 0; n < num_rois; ++n) {
    const Dtype* roi = rois + n * row_size;
    const int roi_batch_ind = TruncatedInt(roi[0]);
    CHECK_GE(roi_batch_ind, 0);
    CHECK_LT(roi_batch_ind, batch_size);
    for (int k = 1; k < 5; ++k) {
      CHECK(!std::isnan(roi[k]))
          << "ROIPooling region " << n << " has a corner that is not a number.";
    }
  }
}

template <typename Dtype>
void ROIPoolingLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  if (count == 0) return;
  CheckRegions(bottom, false);
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const Dtype* rois = bottom[1]->cpu_data();
  const int num_rois = bottom[1]->num();
  const int row_size = bottom[1]->count() / num_rois;
  Dtype* top_data = top[0]->mutable_cpu_data();
  int* argmax = max_idx_.mutable_cpu_data();
  kessra_set(count, Dtype(-FLT_MAX), top_data);
  std::fill(argmax, argmax + count, -1);
  const Dtype s = spatial_scale_, r = pad_ratio_;
  const int64_t end_w_bound = RoundedPosition(width_ / s) - 1;
  const int64_t end_h_bound = RoundedPosition(height_ / s) - 1;
  for (int n = 0; n < num_rois; ++n) {
    const Dtype* roi = rois + n * row_size;
    const int b = TruncatedInt(roi[0]);
    const Dtype x1 = ClampedCorner(roi[1]), y1 = ClampedCorner(roi[2]);
    const Dtype x2 = ClampedCorner(roi[3]), y2 = ClampedCorner(roi[4]);
    const Dtype pad_w = (x2 - x1 + 1) * r;
    const Dtype pad_h = (y2 - y1 + 1) * r;
    int64_t start_w = RoundedPosition((x1 - pad_w) * s);
    int64_t start_h = RoundedPosition((y1 - pad_h) * s);
    int64_t end_w = RoundedPosition((x2 + pad_w) * s);
    int64_t end_h = RoundedPosition((y2 + pad_h) * s);
    start_w = std::max<int64_t>(start_w, 0);
    start_h = std::max<int64_t>(start_h, 0);
    end_w = std::min(end_w, end_w_bound);
    end_h = std::min(end_h, end_h_bound);
    const int64_t box_w = std::max<int64_t>(end_w - start_w + 1, 1);
    const int64_t box_h = std::max<int64_t>(end_h - start_h + 1, 1);
    const Dtype bin_w = static_cast<Dtype>(box_w) / pooled_width_;
    const Dtype bin_h = static_cast<Dtype>(box_h) / pooled_height_;
    for (int c = 0; c < channels_; ++c) {
      const Dtype* map =
          bottom_data + (b * channels_ + c) * height_ * width_;
      for (int ph = 0; ph < pooled_height_; ++ph) {
        const int hstart =
            ClampedTo(BinEdge(std::floor(ph * bin_h)) + start_h, height_);
        const int hend =
            ClampedTo(BinEdge(std::ceil((ph + 1) * bin_h)) + start_h, height_);
        for (int pw = 0; pw < pooled_width_; ++pw) {
          const int wstart =
              ClampedTo(BinEdge(std::floor(pw * bin_w)) + start_w, width_);
          const int wend =
              ClampedTo(BinEdge(std::ceil((pw + 1) * bin_w)) + start_w, width_);
          const int index =
              ((n * channels_ + c) * pooled_height_ + ph) * pooled_width_ + pw;
          if (hend <= hstart || wend <= wstart) {
            top_data[index] = 0;
            argmax[index] = -1;
            continue;
          }
          for (int h = hstart; h < hend; ++h) {
            for (int w = wstart; w < wend; ++w) {
              const int map_index = h * width_ + w;
              if (map[map_index] > top_data[index]) {
                top_data[index] = map[map_index];
                argmax[index] = map_index;
              }
            }
          }
        }
      }
    }
  }
}

template <typename Dtype>
void ROIPoolingLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  NOT_IMPLEMENTED;
}

INSTANTIATE_CLASS(ROIPoolingLayer);
REGISTER_LAYER_CLASS(ROIPooling);

}  // namespace kessra
