/*
 * Max-pools a rectangular region of a feature map into a grid of fixed size, one output item per
 * region row in the second bottom. Setup validates the grid size, scale and padding ratio, and
 * Reshape sizes the output and a matching blob of winning positions. The forward pass checks the
 * region rows before using them as indices, then turns each into bins through the shared geometry
 * helpers and scans every bin in every channel. A row starts with the index of its batch item,
 * followed by two corners.
 */
#include "kessra/layers/roi_pooling_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/roi_pooling_geometry.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void ROIPoolingLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  const ROIPoolingParameter& roi_pool_param =
      this->layer_param_.roi_pooling_param();
  // Zero is refused before the conversion to int, so the pooled sizes used for the bins are at
  // least 1.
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
  // Only finiteness is required here: zero and negative ratios pass.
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
  // Same shape as the top, so one flat index addresses both a pooled value and the position it
  // came from.
  max_idx_.Reshape(bottom[1]->num(), channels_, pooled_height_, pooled_width_);
}

// Reads the regions on the host and stops at the first bad row. With exact_rows a row must hold
// exactly 5 values; otherwise longer rows are accepted and the extra values are not examined.
// Infinite corners pass, as only NaN is refused.
template <typename Dtype>
void ROIPoolingLayer<Dtype>::CheckRegions(
    const std::vector<Blob<Dtype>*>& bottom, bool exact_rows) const {
  const int num_rois = bottom[1]->num();
  // Returning here also keeps the division below from dividing by zero.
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
    // Converted the same way as in the forward pass, so the index checked is the index used. It
    // selects a map in the first bottom and must lie in [0, batch_size).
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
  // The stride comes from the blob, not from the number 5: with rows of 6 values, region 2 starts
  // at offset 12.
  const int row_size = bottom[1]->count() / num_rois;
  Dtype* top_data = top[0]->mutable_cpu_data();
  int* argmax = max_idx_.mutable_cpu_data();
  // The lowest finite float lets ordinary map values win the first comparison of a bin. The
  // positions start at -1, meaning no element chosen.
  kessra_set(count, Dtype(-FLT_MAX), top_data);
  std::fill(argmax, argmax + count, -1);
  for (int n = 0; n < num_rois; ++n) {
    const Dtype* roi = rois + n * row_size;
    const int b = TruncatedInt(roi[0]);
    const roi_pooling::RegionGeometry<Dtype> g =
        roi_pooling::Geometry(roi, spatial_scale_, pad_ratio_, height_, width_,
                              pooled_height_, pooled_width_);
    for (int c = 0; c < channels_; ++c) {
      // Start of channel c of batch item b; positions inside the bins are relative to this
      // pointer.
      const Dtype* map = bottom_data + (b * channels_ + c) * height_ * width_;
      for (int ph = 0; ph < pooled_height_; ++ph) {
        int hstart = 0;
        int hend = 0;
        // The row span depends on ph alone, so it is computed once for the whole row of bins.
        roi_pooling::BinSpan(ph, g.bin_h, g.start_h, height_, &hstart, &hend);
        for (int pw = 0; pw < pooled_width_; ++pw) {
          int wstart = 0;
          int wend = 0;
          roi_pooling::BinSpan(pw, g.bin_w, g.start_w, width_, &wstart, &wend);
          // With 2 channels and a 2x2 grid, region 1, channel 1, ph 0, pw 1 lands at ((1 * 2 + 1)
          // * 2 + 0) * 2 + 1 = 13.
          const int index =
              ((n * channels_ + c) * pooled_height_ + ph) * pooled_width_ + pw;
          // Spans are half-open, so an end at or before its start covers nothing. Such a bin
          // outputs 0 instead of keeping the starting value.
          if (hend <= hstart || wend <= wstart) {
            top_data[index] = 0;
            argmax[index] = -1;
            continue;
          }
          for (int h = hstart; h < hend; ++h) {
            for (int w = wstart; w < wend; ++w) {
              const int map_index = h * width_ + w;
              // The strict comparison keeps the first of equal maxima in row order. The stored
              // position is local to the channel's map: h = 2, w = 3 at width 10 is 23.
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
