// What the window data layers ("WindowData", "WindowPedData") share: their
// state, the set-up steps that read the window file, the mean and the tops,
// and the batch loader. Each layer holds a WindowState and keeps in its own
// source where its settings come from and the checks that name them.
#ifndef KESSRA_LAYERS_WINDOW_DATA_FAMILY_HPP_
#define KESSRA_LAYERS_WINDOW_DATA_FAMILY_HPP_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/window_file.hpp"

namespace kessra {

// How the loader cuts the items of a batch.
struct WindowCropSettings {
  int batch_size = 0;
  float fg_fraction = 0.25f;
  float scale = 1;
  int crop_width = 0;
  int crop_height = 0;
  int context_pad_width = 0;
  int context_pad_height = 0;
  bool square = false;     // crop_mode "square"
  bool mirror = false;     // mirror each item with probability 1/2
  bool occlusion = false;  // occlude foreground items with probability 1/2
  // A window that is not widened is clipped to its image like a widened one;
  // otherwise it is cut out as it is and must lie inside its image.
  bool clip_unwidened = false;
  // The crop's row offset in the mean image is its column offset, (mean
  // width - crop width) / 2, instead of (mean height - crop height) / 2.
  bool mean_row_offset_of_width = false;
};

// What reading the window file takes from a layer's settings; `label_check`
// is the text a foreground label below 1 fails with.
template <typename Param>
WindowFileSettings ReadWindowFileSettings(const Param& param,
                                          const char* label_check) {
  WindowFileSettings settings;
  settings.source = param.source();
  settings.root_folder = param.root_folder();
  settings.cache_images = param.cache_images();
  settings.fg_threshold = param.fg_threshold();
  settings.bg_threshold = param.bg_threshold();
  settings.fg_fraction = param.fg_fraction();
  settings.label_check = label_check;
  return settings;
}

template <typename Dtype>
struct WindowState {
  typedef Batch<Dtype> BatchT;
  static const int kBatches = BasePrefetchingDataLayer<Dtype>::PREFETCH_COUNT;

  // Seeds the layer's own generator with one draw of the set-up thread when
  // the layer draws at all, and otherwise releases it.
  void SeedGenerator(bool draws);
  // The next raw output of the layer's generator.
  unsigned int PrefetchRand();
  // Reads the window file into the lists and returns the channel count of
  // its last record.
  int ReadWindows(const WindowFileSettings& settings);
  // Stops unless both kinds of window a batch takes are there.
  void CheckWindowSupply(int batch_size, float fg_fraction,
                         const std::string& source, float fg_threshold,
                         float bg_threshold) const;
  // Shapes the data top and the batches' data to the crop and the label top
  // and the batches' single label blob to (batch_size), and logs them (the
  // label shape with `log_label`).
  void ShapeTops(int batch_size, int channels, int crop_height, int crop_width,
                 bool log_label, const std::vector<Blob<Dtype>*>& top,
                 BatchT* batches);
  // Logs and reads the mean image of `mean_file` into data_mean_.
  void LoadMeanFile(const std::string& mean_file);
  // Notes whether the transform settings give mean values and, with them,
  // refuses them beside a mean file and spreads a single one to every
  // channel.
  void ReadMeanValues(const TransformationParameter& transform, int channels);

  // Fills a batch: the background items first, then the foreground share,
  // each a drawn window cut out, maybe mirrored and occluded, mean-subtracted
  // and scaled; places no crop covers stay 0.
  // `draw` is the layer's PrefetchRand.
  void LoadBatch(const WindowCropSettings& settings,
                 const std::function<unsigned int()>& draw, BatchT* batch);

  shared_ptr<Kessra::RNG> prefetch_rng_;
  std::vector<std::pair<std::string, std::vector<int> > > image_database_;
  // Windows as read by ReadWindowFile, fields in WindowField order.
  std::vector<std::vector<float> > foreground_windows_;
  std::vector<std::vector<float> > background_windows_;
  Blob<Dtype> data_mean_;
  std::vector<Dtype> mean_values_;
  bool has_mean_file_ = false;
  bool has_mean_values_ = false;
  bool cache_images_ = false;
  std::vector<std::pair<std::string, Datum> > image_cache_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_WINDOW_DATA_FAMILY_HPP_
