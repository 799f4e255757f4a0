#ifndef KESSRA_LAYERS_IMAGE_GT3_DATA_LAYER_HPP_
#define KESSRA_LAYERS_IMAGE_GT3_DATA_LAYER_HPP_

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

// The image-with-ground-truth data layer for images of mixed orientation.
// With short_size and long_size every image is scaled so that its shorter
// side is short_size, and each batch takes a short_size x long_size template
// turned the way its first item is, so the data and label-map tops change
// shape from batch to batch. With aspect_shuffle the images are used as two
// shuffled runs, landscape and portrait, so that nearly every batch holds one
// orientation. Cells whose field reaches well beyond the copied image are
// left out of the label maps.
//
// The window file's image indices must run 0, 1, 2, ... in file order: they
// name the images' positions.
//
// Tops: the data, one label map per downsample_rate in their order, then the
// box list when output_gt_boxes is set.
template <typename Dtype>
class ImageGt3DataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  explicit ImageGt3DataLayer(const LayerParameter& param)
      : BasePrefetchingDataLayer<Dtype>(param) {}
  ~ImageGt3DataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ImageGt3Data"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return -1; }
  int MinTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;
  // Both work on gt_'s generator, as ImageGtDataLayer's do.
  virtual unsigned int PrefetchRand();
  virtual void ShuffleList();
  // Rebuilds image_list_ as the shuffled portrait and landscape runs, in a
  // drawn order.
  virtual void ShuffleAspectGroupList();

  // The settings, the image database and the sampling state of the family;
  // the loader sets the resize of each item in its sampling_ before planning
  // it.
  ImageGtState<Dtype> gt_;
  std::vector<int> longer_height_list_;  // portrait and square images
  std::vector<int> longer_width_list_;   // landscape images
  bool short_long_ = false;              // short_size and long_size both given
  int short_size_ = 0;
  int long_size_ = 0;
  bool resize_ = false;  // resize_width and resize_height both given
  int resize_width_ = 0;
  int resize_height_ = 0;
  bool aspect_shuffle_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_GT3_DATA_LAYER_HPP_
