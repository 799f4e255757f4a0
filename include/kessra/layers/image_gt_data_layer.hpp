#ifndef KESSRA_LAYERS_IMAGE_GT_DATA_LAYER_HPP_
#define KESSRA_LAYERS_IMAGE_GT_DATA_LAYER_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/base_data_layer.hpp"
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
  void DataLayerSetUp(const vector<Blob<Dtype>*>& bottom,
                      const vector<Blob<Dtype>*>& top) override;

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

  shared_ptr<Kessra::RNG> prefetch_rng_;
  vector<std::pair<std::string, vector<int> > > image_database_;
  vector<BoxList> windows_;
  vector<BoxList> roni_windows_;
  vector<Dtype> mean_values_;
  bool cache_images_ = false;
  vector<std::pair<std::string, Datum> > image_cache_;
  vector<int> downsample_rates_;
  vector<int> field_widths_;
  vector<int> field_heights_;
  int label_channel_ = 0;
  int label_blob_num_ = 0;
  vector<int> image_list_;
  int list_id_ = 0;
  ImageGtSampling sampling_;
  bool shuffle_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_GT_DATA_LAYER_HPP_
