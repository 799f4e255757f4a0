#include "kessra/layers/image_gt_data_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/image_gt_data_family.hpp"
#include "kessra/util/check.hpp"

namespace kessra {

template <typename Dtype>
ImageGtDataLayer<Dtype>::~ImageGtDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageGtDataLayer<Dtype>::DataLayerSetUp(
    const vector<Blob<Dtype>*>& /*bottom*/, const vector<Blob<Dtype>*>& top) {
  const ImageGtDataParameter& param = this->layer_param_.image_gt_data_param();
  DetectionImageDatabase db;
  gt_.ReadDatabase(
      param, param.fg_img_multiple(), [this]() { ShuffleList(); }, &db);
  CheckImageGtChannels(type(), db);
  int template_width = 0;
  int template_height = 0;
  ReadImageGtTemplate(param, "image_gt_data_param", db, &template_width,
                      &template_height);
  const auto check_rate_lists = [this](int label_blob_num_) {
    CHECK(label_blob_num_ ==
          this->layer_param_.image_gt_data_param().field_h_size());
    CHECK(label_blob_num_ ==
          this->layer_param_.image_gt_data_param().field_w_size());
  };
  gt_.SetUpTops(param, type(), "image_gt_data_param", db.channels,
                template_height, template_width, false, false,
                this->transform_param_, check_rate_lists, top, this->batches_);
}

template <typename Dtype>
unsigned int ImageGtDataLayer<Dtype>::PrefetchRand() {
  return gt_.PrefetchRand();
}

template <typename Dtype>
void ImageGtDataLayer<Dtype>::ShuffleList() {
  gt_.ShuffleList();
}

template <typename Dtype>
void ImageGtDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  gt_.LoadFixedTemplateBatch(
      batch, [this]() { return PrefetchRand(); }, [this]() { ShuffleList(); });
}

INSTANTIATE_CLASS(ImageGtDataLayer);
REGISTER_LAYER_CLASS(ImageGtData);

}  // namespace kessra
