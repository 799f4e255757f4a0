#include <cfloat>
#include <vector>

#include "kessra/layers/roi_pooling_geometry.hpp"
#include "kessra/layers/roi_pooling_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

using roi_pooling::BinSpan;
using roi_pooling::Geometry;
using roi_pooling::RegionGeometry;

template <typename Dtype>
__global__ void ROIPoolForward(const int count, const Dtype* map,
                               const Dtype spatial_scale, const int channels,
                               const int height, const int width,
                               const int pooled_height, const int pooled_width,
                               const Dtype pad_ratio, const Dtype* rois,
                               Dtype* top, int* argmax) {
  CUDA_KERNEL_LOOP(index, count) {
    const int pw = index % pooled_width;
    const int ph = (index / pooled_width) % pooled_height;
    const int c = (index / pooled_width / pooled_height) % channels;
    const int n = index / pooled_width / pooled_height / channels;
    const Dtype* roi = rois + n * 5;
    const int b = static_cast<int>(roi[0]);
    const RegionGeometry<Dtype> g =
        Geometry(roi, spatial_scale, pad_ratio, height, width, pooled_height,
                 pooled_width);
    int hstart, hend, wstart, wend;
    BinSpan(ph, g.bin_h, g.start_h, height, &hstart, &hend);
    BinSpan(pw, g.bin_w, g.start_w, width, &wstart, &wend);
    if (hend <= hstart || wend <= wstart) {
      top[index] = 0;
      argmax[index] = -1;
      continue;
    }
    Dtype best = -FLT_MAX;
    int best_index = -1;
    const Dtype* channel_map = map + (b * channels + c) * height * width;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        const int map_index = h * width + w;
        if (channel_map[map_index] > best) {
          best = channel_map[map_index];
          best_index = map_index;
        }
      }
    }
    top[index] = best;
    argmax[index] = best_index;
  }
}

// Gathers per map element over the regions of its image, so that no two work
// items write the same location.
template <typename Dtype>
__global__ void ROIPoolBackward(const int count, const Dtype* top_diff,
                                const int* argmax, const int num_rois,
                                const Dtype spatial_scale, const int channels,
                                const int height, const int width,
                                const int pooled_height, const int pooled_width,
                                const Dtype pad_ratio, Dtype* map_diff,
                                const Dtype* rois) {
  CUDA_KERNEL_LOOP(index, count) {
    const int w = index % width;
    const int h = (index / width) % height;
    const int c = (index / width / height) % channels;
    const int n = index / width / height / channels;
    Dtype gradient = 0;
    for (int k = 0; k < num_rois; ++k) {
      const Dtype* roi = rois + k * 5;
      if (static_cast<int>(roi[0]) != n) continue;
      const RegionGeometry<Dtype> g =
          Geometry(roi, spatial_scale, pad_ratio, height, width, pooled_height,
                   pooled_width);
      if (w < g.start_w || w > g.end_w || h < g.start_h || h > g.end_h) {
        continue;
      }
      // Inside the box, so every bin index below lies within about twice
      // the pooled size.
      int phstart = static_cast<int>(floor((h - g.start_h) / g.bin_h));
      int phend = static_cast<int>(ceil((h - g.start_h + 1) / g.bin_h));
      int pwstart = static_cast<int>(floor((w - g.start_w) / g.bin_w));
      int pwend = static_cast<int>(ceil((w - g.start_w + 1) / g.bin_w));
      phstart = min(max(phstart, 0), pooled_height);
      phend = min(max(phend, 0), pooled_height);
      pwstart = min(max(pwstart, 0), pooled_width);
      pwend = min(max(pwend, 0), pooled_width);
      const int offset = (k * channels + c) * pooled_height * pooled_width;
      for (int ph = phstart; ph < phend; ++ph) {
        for (int pw = pwstart; pw < pwend; ++pw) {
          const int pooled = offset + ph * pooled_width + pw;
          if (argmax[pooled] == h * width + w) gradient += top_diff[pooled];
        }
      }
    }
    map_diff[index] = gradient;
  }
}

template <typename Dtype>
void ROIPoolingLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  if (count == 0) return;
  // The kernel reads the map of each region's image unchecked.
  CheckRegions(bottom, true);
  KESSRA_LAUNCH(ROIPoolForward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, bottom[0]->gpu_data(), spatial_scale_,
                channels_, height_, width_, pooled_height_, pooled_width_,
                pad_ratio_, bottom[1]->gpu_data(), top[0]->mutable_gpu_data(),
                max_idx_.mutable_gpu_data());
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
void ROIPoolingLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  const int count = bottom[0]->count();
  if (count == 0) return;
  Dtype* map_diff = bottom[0]->mutable_gpu_diff();
  kessra_gpu_set(count, Dtype(0), map_diff);
  if (top[0]->count() == 0) return;  // no region: every position gets 0
  CheckRegions(bottom, true);
  KESSRA_LAUNCH(ROIPoolBackward<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, top[0]->gpu_diff(), max_idx_.gpu_data(),
                top[0]->num(), spatial_scale_, channels_, height_, width_,
                pooled_height_, pooled_width_, pad_ratio_, map_diff,
                bottom[1]->gpu_data());
  CUDA_POST_KERNEL_CHECK;
}

INSTANTIATE_LAYER_GPU_FUNCS(ROIPoolingLayer);

}  // namespace kessra
