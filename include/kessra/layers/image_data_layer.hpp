#ifndef KESSRA_LAYERS_IMAGE_DATA_LAYER_HPP_
#define KESSRA_LAYERS_IMAGE_DATA_LAYER_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Feeds a net from the images named in a list file, each with an integer
// label. The file is a sequence of white-space separated tokens, each image
// path followed by its decimal label; lines carry no meaning. Images are read
// and decoded anew for every item, resized when new_height and new_width are
// set, and transformed straight into their slot of the batch.
template <typename Dtype>
class ImageDataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  explicit ImageDataLayer(const LayerParameter& param)
      : BasePrefetchingDataLayer<Dtype>(param), lines_id_(0) {}
  ~ImageDataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ImageData"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;
  // Reorders the list in place with the layer's own generator.
  virtual void ShuffleImages();

  // Set only with shuffle; after set-up only the loader draws from it.
  shared_ptr<Kessra::RNG> prefetch_rng_;
  std::vector<std::pair<std::string, int> > lines_;
  int lines_id_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_DATA_LAYER_HPP_
