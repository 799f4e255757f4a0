#include "kessra/layers/image_gt2_data_layer.hpp"

#include <opencv2/core/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

template <typename Dtype>
ImageGt2DataLayer<Dtype>::~ImageGt2DataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageGt2DataLayer<Dtype>::DataLayerSetUp(
    const vector<Blob<Dtype>*>& /*bottom*/, const vector<Blob<Dtype>*>& top) {
  const ImageGt2DataParameter& param =
      this->layer_param_.image_gt2_data_param();
  DetectionWindowSettings window_settings;
  window_settings.source = param.source();
  window_settings.root_folder = param.root_folder();
  window_settings.cache_images = param.cache_images();
  window_settings.fg_img_multiple = param.fg_img_multiple();
  window_settings.batch_size = param.batch_size();
  cache_images_ = param.cache_images();

  const unsigned int prefetch_rng_seed = kessra_rng_rand();
  prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));

  DetectionImageDatabase db = ReadDetectionWindowFile(window_settings);
  image_database_ = std::move(db.image_database);
  windows_ = std::move(db.windows);
  roni_windows_ = std::move(db.roni_windows);
  image_list_ = std::move(db.image_list);
  image_cache_ = std::move(db.image_cache);

  shuffle_ = param.shuffle();
  if (shuffle_) {
    LOG(INFO) << "Shuffling data";
    ShuffleList();
  }
  list_id_ = 0;

  const int data_channels = db.channels;
  // The pixels come from colour images, three bytes a pixel.
  CHECK_EQ(data_channels, 3) << "ImageGt2Data reads colour images: the "
                                "window file's last record must give 3 "
                                "channels";
  int template_width = db.width;
  int template_height = db.height;
  if (param.has_resize_width() && param.has_resize_height()) {
    template_width =
        SettingAsInt(param.resize_width(), "image_gt2_data_param.resize_width");
    template_height = SettingAsInt(param.resize_height(),
                                   "image_gt2_data_param.resize_height");
  }
  if (param.has_crop_width() && param.has_crop_height()) {
    const int crop_width =
        SettingAsInt(param.crop_width(), "image_gt2_data_param.crop_width");
    const int crop_height =
        SettingAsInt(param.crop_height(), "image_gt2_data_param.crop_height");
    if (crop_width > 0) {
      CHECK_LE(crop_width, template_width);
      template_width = crop_width;
    }
    if (crop_height > 0) {
      CHECK_LE(crop_height, template_height);
      template_height = crop_height;
    }
  }

  const int batch_size =
      SettingAsInt(param.batch_size(), "image_gt2_data_param.batch_size");
  top[0]->Reshape(batch_size, data_channels, template_height,
                  template_width);
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].data_.Reshape(batch_size, data_channels,
                                    template_height, template_width);
  }
  LOG(INFO) << "output data size: " << top[0]->num() << ","
            << top[0]->channels() << "," << top[0]->height() << ","
            << top[0]->width();

  label_channel_ =
      SizeAsInt(int64_t{SettingAsInt(param.coord_num(),
                                     "image_gt2_data_param.coord_num")} +
                    2,
                "the label map channels, coord_num + 2");
  label_blob_num_ = param.downsample_rate_size();
  CHECK(label_blob_num_ >= 1);
  CHECK(label_blob_num_ ==
        this->layer_param_.image_gt2_data_param().field_h_size());
  CHECK(label_blob_num_ ==
        this->layer_param_.image_gt2_data_param().field_w_size());
  output_gt_boxes_ = param.output_gt_boxes();
  // Tops beyond those filled would stay unshaped; missing ones would be
  // written past the list's end.
  const int num_tops = label_blob_num_ + (output_gt_boxes_ ? 2 : 1);
  CHECK_EQ(static_cast<int>(top.size()), num_tops)
      << "ImageGt2Data produces the data, one label map per downsample_rate"
      << (output_gt_boxes_ ? " and the box list" : "") << ": " << num_tops
      << " tops";
  sampling_ = ReadImageGtSampling(param, this->transform_param_);

  downsample_rates_.clear();
  field_widths_.clear();
  field_heights_.clear();
  for (int i = 0; i < label_blob_num_; ++i) {
    downsample_rates_.push_back(SettingAsInt(
        param.downsample_rate(i), "image_gt2_data_param.downsample_rate"));
    field_widths_.push_back(
        SettingAsInt(param.field_w(i), "image_gt2_data_param.field_w"));
    field_heights_.push_back(
        SettingAsInt(param.field_h(i), "image_gt2_data_param.field_h"));
    const int label_height =
        LabelMapSide(template_height, downsample_rates_[i]);
    const int label_width = LabelMapSide(template_width, downsample_rates_[i]);
    top[i + 1]->Reshape(batch_size, label_channel_, label_height, label_width);
    for (int j = 0; j < this->PREFETCH_COUNT; ++j) {
      this->batches_[j].labels_.emplace_back(new Blob<Dtype>(
          batch_size, label_channel_, label_height, label_width));
    }
    LOG(INFO) << "output label size " << i << " : " << top[i + 1]->num()
              << "," << top[i + 1]->channels() << "," << top[i + 1]->height()
              << "," << top[i + 1]->width();
  }

  if (output_gt_boxes_) {
    Blob<Dtype>* boxes = top[label_blob_num_ + 1];
    boxes->Reshape(1, 7, 1, 1);
    for (int j = 0; j < this->PREFETCH_COUNT; ++j) {
      this->batches_[j].labels_.emplace_back(new Blob<Dtype>(1, 7, 1, 1));
    }
    LOG(INFO) << "output gt boxes size: " << boxes->num() << ","
              << boxes->channels() << "," << boxes->height() << ","
              << boxes->width();
  }

  mean_values_ =
      ReadImageGtMeanValues<Dtype>(this->transform_param_, data_channels);
}

