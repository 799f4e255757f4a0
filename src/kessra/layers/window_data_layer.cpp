/*
 * Feeds a net with square window crops, taking its settings from window_data_param and its crop
 * size, mirroring and mean from transform_param. DataLayerSetUp checks every setting that
 * LoadBatch relies on, reads the window file, shapes the tops and batches, and loads the mean.
 * load_batch then only translates the parameters into WindowCropSettings and leaves the sampling
 * to the shared WindowState in windows_.
 */
#include "kessra/layers/window_data_layer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/window_data_family.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// Stopped in this body because windows_ is destroyed right after it, while load_batch still reads
// windows_.
template <typename Dtype>
WindowDataLayer<Dtype>::~WindowDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void WindowDataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const WindowDataParameter& param = this->layer_param_.window_data_param();
  const TransformationParameter& transform =
      this->layer_param_.transform_param();
  // crop_size must be positive further down, so a set-up that succeeds always has a generator,
  // which LoadBatch needs for picking windows even without mirroring.
  windows_.SeedGenerator(transform.mirror() || transform.crop_size());

  windows_.cache_images_ = param.cache_images();
  const std::string& source = param.source();
  const int channels =
      windows_.ReadWindows(ReadWindowFileSettings(param, "window_label > 0"));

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
  // A NaN fails both comparisons and is refused too. Within this range the foreground count stays
  // between 0 and batch_size.
  CHECK(fg_fraction >= 0 && fg_fraction <= 1)
      << "fg_fraction must lie between 0 and 1";
  const int batch_size =
      SettingAsInt(param.batch_size(), "window_data_param.batch_size");
  CHECK_GT(batch_size, 0) << "Positive batch size required";
  windows_.CheckWindowSupply(batch_size, fg_fraction, source,
                             param.fg_threshold(), param.bg_threshold());
  windows_.ShapeTops(batch_size, channels, crop_size, crop_size, false, top,
                     this->batches_);

  windows_.has_mean_file_ = transform.has_mean_file();
  if (windows_.has_mean_file_) {
    const std::string& mean_file = transform.mean_file();
    windows_.LoadMeanFile(mean_file);
    const Blob<Dtype>& data_mean_ = windows_.data_mean_;
    // The copy reads the mean at the crop's place inside it, offset by
    // (width - crop_size) / 2 in rows and in columns.
    const int mean_width = data_mean_.width();
    const int mean_height = data_mean_.height();
    // A mean 256 wide and a crop of 227 give 14, so the mean must be at least 14 + 227 = 241 high.
    // The row offset comes from the width, as load_batch asks with mean_row_offset_of_width.
    const int mean_off = (mean_width - crop_size) / 2;
    CHECK(data_mean_.num() >= 1 && data_mean_.channels() >= channels &&
          mean_width >= crop_size && mean_height >= mean_off + crop_size)
        << "The mean image of " << mean_file << " of shape "
        << data_mean_.shape_string() << " does not cover " << channels
        << " channels of a " << crop_size << " x " << crop_size << " crop";
  }
  // Follows the assignment of has_mean_file_, which it reads to refuse a mean file together with
  // mean values.
  windows_.ReadMeanValues(transform, channels);
}

template <typename Dtype>
unsigned int WindowDataLayer<Dtype>::PrefetchRand() {
  return windows_.PrefetchRand();
}

// The plain casts rely on set-up: batch_size and crop_size went through SettingAsInt there, and
// context_pad was found to be below half of crop_size.
template <typename Dtype>
void WindowDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  const WindowDataParameter& param = this->layer_param_.window_data_param();
  const TransformationParameter& transform =
      this->layer_param_.transform_param();
  WindowCropSettings settings;
  settings.batch_size = static_cast<int>(param.batch_size());
  settings.fg_fraction = param.fg_fraction();
  settings.scale = param.scale();
  settings.crop_width = static_cast<int>(transform.crop_size());
  settings.crop_height = settings.crop_width;
  settings.context_pad_width = static_cast<int>(param.context_pad());
  settings.context_pad_height = settings.context_pad_width;
  settings.square = param.crop_mode() == "square";
  settings.mirror = transform.mirror();
  settings.mean_row_offset_of_width = true;
  windows_.LoadBatch(
      settings, [this]() { return PrefetchRand(); }, batch);
}

INSTANTIATE_CLASS(WindowDataLayer);
REGISTER_LAYER_CLASS(WindowData);

}  // namespace kessra
