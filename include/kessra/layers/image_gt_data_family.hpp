// What the image-with-ground-truth data layers ("ImageGtData",
// "ImageGt2Data", "ImageGt3Data") share: their state, the steps of their
// set-up and the batch loader of the first two. Each layer holds an
// ImageGtState and keeps in its own source only what makes it differ, with
// the messages that name its own parameter message.
#ifndef KESSRA_LAYERS_IMAGE_GT_DATA_FAMILY_HPP_
#define KESSRA_LAYERS_IMAGE_GT_DATA_FAMILY_HPP_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/layers/image_gt_sampling.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/check.hpp"
#include "kessra/util/detection_window_file.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// The name of a setting of the layer's parameter message, for messages:
// "image_gt2_data_param.batch_size".
inline std::string ImageGtSetting(const char* param_name, const char* field) {
  return std::string(param_name) + "." + field;
}

// The window-file settings of the family's parameter messages.
template <typename Param>
DetectionWindowSettings ImageGtWindowSettings(const Param& param) {
  DetectionWindowSettings settings;
  settings.source = param.source();
  settings.root_folder = param.root_folder();
  settings.cache_images = param.cache_images();
  settings.batch_size = param.batch_size();
  return settings;
}

// The set-up template: the size of the window file's last record, or the
// resize settings when both are given, narrowed by the crop settings when
// both are given (a crop side of 0 keeps that side).
template <typename Param>
void ReadImageGtTemplate(const Param& param, const char* param_name,
                         const DetectionImageDatabase& db, int* width,
                         int* height) {
  int template_width = db.width;
  int template_height = db.height;
  if (param.has_resize_width() && param.has_resize_height()) {
    template_width =
        SettingAsInt(param.resize_width(),
                     ImageGtSetting(param_name, "resize_width").c_str());
    template_height =
        SettingAsInt(param.resize_height(),
                     ImageGtSetting(param_name, "resize_height").c_str());
  }
  if (param.has_crop_width() && param.has_crop_height()) {
    const int crop_width = SettingAsInt(
        param.crop_width(), ImageGtSetting(param_name, "crop_width").c_str());
    const int crop_height = SettingAsInt(
        param.crop_height(), ImageGtSetting(param_name, "crop_height").c_str());
    if (crop_width > 0) {
      CHECK_LE(crop_width, template_width);
      template_width = crop_width;
    }
    if (crop_height > 0) {
      CHECK_LE(crop_height, template_height);
      template_height = crop_height;
    }
  }
  *width = template_width;
  *height = template_height;
}

// The channels of every label map, coord_num + 2.
template <typename Param>
int ReadImageGtLabelChannels(const Param& param, const char* param_name) {
  return SizeAsInt(
      int64_t{SettingAsInt(param.coord_num(),
                           ImageGtSetting(param_name, "coord_num").c_str())} +
          2,
      "the label map channels, coord_num + 2");
}

template <typename Dtype>
struct ImageGtState {
  typedef Batch<Dtype> BatchT;
  static const int kBatches = BasePrefetchingDataLayer<Dtype>::PREFETCH_COUNT;

  // Seeds the layer's own generator with one draw of the set-up thread.
  void SeedGenerator();
  // The next draw of the layer's own generator; only the loader draws after
  // set-up, so a seed fixes the sequence of batches.
  unsigned int PrefetchRand();
  void ShuffleList();
  // Takes the database's entries, in their order, and its image list.
  void TakeDatabase(DetectionImageDatabase* db);

  // The set-up steps of ImageGtData and ImageGt2Data up to the template:
  // reads the window file (each record with a learned box entered
  // fg_img_multiple times), seeds the generator and shuffles the list with
  // `shuffle` when the settings ask for it.
  template <typename Param>
  void ReadDatabase(const Param& param, unsigned int fg_img_multiple,
                    const std::function<void()>& shuffle,
                    DetectionImageDatabase* db);

  // The set-up steps from the template on: the data top, the label-map
  // settings and tops, the box-list top and the mean values, in that order.
  // A layer with `box_list_setting` counts the box-list top among those it
  // must be given when output_gt_boxes is set.
  template <typename Param>
  void SetUpTops(const Param& param, const char* type, const char* param_name,
                 int channels, int template_height, int template_width,
                 bool box_list_setting, bool output_gt_boxes,
                 const TransformationParameter& transform,
                 const std::vector<Blob<Dtype>*>& top, BatchT* batches);