template <typename Dtype>
unsigned int ImageGt2DataLayer<Dtype>::PrefetchRand() {
  CHECK(prefetch_rng_);
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  return static_cast<unsigned int>((*prefetch_rng)());
}

template <typename Dtype>
void ImageGt2DataLayer<Dtype>::ShuffleList() {
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  shuffle(image_list_.begin(), image_list_.end(), prefetch_rng);
}

template <typename Dtype>
void ImageGt2DataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  Blob<Dtype>& data = batch->data_;
  const int template_width = data.width();
  const int template_height = data.height();
  kessra_set(data.count(), Dtype(0), data.mutable_cpu_data());
  LabelMaps<Dtype> maps;
  maps.label_channel = label_channel_;
  for (int j = 0; j < label_blob_num_; ++j) {
    Blob<Dtype>& label = *batch->labels_[j];
    maps.spatial_dims.push_back(label.height() * label.width());
    kessra_set(label.count(), Dtype(0), label.mutable_cpu_data());
    maps.data.push_back(label.mutable_cpu_data());
  }
  const int image_database_size = static_cast<int>(image_database_.size());
  CHECK_EQ(image_database_size, windows_.size());
  CHECK_EQ(image_database_size, roni_windows_.size());

  rows_.clear();
  std::vector<GtBoxRow>* const rows = output_gt_boxes_ ? &rows_ : nullptr;
  const DrawSource draw = [this]() { return PrefetchRand(); };
  Dtype* const data_start = data.mutable_cpu_data();
  for (int item = 0; item < sampling_.batch_size; ++item) {
    CHECK_GT(image_database_size, list_id_);
    const int e = image_list_[list_id_];
    BoxList boxes = windows_[e];
    BoxList regions = roni_windows_[e];
    const bool mirror = DrawMirror(sampling_, draw);

    const std::string& path = image_database_[e].first;
    const cv::Mat image = cache_images_
                              ? DecodeDatumToCVMat(image_cache_[e].second, true)
                              : ReadImageToCVMat(path, true);
    // An item without its image would hand over zeros, and a box list of
    // another batch, as if they were this one.
    if (!image.data) LOG(FATAL) << "Could not open or find file " << path;

    const ItemGeometry geometry = PlanItemGeometry(
        sampling_, template_width, template_height, image.cols, image.rows,
        mirror, &boxes, &regions, draw);
    const cv::Mat scaled = ApplyItemGeometry(image, geometry);
    WriteItemPixels(scaled, geometry, template_width, template_height,
                    mean_values_, sampling_.scale,
                    data_start + data.offset(item));
    BuildItemLabelMaps(sampling_, geometry, template_width, template_height,
                       item, &boxes, regions, maps, rows);

    ++list_id_;
    if (list_id_ >= image_database_size) {
      LOG(INFO) << "Restarting data prefetching from start.";
      list_id_ = 0;
      if (shuffle_) {
        LOG(INFO) << "Restarting shuffling data.";
        ShuffleList();
      }
    }
  }
  if (output_gt_boxes_) {
    WriteGtBoxList(rows_, batch->labels_[label_blob_num_].get());
  }
}

INSTANTIATE_CLASS(ImageGt2DataLayer);
REGISTER_LAYER_CLASS(ImageGt2Data);

}  // namespace kessra
