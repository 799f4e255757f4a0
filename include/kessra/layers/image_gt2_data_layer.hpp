#ifndef KESSRA_LAYERS_IMAGE_GT2_DATA_LAYER_HPP_
#define KESSRA_LAYERS_IMAGE_GT2_DATA_LAYER_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/layers/image_gt_data_family.hpp"
#include "kessra/layers/image_gt_sampling.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/detection_window_file.hpp"

namespace kessra {

// Samples its batches exactly as "ImageGtData" does (same draws, same data
// and label maps for the same seed) and, with output_gt_boxes, also hands on
// the batch's ground-truth boxes in the data top's pixels, one row of item,
// x1, y1, x2, y2, label, flag per box.
//
// Tops: the data, one label map per downsample_rate in their order, then the
// box list when output_gt_boxes is set.
template <typename Dtype>
class ImageGt2DataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  explicit ImageGt2DataLayer(const LayerParameter& param)
      : BasePrefetchingDataLayer<Dtype>(param) {}
  ~ImageGt2DataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ImageGt2Data"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return -1; }
  int MinTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;
  // Both work on gt_'s generator, as ImageGtDataLayer's do.
  virtual unsigned int PrefetchRand();
  virtual void ShuffleList();

  // The settings, the image database and the sampling state of the family.
  ImageGtState<Dtype> gt_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_GT2_DATA_LAYER_HPP_