  // The whole set-up of a layer whose template is fixed ("ImageGtData",
  // "ImageGt2Data"): ReadDatabase, the template, then SetUpTops.
  template <typename Param>
  void SetUpFixedTemplate(const Param& param, const char* type,
                          const char* param_name, bool box_list_setting,
                          bool output_gt_boxes,
                          const TransformationParameter& transform,
                          const std::function<void()>& shuffle,
                          const std::vector<Blob<Dtype>*>& top,
                          BatchT* batches);

  // Shapes the data top and the batches' data to the template and logs it.
  void ShapeData(int batch_size, int channels, int template_height,
                 int template_width, Blob<Dtype>* top, BatchT* batches);
  // Shapes tops 1 and up to the label-map settings and adds the batches'
  // label-map blobs.
  template <typename Param>
  void ShapeLabelMaps(const Param& param, const char* param_name,
                      int batch_size, int template_height, int template_width,
                      const std::vector<Blob<Dtype>*>& top, BatchT* batches);
  // Shapes the box-list top after the label maps and adds the batches' box
  // lists, when output_gt_boxes_ is set.
  void ShapeGtBoxList(const std::vector<Blob<Dtype>*>& top, BatchT* batches);

  // Fills a batch of the fixed template with batch_size items in list
  // order, restarting (and reshuffling with `shuffle` when shuffle_ is set)
  // at the list's end, and the box list when output_gt_boxes_ is set.
  void LoadFixedTemplateBatch(BatchT* batch, const DrawSource& draw,
                              const std::function<void()>& shuffle);
  // The item's image, from the cache or the file; empty when it cannot be
  // read or decoded.
  cv::Mat ReadImage(int entry) const;

  shared_ptr<Kessra::RNG> prefetch_rng_;
  std::vector<std::pair<std::string, std::vector<int> > > image_database_;
  std::vector<BoxList> windows_;
  std::vector<BoxList> roni_windows_;
  std::vector<Dtype> mean_values_;
  bool cache_images_ = false;
  std::vector<std::pair<std::string, Datum> > image_cache_;
  std::vector<int> downsample_rates_;
  std::vector<int> field_widths_;
  std::vector<int> field_heights_;
  int label_channel_ = 0;
  int label_blob_num_ = 0;
  std::vector<int> image_list_;
  int list_id_ = 0;
  bool output_gt_boxes_ = false;
  ImageGtSampling sampling_;
  bool shuffle_ = false;
  // The batch's box-list rows, kept between batches for their capacity.
  std::vector<GtBoxRow> rows_;
};

template <typename Dtype>
template <typename Param>
void ImageGtState<Dtype>::ReadDatabase(const Param& param,
                                       unsigned int fg_img_multiple,
                                       const std::function<void()>& shuffle,
                                       DetectionImageDatabase* db) {
  DetectionWindowSettings window_settings = ImageGtWindowSettings(param);
  window_settings.fg_img_multiple = fg_img_multiple;
  cache_images_ = param.cache_images();
  SeedGenerator();
  *db = ReadDetectionWindowFile(window_settings);
  TakeDatabase(db);
  shuffle_ = param.shuffle();
  if (shuffle_) {
    LOG(INFO) << "Shuffling data";
    shuffle();
  }
  list_id_ = 0;
}

