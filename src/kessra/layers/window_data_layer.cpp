#include "kessra/layers/window_data_layer.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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

template <typename Dtype>
WindowDataLayer<Dtype>::~WindowDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void WindowDataLayer<Dtype>::DataLayerSetUp(
    const vector<Blob<Dtype>*>& /*bottom*/, const vector<Blob<Dtype>*>& top) {
  const WindowDataParameter& param = this->layer_param_.window_data_param();
  const TransformationParameter& transform = this->layer_param_.transform_param();
  if (transform.mirror() || transform.crop_size()) {
    const unsigned int prefetch_rng_seed = kessra_rng_rand();
    prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));
  }

  cache_images_ = param.cache_images();
  const std::string& source = param.source();
  WindowFileSettings settings;
  settings.source = source;
  settings.root_folder = param.root_folder();
  settings.cache_images = cache_images_;
  settings.fg_threshold = param.fg_threshold();
  settings.bg_threshold = param.bg_threshold();
  settings.fg_fraction = param.fg_fraction();
  settings.label_check = "window_label > 0";
  WindowFile file = ReadWindowFile(settings);
  image_database_ = std::move(file.image_database);
  image_cache_ = std::move(file.image_cache);
  foreground_windows_ = std::move(file.foreground);
  background_windows_ = std::move(file.background);
  const int channels = file.channels;

  LOG(INFO) << "Amount of context padding: " << param.context_pad();
  LOG(INFO) << "Crop mode: " << param.crop_mode();

  const int crop_size =
      SettingAsInt(transform.crop_size(), "transform_param.crop_size");
  CHECK_GT(crop_size, 0);
  // Every image is decoded in colour and copied with its three channels.
  CHECK_EQ(channels, 3) << "The images of " << source
                        << " are read with 3 colour channels";
  // The context scale divides by crop_size - 2 context_pad.
  CHECK_LT(2 * static_cast<int64_t>(param.context_pad()), crop_size)
      << "context_pad must be less than half of crop_size";
  const float fg_fraction = param.fg_fraction();
  CHECK(fg_fraction >= 0 && fg_fraction <= 1)
      << "fg_fraction must lie between 0 and 1";
  const int batch_size =
      SettingAsInt(param.batch_size(), "window_data_param.batch_size");
  CHECK_GT(batch_size, 0) << "Positive batch size required";
  const int num_fg = static_cast<int>(static_cast<float>(batch_size) *
                                      fg_fraction);
  const int num_bg = batch_size - num_fg;
  CHECK(num_fg == 0 || !foreground_windows_.empty())
      << "A batch takes " << num_fg << " foreground windows, but " << source
      << " has none with an overlap of at least " << param.fg_threshold();
  CHECK(num_bg == 0 || !background_windows_.empty())
      << "A batch takes " << num_bg << " background windows, but " << source
      << " has none with an overlap below " << param.bg_threshold();

  top[0]->Reshape(batch_size, channels, crop_size, crop_size);
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].data_.Reshape(batch_size, channels, crop_size,
                                    crop_size);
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

  has_mean_file_ = transform.has_mean_file();
  has_mean_values_ = transform.mean_value_size() > 0;
  if (has_mean_file_) {
    const std::string& mean_file = transform.mean_file();
    LOG(INFO) << "Loading mean file from: " << mean_file;
    BlobProto blob_proto;
    ReadProtoFromBinaryFileOrDie(mean_file.c_str(), &blob_proto);
    data_mean_.FromProto(blob_proto);
    // The copy reads the mean at the crop's place inside it, offset by
    // (width - crop_size) / 2 in rows and in columns.
    const int mean_width = data_mean_.width();
    const int mean_height = data_mean_.height();
    const int mean_off = (mean_width - crop_size) / 2;
    CHECK(data_mean_.num() >= 1 && data_mean_.channels() >= channels &&
          mean_width >= crop_size && mean_height >= mean_off + crop_size)
        << "The mean image of " << mean_file << " of shape "
        << data_mean_.shape_string() << " does not cover " << channels
        << " channels of a " << crop_size << " x " << crop_size << " crop";
  }
  if (has_mean_values_) {
    CHECK(has_mean_file_ == false)
        << "Cannot specify mean_file and mean_value at the same time";
    for (int c = 0; c < transform.mean_value_size(); ++c) {
      mean_values_.push_back(static_cast<Dtype>(transform.mean_value(c)));
    }
    CHECK(mean_values_.size() == 1 ||
          mean_values_.size() == static_cast<size_t>(channels))
        << "Specify either 1 mean_value or as many as channels: " << channels;
    if (channels > 1 && mean_values_.size() == 1) {
      for (int c = 1; c < channels; ++c) mean_values_.push_back(mean_values_[0]);
    }
  }
}

