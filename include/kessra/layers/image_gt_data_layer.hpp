#ifndef KESSRA_LAYERS_IMAGE_GT_DATA_LAYER_HPP_
#define KESSRA_LAYERS_IMAGE_GT_DATA_LAYER_HPP_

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

// Feeds dense detection training from a detection window file: each item is
// an image scaled so that one of its boxes takes one of a set of target
// sizes, jittered, maybe mirrored, and placed in a fixed template; each
// downsampling rate adds a label map whose cells hold the class, box and
// overlap of the ground-truth box their field matches best.
//
// Tops: the data, then one label map per downsample_rate in their order.
template <typename Dtype>
class ImageGtDataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  explicit ImageGtDataLayer(const LayerParameter& param)
      : BasePrefetchingDataLayer<Dtype>(param) {}
  ~ImageGtDataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ImageGtData"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return -1; }
  int MinTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;
  // The next draw of the layer's own generator; only the loader draws after
  // set-up, so a seed fixes the sequence of batches.
  virtual unsigned int PrefetchRand();
  virtual void ShuffleList();

  // The settings, the image database and the sampling state of the family.
  ImageGtState<Dtype> gt_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_GT_DATA_LAYER_HPP_
