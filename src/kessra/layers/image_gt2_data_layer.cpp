/*
 * Forwards setup, random draws, shuffles and batch loading to the shared state in gt_, adding the
 * layer's own settings message and its box-list switch. The callbacks handed to gt_ lead back
 * through PrefetchRand and ShuffleList, so draws and restarts pass through this class.
 */
#include "kessra/layers/image_gt2_data_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/image_gt_data_family.hpp"

namespace kessra {

// The thread is stopped in the destructor's body because gt_ is destroyed right after it.
template <typename Dtype>
ImageGt2DataLayer<Dtype>::~ImageGt2DataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageGt2DataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const ImageGt2DataParameter& param =
      this->layer_param_.image_gt2_data_param();
  gt_.SetUpFixedTemplate(
      param, type(), "image_gt2_data_param", true, param.output_gt_boxes(),
      this->transform_param_, [this]() { ShuffleList(); }, top, this->batches_);
}

template <typename Dtype>
unsigned int ImageGt2DataLayer<Dtype>::PrefetchRand() {
  return gt_.PrefetchRand();
}

template <typename Dtype>
void ImageGt2DataLayer<Dtype>::ShuffleList() {
  gt_.ShuffleList();
}

template <typename Dtype>
void ImageGt2DataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  gt_.LoadFixedTemplateBatch(
      batch, [this]() { return PrefetchRand(); }, [this]() { ShuffleList(); });
}

INSTANTIATE_CLASS(ImageGt2DataLayer);
REGISTER_LAYER_CLASS(ImageGt2Data);

}  // namespace kessra
