#include "kessra/layers/roi_pooling_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ROIPoolingLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  const ROIPoolingParameter& roi_pool_param =
      this->layer_param_.roi_pooling_param();
  CHECK_GT(roi_pool_param.pooled_h(), 0u) << "pooled_h must be > 0";
  CHECK_GT(roi_pool_param.pooled_w(), 0u) << "pooled_w must be > 0";
  pooled_height_ = static_cast<int>(roi_pool_param.pooled_h());
  pooled_width_ = static_cast<int>(roi_pool_param.pooled_w());
  spatial_scale_ = roi_pool_param.spatial_scale();
  pad_ratio_ = roi_pool_param.pad_ratio();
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
    const int roi_batch_ind = static_cast<int>(rois[n * row_size]);
    CHECK_GE(roi_batch_ind, 0);
    CHECK_LT(roi_batch_ind, batch_size);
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
  const int end_w_bound = static_cast<int>(std::round(width_ / s)) - 1;
  const int end_h_bound = static_cast<int>(std::round(height_ / s)) - 1;
  for (int n = 0; n < num_rois; ++n) {
    const Dtype* roi = rois + n * row_size;
    const int b = static_cast<int>(roi[0]);
    const Dtype pad_w = (roi[3] - roi[1] + 1) * r;
    const Dtype pad_h = (roi[4] - roi[2] + 1) * r;
    int start_w = static_cast<int>(std::round((roi[1] - pad_w) * s));
    int start_h = static_cast<int>(std::round((roi[2] - pad_h) * s));
    int end_w = static_cast<int>(std::round((roi[3] + pad_w) * s));
    int end_h = static_cast<int>(std::round((roi[4] + pad_h) * s));
    start_w = std::max(start_w, 0);
    start_h = std::max(start_h, 0);
    end_w = std::min(end_w, end_w_bound);
    end_h = std::min(end_h, end_h_bound);
    const int box_w = std::max(end_w - start_w + 1, 1);
    const int box_h = std::max(end_h - start_h + 1, 1);
    const Dtype bin_w = static_cast<Dtype>(box_w) / pooled_width_;
    const Dtype bin_h = static_cast<Dtype>(box_h) / pooled_height_;
    for (int c = 0; c < channels_; ++c) {
      const Dtype* map =
          bottom_data + (b * channels_ + c) * height_ * width_;
      for (int ph = 0; ph < pooled_height_; ++ph) {
        int hstart = static_cast<int>(std::floor(ph * bin_h)) + start_h;
        int hend = static_cast<int>(std::ceil((ph + 1) * bin_h)) + start_h;
        hstart = std::min(std::max(hstart, 0), height_);
        hend = std::min(std::max(hend, 0), height_);
        for (int pw = 0; pw < pooled_width_; ++pw) {
          int wstart = static_cast<int>(std::floor(pw * bin_w)) + start_w;
          int wend = static_cast<int>(std::ceil((pw + 1) * bin_w)) + start_w;
          wstart = std::min(std::max(wstart, 0), width_);
          wend = std::min(std::max(wend, 0), width_);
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
