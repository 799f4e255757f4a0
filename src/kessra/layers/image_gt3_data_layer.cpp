#include "kessra/layers/image_gt3_data_layer.hpp"

#include <opencv2/core/core.hpp>

#include <algorithm>
#include <cmath>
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
ImageGt3DataLayer<Dtype>::~ImageGt3DataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageGt3DataLayer<Dtype>::DataLayerSetUp(
    const vector<Blob<Dtype>*>& /*bottom*/, const vector<Blob<Dtype>*>& top) {
  const ImageGt3DataParameter& param =
      this->layer_param_.image_gt3_data_param();
  // A side of 0 would scale every image to nothing.
  if (param.has_short_size()) {
    CHECK_GT(param.short_size(), 0u) << "short_size must be positive";
  }
  if (param.has_long_size()) {
    CHECK_GT(param.long_size(), 0u) << "long_size must be positive";
  }
  DetectionWindowSettings window_settings;
  window_settings.source = param.source();
  window_settings.root_folder = param.root_folder();
  window_settings.cache_images = param.cache_images();
  window_settings.fg_img_multiple = 1;  // every record is used once
  window_settings.batch_size = param.batch_size();
  window_settings.log_entry_count = false;
  cache_images_ = param.cache_images();

  const unsigned int prefetch_rng_seed = kessra_rng_rand();
  prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));

  DetectionImageDatabase db = ReadDetectionWindowFile(window_settings);
  // The list holds image indices and uses them as positions in the lists
  // below, so they must be the records' positions.
  for (size_t i = 0; i < db.image_indices.size(); ++i) {
    CHECK_EQ(db.image_indices[i], static_cast<int>(i))
        << "Record " << i << " of window file " << param.source()
        << " has image index " << db.image_indices[i]
        << ": ImageGt3Data needs the indices 0, 1, 2, ... in file order";
  }
  image_database_ = std::move(db.image_database);
  windows_ = std::move(db.windows);
  roni_windows_ = std::move(db.roni_windows);
  image_cache_ = std::move(db.image_cache);
  image_list_.clear();
  longer_height_list_.clear();
  longer_width_list_.clear();
  for (size_t i = 0; i < image_database_.size(); ++i) {
    const int index = db.image_indices[i];
    image_list_.push_back(index);
    const vector<int>& size = image_database_[i].second;
    if (size[1] < size[2]) {
      longer_width_list_.push_back(index);
    } else {
      longer_height_list_.push_back(index);
    }
  }
  CHECK(image_list_.size() ==
        longer_height_list_.size()+longer_width_list_.size());

  shuffle_ = param.shuffle();
  aspect_shuffle_ = param.aspect_shuffle();
  if (aspect_shuffle_) {
    LOG(INFO) << "Aspect shuffling data";
    ShuffleAspectGroupList();
  } else if (shuffle_) {
    LOG(INFO) << "Shuffling data";
    ShuffleList();
  }
  list_id_ = 0;

  const int data_channels = db.channels;
  // The pixels come from colour images, three bytes a pixel.
  CHECK_EQ(data_channels, 3) << "ImageGt3Data reads colour images: the "
                                "window file's last record must give 3 "
                                "channels";
  int template_width = db.width;
  int template_height = db.height;
  resize_ = param.has_resize_width() && param.has_resize_height();
  resize_width_ =
      SettingAsInt(param.resize_width(), "image_gt3_data_param.resize_width");
  resize_height_ =
      SettingAsInt(param.resize_height(), "image_gt3_data_param.resize_height");
  if (resize_) {
    template_width = resize_width_;
    template_height = resize_height_;
  }
  if (param.has_crop_width() && param.has_crop_height()) {
    const int crop_width =
        SettingAsInt(param.crop_width(), "image_gt3_data_param.crop_width");
    const int crop_height =
        SettingAsInt(param.crop_height(), "image_gt3_data_param.crop_height");
    if (crop_width > 0) {
      CHECK_LE(crop_width, template_width);
      template_width = crop_width;
    }
    if (crop_height > 0) {
      CHECK_LE(crop_height, template_height);
      template_height = crop_height;
    }
  }
  short_long_ = param.has_short_size() && param.has_long_size();
  short_size_ =
      SettingAsInt(param.short_size(), "image_gt3_data_param.short_size");
  long_size_ =
      SettingAsInt(param.long_size(), "image_gt3_data_param.long_size");
  if (short_long_) {
    // Portrait until the first batch turns it.
    template_width = short_size_;
    template_height = long_size_;
  }

  const int batch_size =
      SettingAsInt(param.batch_size(), "image_gt3_data_param.batch_size");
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
                                     "image_gt3_data_param.coord_num")} +
                    2,
                "the label map channels, coord_num + 2");
  label_blob_num_ = param.downsample_rate_size();
  CHECK(label_blob_num_ >= 1);
  CHECK(label_blob_num_ ==
        this->layer_param_.image_gt3_data_param().field_h_size());
  CHECK(label_blob_num_ ==
        this->layer_param_.image_gt3_data_param().field_w_size());
  output_gt_boxes_ = param.output_gt_boxes();
  // Tops beyond those filled would stay unshaped; missing ones would be
  // written past the list's end.
  const int num_tops = label_blob_num_ + (output_gt_boxes_ ? 2 : 1);
  CHECK_EQ(static_cast<int>(top.size()), num_tops)
      << "ImageGt3Data produces the data, one label map per downsample_rate"
      << (output_gt_boxes_ ? " and the box list" : "") << ": " << num_tops
      << " tops";
  sampling_ = ReadImageGtSampling(param, this->transform_param_);
  sampling_.fit_smaller_images = true;
  sampling_.exclude_border_cells = true;

  downsample_rates_.clear();
  field_widths_.clear();
  field_heights_.clear();
  for (int i = 0; i < label_blob_num_; ++i) {
    downsample_rates_.push_back(SettingAsInt(
        param.downsample_rate(i), "image_gt3_data_param.downsample_rate"));
    field_widths_.push_back(
        SettingAsInt(param.field_w(i), "image_gt3_data_param.field_w"));
    field_heights_.push_back(
        SettingAsInt(param.field_h(i), "image_gt3_data_param.field_h"));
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
unsigned int ImageGt3DataLayer<Dtype>::PrefetchRand() {
  CHECK(prefetch_rng_);
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  return static_cast<unsigned int>((*prefetch_rng)());
}

template <typename Dtype>
void ImageGt3DataLayer<Dtype>::ShuffleList() {
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  shuffle(image_list_.begin(), image_list_.end(), prefetch_rng);
}

template <typename Dtype>
void ImageGt3DataLayer<Dtype>::ShuffleAspectGroupList() {
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  shuffle(longer_height_list_.begin(), longer_height_list_.end(),
          prefetch_rng);
  shuffle(longer_width_list_.begin(), longer_width_list_.end(), prefetch_rng);
  const bool height_first = (PrefetchRand() & 1u) != 0;
  const vector<int>& first =
      height_first ? longer_height_list_ : longer_width_list_;
  const vector<int>& second =
      height_first ? longer_width_list_ : longer_height_list_;
  // Counted before writing, so that lists that disagree stop the process
  // instead of writing past the end.
  const size_t idx = first.size() + second.size();
  CHECK(idx == image_list_.size());
  std::copy(second.begin(), second.end(),
            std::copy(first.begin(), first.end(), image_list_.begin()));
}

template <typename Dtype>
void ImageGt3DataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  Blob<Dtype>& data = batch->data_;
  int template_width = data.width();
  int template_height = data.height();
  const int image_database_size = static_cast<int>(image_database_.size());
  CHECK_EQ(image_database_size, windows_.size());
  CHECK_EQ(image_database_size, roni_windows_.size());

  LabelMaps<Dtype> maps;
  maps.label_channel = label_channel_;
  maps.data.resize(label_blob_num_);
  maps.spatial_dims.resize(label_blob_num_);
  rows_.clear();
  std::vector<GtBoxRow>* const rows = output_gt_boxes_ ? &rows_ : nullptr;
  const DrawSource draw = [this]() { return PrefetchRand(); };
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
    // An item without its image would hand over zeros, or the shapes and
    // contents of another batch, as if they were this one.
    if (!image.data) {
      if (cache_images_) LOG(FATAL) << "Could not decode image " << path;
      LOG(FATAL) << "Could not open or find file " << path;
    }

    // The resize step: by the short side under a template turned by the
    // batch's first item, or to the settings' size.
    sampling_.resize = false;
    if (short_long_) {
      const float f = static_cast<float>(short_size_) /
                      static_cast<float>(std::min(image.rows, image.cols));
      sampling_.resize = true;
      sampling_.resize_width =
          static_cast<int>(std::round(static_cast<float>(image.cols) * f));
      sampling_.resize_height =
          static_cast<int>(std::round(static_cast<float>(image.rows) * f));
      if (item == 0) {
        const bool landscape = image.rows < image.cols;
        template_height = landscape ? short_size_ : long_size_;
        template_width = landscape ? long_size_ : short_size_;
      }
    } else if (resize_) {
      sampling_.resize = true;
      sampling_.resize_width = resize_width_;
      sampling_.resize_height = resize_height_;
    }

    const ItemGeometry geometry = PlanItemGeometry(
        sampling_, template_width, template_height, image.cols, image.rows,
        mirror, &boxes, &regions, draw);

    if (item == 0) {
      // The batch takes the shape of its template before any pixel lands.
      data.Reshape(sampling_.batch_size, data.channels(), template_height,
                   template_width);
      kessra_set(data.count(), Dtype(0), data.mutable_cpu_data());
      for (int j = 0; j < label_blob_num_; ++j) {
        Blob<Dtype>& label = *batch->labels_[j];
        label.Reshape(sampling_.batch_size, label_channel_,
                      LabelMapSide(template_height, downsample_rates_[j]),
                      LabelMapSide(template_width, downsample_rates_[j]));
        kessra_set(label.count(), Dtype(0), label.mutable_cpu_data());
        maps.spatial_dims[j] = label.height() * label.width();
        maps.data[j] = label.mutable_cpu_data();
      }
    }

    const cv::Mat scaled = ApplyItemGeometry(image, geometry);
    WriteItemPixels(scaled, geometry, template_width, template_height,
                    mean_values_, sampling_.scale,
                    data.mutable_cpu_data() + data.offset(item));
    BuildItemLabelMaps(sampling_, geometry, template_width, template_height,
                       item, &boxes, regions, maps, rows);

    ++list_id_;
    if (list_id_ >= image_database_size) {
      LOG(INFO) << "Restarting data prefetching from start.";
      list_id_ = 0;
      if (aspect_shuffle_) {
        LOG(INFO) << "Restarting aspect group shuffling data.";
        ShuffleAspectGroupList();
      } else if (shuffle_) {
        LOG(INFO) << "Restarting shuffling data.";
        ShuffleList();
      }
    }
  }
  if (output_gt_boxes_) {
    WriteGtBoxList(rows_, batch->labels_[label_blob_num_].get());
  }
}

INSTANTIATE_CLASS(ImageGt3DataLayer);
REGISTER_LAYER_CLASS(ImageGt3Data);

}  // namespace kessra
