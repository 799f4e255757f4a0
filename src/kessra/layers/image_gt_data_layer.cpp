/*
 * Connects a data layer to the shared fixed-template loading in gt_: setup passes on the layer's
 * settings, and each batch is filled by gt_ with draws and reshuffles called back through this
 * class.
 */
#include "kessra/layers/image_gt_data_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/image_gt_data_family.hpp"

namespace kessra {

// Stops the thread while gt_ still exists, as members are destroyed only after this body.
template <typename Dtype>
ImageGtDataLayer<Dtype>::~ImageGtDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageGtDataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  // Without a box-list setting the layer gives the data and the label maps.
  gt_.SetUpFixedTemplate(
      this->layer_param_.image_gt_data_param(), type(), "image_gt_data_param",
      false, false, this->transform_param_, [this]() { ShuffleList(); }, top,
      this->batches_);
}

template <typename Dtype>
unsigned int ImageGtDataLayer<Dtype>::PrefetchRand() {
  return gt_.PrefetchRand();
}

template <typename Dtype>
void ImageGtDataLayer<Dtype>::ShuffleList() {
  gt_.ShuffleList();
}

// The list position and the generator live in gt_, so successive batches continue where the last
// one ended.
template <typename Dtype>
void ImageGtDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  gt_.LoadFixedTemplateBatch(
      batch, [this]() { return PrefetchRand(); }, [this]() { ShuffleList(); });
}

INSTANTIATE_CLASS(ImageGtDataLayer);
REGISTER_LAYER_CLASS(ImageGtData);

}  // namespace kessra
