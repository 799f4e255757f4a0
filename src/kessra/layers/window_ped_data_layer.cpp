#include "kessra/layers/window_ped_data_layer.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"
#include "kessra/util/rng.hpp"
#include "kessra/util/window_crop.hpp"
#include "kessra/util/window_file.hpp"

namespace kessra {

namespace {

// Zeroes block k (0 to 4) of a crop: its bottom half, left half, right
// half, bottom-left or bottom-right quarter, the halves rounded away from
// zero.
void Occlude(cv::Mat* crop, unsigned int k) {
  const int rows = crop->rows;
  const int cols = crop->cols;
  const int half_rows = static_cast<int>(std::round(rows * 0.5));
  const int half_cols = static_cast<int>(std::round(cols * 0.5));
  int row0 = 0, col0 = 0, col1 = cols;
  switch (k) {
    case 0:
      row0 = half_rows;
      break;
    case 1:
      col1 = half_cols;
      break;
    case 2:
      col0 = half_cols;
      break;
    case 3:
      row0 = half_rows;
      col1 = half_cols;
      break;
    default:
      row0 = half_rows;
      col0 = half_cols;
      break;
  }
  if (row0 < rows && col0 < col1) {
    (*crop)(cv::Rect(col0, row0, col1 - col0, rows - row0)).setTo(0);
  }
}

}  // namespace

template <typename Dtype>
WindowPedDataLayer<Dtype>::~WindowPedDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void WindowPedDataLayer<Dtype>::DataLayerSetUp(
    const vector<Blob<Dtype>*>& /*bottom*/, const vector<Blob<Dtype>*>& top) {
  const WindowPedDataParameter& param =
      this->layer_param_.window_ped_data_param();
  const TransformationParameter& transform =
      this->layer_param_.transform_param();
  cache_images_ = param.cache_images();
  if (param.mirror() || param.crop_size_width() || param.crop_size_height()) {
    const unsigned int prefetch_rng_seed = kessra_rng_rand();
    prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));
  } else {
    prefetch_rng_.reset();
  }

  const std::string& source = param.source();
  WindowFileSettings settings;
  settings.source = source;
  settings.root_folder = param.root_folder();
  settings.cache_images = cache_images_;
  settings.fg_threshold = param.fg_threshold();
  settings.bg_threshold = param.bg_threshold();
  settings.fg_fraction = param.fg_fraction();
  settings.label_check = "label > 0";
  WindowFile file = ReadWindowFile(settings);
  image_database_ = std::move(file.image_database);
  image_database_cache_ = std::move(file.image_cache);
  fg_windows_ = std::move(file.foreground);
  bg_windows_ = std::move(file.background);
  const int channels = file.channels;

  LOG(INFO) << "Amount of context padding: "
            << "w=" << param.context_pad_width()
            << ", h=" << param.context_pad_height();
  LOG(INFO) << "Crop mode: " << param.crop_mode();

  const int crop_size_width = SettingAsInt(
      param.crop_size_width(), "window_ped_data_param.crop_size_width");
  const int crop_size_height = SettingAsInt(
      param.crop_size_height(), "window_ped_data_param.crop_size_height");
  CHECK_GT(crop_size_width, 0);
  CHECK_GT(crop_size_height, 0);
  // Every image is decoded in colour and copied with its three channels.
  CHECK_EQ(channels, 3) << "The images of " << source
                        << " are read with 3 colour channels";
  // The context scales divide by the crop side less both pads.
  CHECK_LT(2 * static_cast<int64_t>(param.context_pad_width()),
           crop_size_width)
      << "context_pad_width must be less than half of crop_size_width";
  CHECK_LT(2 * static_cast<int64_t>(param.context_pad_height()),
           crop_size_height)
      << "context_pad_height must be less than half of crop_size_height";
  const float fg_fraction = param.fg_fraction();
  CHECK(fg_fraction >= 0 && fg_fraction <= 1)
      << "fg_fraction must lie between 0 and 1";
  const int batch_size =
      SettingAsInt(param.batch_size(), "window_ped_data_param.batch_size");
  const int num_fg =
      static_cast<int>(static_cast<float>(batch_size) * fg_fraction);
  const int num_bg = batch_size - num_fg;
  CHECK(num_fg == 0 || !fg_windows_.empty())
      << "A batch takes " << num_fg << " foreground windows, but " << source
      << " has none with an overlap of at least " << param.fg_threshold();
  CHECK(num_bg == 0 || !bg_windows_.empty())
      << "A batch takes " << num_bg << " background windows, but " << source
      << " has none with an overlap below " << param.bg_threshold();

  top[0]->Reshape(batch_size, channels, crop_size_height, crop_size_width);
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].data_.Reshape(batch_size, channels, crop_size_height,
                                    crop_size_width);
  }
  LOG(INFO) << "output data size: " << top[0]->num() << ","
            << top[0]->channels() << "," << top[0]->height() << ","
            << top[0]->width();

  const vector<int> label_shape(1, batch_size);
  top[1]->Reshape(label_shape);
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].labels_.clear();
    this->batches_[i].labels_.emplace_back(new Blob<Dtype>(label_shape));
  }
  LOG(INFO) << "output label size: " << top[1]->num() << ","
            << top[1]->channels() << "," << top[1]->height() << ","
            << top[1]->width();

  has_mean_file_ = param.has_mean_file();
  has_mean_values_ = transform.mean_value_size() > 0;
  if (has_mean_file_) {
    const std::string& mean_file = param.mean_file();
    LOG(INFO) << "Loading mean file from: " << mean_file;
    BlobProto blob_proto;
    ReadProtoFromBinaryFileOrDie(mean_file.c_str(), &blob_proto);
    data_mean_.FromProto(blob_proto);
    // The copy reads the mean at the crop's place, centred in the mean
    // image.
    CHECK(data_mean_.num() >= 1 && data_mean_.channels() >= channels &&
          data_mean_.height() >= crop_size_height &&
          data_mean_.width() >= crop_size_width)
        << "The mean image of " << mean_file << " of shape "
        << data_mean_.shape_string() << " does not cover " << channels
        << " channels of a " << crop_size_width << " x " << crop_size_height
        << " crop";
  }
  if (has_mean_values_) {
    CHECK(has_mean_file_ == false)
        << "Cannot specify mean_file and mean_value at the same time";
    for (int c = 0; c < transform.mean_value_size(); ++c) {
      mean_values_.push_back(static_cast<Dtype>(transform.mean_value(c)));
    }
    if (mean_values_.size() == 1 && channels > 1) {
      const Dtype value = mean_values_[0];
      mean_values_.assign(channels, value);
    } else {
      CHECK(mean_values_.size() == 1 ||
            mean_values_.size() == static_cast<size_t>(channels))
          << "Specify either 1 mean_value or as many as channels: "
          << channels;
    }
  }
}

