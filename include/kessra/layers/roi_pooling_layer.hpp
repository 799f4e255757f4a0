// Region-of-interest pooling: a fixed grid of max-pooled bins over each
// region of a feature map, the regions given in image pixels with the index
// of their image in the batch.
#ifndef KESSRA_LAYERS_ROI_POOLING_LAYER_HPP_
#define KESSRA_LAYERS_ROI_POOLING_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the map (N, C, H, W) and the regions (R, 5: b, x1, y1, x2, y2,
// inclusive corners). Top: (R, C, pooled_h, pooled_w). A bin that covers no
// map position gives 0. The scale must be positive and finite; infinite or
// huge corners are held at +-2^52, far beyond any map. The backward pass exists
// on the GPU only: it routes each pooled gradient to the position its maximum
// came from.
template <typename Dtype>
class ROIPoolingLayer : public Layer<Dtype> {
 public:
  explicit ROIPoolingLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ROIPooling"; }
  int MinBottomBlobs() const override { return 2; }
  int MaxBottomBlobs() const override { return 2; }
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 1; }
  // The regions are boxes and batch indices: they take no gradient, so a
  // forced backward pass asks for none.
  bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index != 1;
  }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  // Stops unless every region names an image of the batch, has corners that
  // are numbers and, for the kernels, which step through the regions by 5,
  // has rows of exactly 5.
  void CheckRegions(const std::vector<Blob<Dtype>*>& bottom,
                    bool exact_rows) const;

  int channels_ = 0;
  int height_ = 0;
  int width_ = 0;
  int pooled_height_ = 0;
  int pooled_width_ = 0;
  Dtype spatial_scale_ = 1;
  Dtype pad_ratio_ = 0;
  // The map position (h * W + w) each pooled element took, -1 for none.
  Blob<int> max_idx_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_ROI_POOLING_LAYER_HPP_
