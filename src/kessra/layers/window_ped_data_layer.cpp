/*
 * Feeds a net with window crops whose width and height are set apart, each with its own context
 * padding, and can occlude part of a foreground crop. DataLayerSetUp checks the settings, reads
 * the window file, shapes the tops and batches, and loads the mean; load_batch passes the settings
 * on to the shared WindowState. Crop size, mirroring and the mean file come from
 * window_ped_data_param, while mean values come from transform_param.
 */
#include "kessra/layers/window_ped_data_layer.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/window_data_family.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// The thread has to end while windows_ still exists: members are destroyed after this body, and
// load_batch reads them.
template <typename Dtype>
WindowPedDataLayer<Dtype>::~WindowPedDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void WindowPedDataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const WindowPedDataParameter& param =
      this->layer_param_.window_ped_data_param();
  const TransformationParameter& transform =
      this->layer_param_.transform_param();
  windows_.cache_images_ = param.cache_images();
  // Both crop sides must be positive below, so a set-up that succeeds has a generator for the
  // window draws, whatever mirror says.
  windows_.SeedGenerator(param.mirror() || param.crop_size_width() ||
                         param.crop_size_height());

  const std::string& source = param.source();
  const int channels =
      windows_.ReadWindows(ReadWindowFileSettings(param, "label > 0"));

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
  CHECK_LT(2 * static_cast<int64_t>(param.context_pad_width()), crop_size_width)
      << "context_pad_width must be less than half of crop_size_width";
  // A crop 128 high takes a pad of 63, which leaves 2 rows for the window; a pad of 64 would leave
  // 0 to divide by and is refused.
  CHECK_LT(2 * static_cast<int64_t>(param.context_pad_height()),
           crop_size_height)
      << "context_pad_height must be less than half of crop_size_height";
  const float fg_fraction = param.fg_fraction();
  // A NaN fails both comparisons, so it is refused like a value out of range.
  CHECK(fg_fraction >= 0 && fg_fraction <= 1)
      << "fg_fraction must lie between 0 and 1";
  const int batch_size =
      SettingAsInt(param.batch_size(), "window_ped_data_param.batch_size");
  windows_.CheckWindowSupply(batch_size, fg_fraction, source,
                             param.fg_threshold(), param.bg_threshold());
  // Height goes before width here, the order of the blob's axes, although the settings are read
  // width first.
  windows_.ShapeTops(batch_size, channels, crop_size_height, crop_size_width,
                     true, top, this->batches_);

  windows_.has_mean_file_ = param.has_mean_file();
  if (windows_.has_mean_file_) {
    const std::string& mean_file = param.mean_file();
    windows_.LoadMeanFile(mean_file);
    const Blob<Dtype>& data_mean_ = windows_.data_mean_;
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
  // The values are taken from transform_param, unlike the mean file. The call comes after
  // has_mean_file_ is set, since it refuses the two together.
  windows_.ReadMeanValues(transform, channels);
}

template <typename Dtype>
unsigned int WindowPedDataLayer<Dtype>::PrefetchRand() {
  return windows_.PrefetchRand();
}

// The casts need no checks of their own, as set-up bounded the sizes through SettingAsInt and both
// pads by half their crop side.
template <typename Dtype>
void WindowPedDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  const WindowPedDataParameter& param =
      this->layer_param_.window_ped_data_param();
  WindowCropSettings settings;
  settings.batch_size = static_cast<int>(param.batch_size());
  settings.fg_fraction = param.fg_fraction();
  settings.scale = param.scale();
  settings.crop_width = static_cast<int>(param.crop_size_width());
  settings.crop_height = static_cast<int>(param.crop_size_height());
  settings.context_pad_width = static_cast<int>(param.context_pad_width());
  settings.context_pad_height = static_cast<int>(param.context_pad_height());
  settings.square = param.crop_mode() == "square";
  settings.mirror = param.mirror();
  settings.occlusion = param.occlusion();
  // Without padding or square mode a window that reaches past its image is clipped and its missing
  // part left as zeros, where LoadBatch would otherwise stop on it.
  settings.clip_unwidened = true;
  windows_.LoadBatch(
      settings, [this]() { return PrefetchRand(); }, batch);
}

INSTANTIATE_CLASS(WindowPedDataLayer);
REGISTER_LAYER_CLASS(WindowPedData);

}  // namespace kessra