template <typename Dtype>
template <typename Param>
void ImageGtState<Dtype>::SetUpTops(const Param& param, const char* type,
                                    const char* param_name, int channels,
                                    int template_height, int template_width,
                                    bool box_list_setting, bool output_gt_boxes,
                                    const TransformationParameter& transform,
                                    const std::vector<Blob<Dtype>*>& top,
                                    BatchT* batches) {
  const int batch_size = SettingAsInt(
      param.batch_size(), ImageGtSetting(param_name, "batch_size").c_str());
  ShapeData(batch_size, channels, template_height, template_width, top[0],
            batches);

  label_channel_ = ReadImageGtLabelChannels(param, param_name);
  label_blob_num_ = param.downsample_rate_size();
  CHECK(label_blob_num_ >= 1);
  // The texts are those of the checks as the layers always wrote them, each
  // naming its own parameter message.
  if (!(label_blob_num_ == param.field_h_size())) {
    LOG(FATAL) << "Check failed: label_blob_num_ == this->layer_param_."
               << param_name << "().field_h_size() ";
  }
  if (!(label_blob_num_ == param.field_w_size())) {
    LOG(FATAL) << "Check failed: label_blob_num_ == this->layer_param_."
               << param_name << "().field_w_size() ";
  }
  output_gt_boxes_ = output_gt_boxes;
  if (box_list_setting) {
    // Tops beyond those filled would stay unshaped; missing ones would be
    // written past the list's end.
    const int num_tops = label_blob_num_ + (output_gt_boxes_ ? 2 : 1);
    CHECK_EQ(static_cast<int>(top.size()), num_tops)
        << type << " produces the data, one label map per downsample_rate"
        << (output_gt_boxes_ ? " and the box list" : "") << ": " << num_tops
        << " tops";
  } else {
    CHECK_EQ(static_cast<int>(top.size()), label_blob_num_ + 1)
        << type << " produces the data and one label map per "
        << "downsample_rate: " << label_blob_num_ + 1 << " tops";
  }
  sampling_ = ReadImageGtSampling(param, transform);
  ShapeLabelMaps(param, param_name, batch_size, template_height, template_width,
                 top, batches);
  ShapeGtBoxList(top, batches);
  mean_values_ = ReadImageGtMeanValues<Dtype>(transform, channels);
}

// The window file's last record gives the data's channels; the pixels come
// from colour images, three bytes a pixel.
inline void CheckImageGtChannels(const char* type,
                                 const DetectionImageDatabase& db) {
  const int data_channels = db.channels;
  CHECK_EQ(data_channels, 3) << type << " reads colour images: the window "
                             << "file's last record must give 3 channels";
}

template <typename Dtype>
template <typename Param>
void ImageGtState<Dtype>::SetUpFixedTemplate(
    const Param& param, const char* type, const char* param_name,
    bool box_list_setting, bool output_gt_boxes,
    const TransformationParameter& transform,
    const std::function<void()>& shuffle, const std::vector<Blob<Dtype>*>& top,
    BatchT* batches) {
  DetectionImageDatabase db;
  ReadDatabase(param, param.fg_img_multiple(), shuffle, &db);
  CheckImageGtChannels(type, db);
  int template_width = 0;
  int template_height = 0;
  ReadImageGtTemplate(param, param_name, db, &template_width, &template_height);
  SetUpTops(param, type, param_name, db.channels, template_height,
            template_width, box_list_setting, output_gt_boxes, transform, top,
            batches);
}

template <typename Dtype>
template <typename Param>
void ImageGtState<Dtype>::ShapeLabelMaps(const Param& param,
                                         const char* param_name, int batch_size,
                                         int template_height,
                                         int template_width,
                                         const std::vector<Blob<Dtype>*>& top,
                                         BatchT* batches) {
  downsample_rates_.clear();
  field_widths_.clear();
  field_heights_.clear();
  for (int i = 0; i < label_blob_num_; ++i) {
    downsample_rates_.push_back(
        SettingAsInt(param.downsample_rate(i),
                     ImageGtSetting(param_name, "downsample_rate").c_str()));
    field_widths_.push_back(SettingAsInt(
        param.field_w(i), ImageGtSetting(param_name, "field_w").c_str()));
    field_heights_.push_back(SettingAsInt(
        param.field_h(i), ImageGtSetting(param_name, "field_h").c_str()));
    const int label_height =
        LabelMapSide(template_height, downsample_rates_[i]);
    const int label_width = LabelMapSide(template_width, downsample_rates_[i]);
    top[i + 1]->Reshape(batch_size, label_channel_, label_height, label_width);
    for (int j = 0; j < kBatches; ++j) {
      batches[j].labels_.emplace_back(new Blob<Dtype>(
          batch_size, label_channel_, label_height, label_width));
    }
    LOG(INFO) << "output label size " << i << " : " << top[i + 1]->num() << ","
              << top[i + 1]->channels() << "," << top[i + 1]->height() << ","
              << top[i + 1]->width();
  }
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_GT_DATA_FAMILY_HPP_