template <typename Dtype>
unsigned int WindowPedDataLayer<Dtype>::PrefetchRand() {
  CHECK(prefetch_rng_);
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  return static_cast<unsigned int>((*prefetch_rng)());
}

template <typename Dtype>
void WindowPedDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  Dtype* top_data = batch->data_.mutable_cpu_data();
  Dtype* top_label = batch->labels_[0]->mutable_cpu_data();
  const WindowPedDataParameter& param =
      this->layer_param_.window_ped_data_param();
  const Dtype scale = param.scale();
  const int batch_size = static_cast<int>(param.batch_size());
  const int crop_width = static_cast<int>(param.crop_size_width());
  const int crop_height = static_cast<int>(param.crop_size_height());
  const int context_pad_width = static_cast<int>(param.context_pad_width());
  const int context_pad_height = static_cast<int>(param.context_pad_height());
  const bool mirror = param.mirror();
  const bool occlusion = param.occlusion();
  const float fg_fraction = param.fg_fraction();
  const int channels = batch->data_.channels();

  // Places no crop covers stay 0, neither mean-subtracted nor scaled.
  if (batch->data_.count() > 0) {
    kessra_set(batch->data_.count(), Dtype(0), top_data);
  }

  CropMean<Dtype> crop_mean;
  if (has_mean_file_) {
    crop_mean.image = data_mean_.cpu_data();
    crop_mean.width = data_mean_.width();
    crop_mean.height = data_mean_.height();
    crop_mean.off_w = (crop_mean.width - crop_width) / 2;
    crop_mean.off_h = (crop_mean.height - crop_height) / 2;
  } else if (has_mean_values_) {
    crop_mean.values = &mean_values_;
  }
  const bool use_square = param.crop_mode() == "square";
  const bool expand = context_pad_width > 0 || context_pad_height > 0 ||
                      use_square;

  const int num_fg =
      static_cast<int>(static_cast<float>(batch_size) * fg_fraction);
  const int num_samples[2] = {batch_size - num_fg, num_fg};

  int item_id = 0;
  for (int is_fg = 0; is_fg < 2; ++is_fg) {
    const vector<vector<float> >& windows = is_fg ? fg_windows_ : bg_windows_;
    for (int dummy = 0; dummy < num_samples[is_fg]; ++dummy) {
      const unsigned int rand_index = PrefetchRand();
      const vector<float>& window = windows[rand_index % windows.size()];
      const bool do_mirror = mirror && PrefetchRand() % 2;
      const bool do_occlude = occlusion && PrefetchRand() % 2;

      // Set-up made every index the position of its record.
      const size_t image_index =
          static_cast<size_t>(window[WINDOW_IMAGE_INDEX]);
      const std::pair<std::string, vector<int> >& image =
          image_database_[image_index];
      cv::Mat cv_img;
      if (cache_images_) {
        cv_img =
            DecodeDatumToCVMat(image_database_cache_[image_index].second, true);
        CHECK(cv_img.data) << "Could not decode file " << image.first;
      } else {
        cv_img = ReadImageToCVMat(image.first, true);
        CHECK(cv_img.data) << "Could not open or find file " << image.first;
      }
      CHECK_EQ(cv_img.channels(), channels)
          << "Image " << image.first << " decodes to another channel count "
          << "than the data top's";

      WindowBounds bounds{static_cast<int>(window[WINDOW_X1]),
                          static_cast<int>(window[WINDOW_Y1]),
                          static_cast<int>(window[WINDOW_X2]),
                          static_cast<int>(window[WINDOW_Y2])};
      if (expand) {
        bounds = ExpandWindow<Dtype>(bounds, crop_width, crop_height,
                                     context_pad_width, context_pad_height,
                                     use_square);
      }
      // A window reaching past the image is clipped whether or not it was
      // widened, its missing part left as zeros.
      const WindowPlacement placement = PlaceWindow<Dtype>(
          bounds, cv_img, crop_width, crop_height, do_mirror, image.first);

      // The block is drawn even for a crop that rounds to nothing, so that
      // the draws of later items do not depend on it.
      const bool occlude = is_fg && do_occlude;
      const unsigned int block = occlude ? PrefetchRand() % 5 : 0;
      // A crop that rounds to nothing leaves the item's zeros.
      if (placement.target.width > 0 && placement.target.height > 0) {
        cv::Mat crop = WarpWindow(cv_img, placement, do_mirror);
        if (occlude) Occlude(&crop, block);
        CopyCrop(crop, placement, item_id, channels, crop_height, crop_width,
                 crop_mean, scale, top_data);
      }
      top_label[item_id] = static_cast<Dtype>(window[WINDOW_LABEL]);
      ++item_id;
    }
  }
}

INSTANTIATE_CLASS(WindowPedDataLayer);
REGISTER_LAYER_CLASS(WindowPedData);

}  // namespace kessra