template <typename Dtype>
unsigned int WindowDataLayer<Dtype>::PrefetchRand() {
  CHECK(prefetch_rng_);
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  return static_cast<unsigned int>((*prefetch_rng)());
}

template <typename Dtype>
void WindowDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  Dtype* top_data = batch->data_.mutable_cpu_data();
  Dtype* top_label = batch->labels_[0]->mutable_cpu_data();
  const WindowDataParameter& param = this->layer_param_.window_data_param();
  const TransformationParameter& transform = this->layer_param_.transform_param();
  const Dtype scale = param.scale();
  const int batch_size = static_cast<int>(param.batch_size());
  const int context_pad = static_cast<int>(param.context_pad());
  const int crop_size = static_cast<int>(transform.crop_size());
  const bool mirror = transform.mirror();
  const float fg_fraction = param.fg_fraction();
  const int channels = batch->data_.channels();

  CropMean<Dtype> crop_mean;
  if (has_mean_file_) {
    crop_mean.image = data_mean_.cpu_data();
    crop_mean.width = data_mean_.width();
    crop_mean.height = data_mean_.height();
    // The crop's place in the mean image: centred in its width, and that
    // offset in rows too.
    crop_mean.off_w = (crop_mean.width - crop_size) / 2;
    crop_mean.off_h = crop_mean.off_w;
  } else if (has_mean_values_) {
    crop_mean.values = &mean_values_;
  }
  const bool use_square = param.crop_mode() == "square";

  if (batch->data_.count() > 0) {
    kessra_set(batch->data_.count(), Dtype(0), top_data);
  }

  const int num_fg =
      static_cast<int>(static_cast<float>(batch_size) * fg_fraction);
  const int num_samples[2] = {batch_size - num_fg, num_fg};

  int item_id = 0;
  for (int is_fg = 0; is_fg < 2; ++is_fg) {
    const vector<vector<float> >& windows =
        is_fg ? foreground_windows_ : background_windows_;
    for (int dummy = 0; dummy < num_samples[is_fg]; ++dummy) {
      const unsigned int rand_index = PrefetchRand();
      const vector<float>& window = windows[rand_index % windows.size()];
      const bool do_mirror = mirror && PrefetchRand() % 2;

      const size_t image_index =
          static_cast<size_t>(window[WINDOW_IMAGE_INDEX]);
      const std::pair<std::string, vector<int> >& image =
          image_database_[image_index];
      cv::Mat cv_img;
      if (cache_images_) {
        cv_img = DecodeDatumToCVMat(image_cache_[image_index].second, true);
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
      WindowPlacement placement;
      if (context_pad > 0 || use_square) {
        bounds = ExpandWindow<Dtype>(bounds, crop_size, crop_size, context_pad,
                                     context_pad, use_square);
        placement = PlaceWindow<Dtype>(bounds, cv_img, crop_size, crop_size,
                                       do_mirror, image.first);
      } else {
        // The window is cut out unclipped, so it must lie in its image.
        CHECK(bounds.x1 >= 0 && bounds.y1 >= 0 && bounds.x2 < cv_img.cols &&
              bounds.y2 < cv_img.rows)
            << "A window of " << image.first << " reaches outside its "
            << cv_img.cols << " x " << cv_img.rows << " image";
        placement.region = cv::Rect(bounds.x1, bounds.y1,
                                    bounds.x2 - bounds.x1 + 1,
                                    bounds.y2 - bounds.y1 + 1);
        placement.target = cv::Size(crop_size, crop_size);
      }

      // A crop that rounds to nothing leaves the item's zeros.
      if (placement.target.width > 0 && placement.target.height > 0) {
        CopyCrop(WarpWindow(cv_img, placement, do_mirror), placement, item_id,
                 channels, crop_size, crop_size, crop_mean, scale, top_data);
      }
      top_label[item_id] = static_cast<Dtype>(window[WINDOW_LABEL]);
      ++item_id;
    }
  }
}

INSTANTIATE_CLASS(WindowDataLayer);
REGISTER_LAYER_CLASS(WindowData);

}  // namespace kessra
