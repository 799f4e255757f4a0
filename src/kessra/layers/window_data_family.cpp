/*
 * Draws labelled windows from images and writes them as equal-sized crops into prefetch batches,
 * on behalf of the layers that hold a WindowState. Set-up calls fill the image list, the two
 * window lists and the mean, and shape the tops and batches alike; LoadBatch then reads that state
 * to fill one batch per call. For each item it picks a window, decodes the image, places and warps
 * the crop, and copies it with mean and scale. The random numbers come in through a callback, so
 * the order of the draws decides which batch a seed gives.
 */
#include "kessra/layers/window_data_family.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"
#include "kessra/util/rng.hpp"
#include "kessra/util/window_crop.hpp"

namespace kessra {

namespace {

// Zeroes block k (0 to 4) of a crop: its bottom half, left half, right
// half, bottom-left or bottom-right quarter, the halves rounded away from
// zero.
void Occlude(cv::Mat* crop, unsigned int k) {
  const int rows = crop->rows;
  const int cols = crop->cols;
  // Of 5 rows round(2.5) gives 3, so a bottom block covers rows 3 and 4, the smaller part; of 5
  // columns a left block covers columns 0 to 2, the larger part.
  const int half_rows = static_cast<int>(std::round(rows * 0.5));
  const int half_cols = static_cast<int>(std::round(cols * 0.5));
  // Each block reaches down to the last row, so only its first row and its two column edges vary.
  int row0 = 0, col0 = 0, col1 = cols;
  switch (k) {
    case 0: row0 = half_rows; break;
    case 1: col1 = half_cols; break;
    case 2: col0 = half_cols; break;
    case 3:
      row0 = half_rows;
      col1 = half_cols;
      break;
    // Stands for k = 4, the highest value that the caller's draw modulo 5 gives.
    default:
      row0 = half_rows;
      col0 = half_cols;
      break;
  }
  // A crop one pixel high rounds 0.5 up to 1, so its bottom half starts past the last row and
  // nothing is zeroed; one pixel of width does the same to a right half.
  if (row0 < rows && col0 < col1) {
    (*crop)(cv::Rect(col0, row0, col1 - col0, rows - row0)).setTo(0);
  }
}

// The window's stored corners truncated toward zero. The reader stores int
// corners as floats, and INT_MAX becomes 2^31 there: converted as it is,
// that is undefined, so a corner beyond the int range saturates.
WindowBounds StoredBounds(const std::vector<float>& window) {
  return WindowBounds{
      TruncatedInt(window[WINDOW_X1]), TruncatedInt(window[WINDOW_Y1]),
      TruncatedInt(window[WINDOW_X2]), TruncatedInt(window[WINDOW_Y2])};
}

}  // namespace

// Gives the state a generator of its own, seeded by one draw from kessra_rng_rand. Without draws
// that outer generator is not advanced, and a later PrefetchRand stops on its CHECK.
template <typename Dtype>
void WindowState<Dtype>::SeedGenerator(bool draws) {
  if (draws) {
    const unsigned int prefetch_rng_seed = kessra_rng_rand();
    prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));
  } else {
    prefetch_rng_.reset();
  }
}

template <typename Dtype>
unsigned int WindowState<Dtype>::PrefetchRand() {
  CHECK(prefetch_rng_);
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  return static_cast<unsigned int>((*prefetch_rng)());
}

// Takes over the lists of the parsed file, replacing earlier ones whole, and returns the channel
// count. The caller shapes the batches with that count, and LoadBatch holds every decoded image to
// it.
template <typename Dtype>
int WindowState<Dtype>::ReadWindows(const WindowFileSettings& settings) {
  WindowFile file = ReadWindowFile(settings);
  image_database_ = std::move(file.image_database);
  image_cache_ = std::move(file.image_cache);
  foreground_windows_ = std::move(file.foreground);
  background_windows_ = std::move(file.background);
  return file.channels;
}

// Run at set-up because LoadBatch picks a window by a remainder modulo the list's size, which an
// empty list would turn into a division by zero. A kind of window that the batch does not use may
// be missing.
template <typename Dtype>
void WindowState<Dtype>::CheckWindowSupply(int batch_size, float fg_fraction,
                                           const std::string& source,
                                           float fg_threshold,
                                           float bg_threshold) const {
  // Truncated: a batch of 10 with a fraction of 0.25 takes 2 foreground and 8 background windows.
  // LoadBatch repeats this formula, and the two must stay the same for the check to cover what is
  // drawn.
  const int num_fg =
      static_cast<int>(static_cast<float>(batch_size) * fg_fraction);
  const int num_bg = batch_size - num_fg;
  CHECK(num_fg == 0 || !foreground_windows_.empty())
      << "A batch takes " << num_fg << " foreground windows, but " << source
      << " has none with an overlap of at least " << fg_threshold;
  CHECK(num_bg == 0 || !background_windows_.empty())
      << "A batch takes " << num_bg << " background windows, but " << source
      << " has none with an overlap below " << bg_threshold;
}

template <typename Dtype>
void WindowState<Dtype>::ShapeTops(int batch_size, int channels,
                                   int crop_height, int crop_width,
                                   bool log_label,
                                   const std::vector<Blob<Dtype>*>& top,
                                   BatchT* batches) {
  top[0]->Reshape(batch_size, channels, crop_height, crop_width);
  for (int i = 0; i < kBatches; ++i) {
    batches[i].data_.Reshape(batch_size, channels, crop_height, crop_width);
  }
  LOG(INFO) << "output data size: " << top[0]->num() << ","
            << top[0]->channels() << "," << top[0]->height() << ","
            << top[0]->width();

  const std::vector<int> label_shape(1, batch_size);
  top[1]->Reshape(label_shape);
  for (int i = 0; i < kBatches; ++i) {
    // Cleared first, so that shaping again leaves one label blob in a batch and not two.
    batches[i].labels_.clear();
    batches[i].labels_.emplace_back(new Blob<Dtype>(label_shape));
  }
  if (log_label) {
    LOG(INFO) << "output label size: " << top[1]->num() << ","
              << top[1]->channels() << "," << top[1]->height() << ","
              << top[1]->width();
  }
}

// Only fills data_mean_. The caller sets has_mean_file_ and must check that the mean covers the
// crop, since LoadBatch derives its offsets without looking.
template <typename Dtype>
void WindowState<Dtype>::LoadMeanFile(const std::string& mean_file) {
  LOG(INFO) << "Loading mean file from: " << mean_file;
  BlobProto blob_proto;
  ReadProtoFromBinaryFileOrDie(mean_file.c_str(), &blob_proto);
  data_mean_.FromProto(blob_proto);
}

// Must run after has_mean_file_ is set, or a net that gives both kinds of mean would pass. A
// single value is repeated until there is one for each channel.
template <typename Dtype>
void WindowState<Dtype>::ReadMeanValues(
    const TransformationParameter& transform, int channels) {
  has_mean_values_ = transform.mean_value_size() > 0;
  if (!has_mean_values_) return;
  CHECK(has_mean_file_ == false)
      << "Cannot specify mean_file and mean_value at the same time";
  for (int c = 0; c < transform.mean_value_size(); ++c) {
    mean_values_.push_back(static_cast<Dtype>(transform.mean_value(c)));
  }
  CHECK(mean_values_.size() == 1 ||
        mean_values_.size() == static_cast<size_t>(channels))
      << "Specify either 1 mean_value or as many as channels: " << channels;
  if (channels > 1 && mean_values_.size() == 1) {
    const Dtype value = mean_values_[0];
    mean_values_.assign(channels, value);
  }
}

// Fills the batch with its background items first and the foreground ones after them. Needs
// ReadWindows, CheckWindowSupply and ShapeTops to have run. The draws of an item come in a fixed
// order: window, mirror, occlusion, block.
template <typename Dtype>
void WindowState<Dtype>::LoadBatch(const WindowCropSettings& settings,
                                   const std::function<unsigned int()>& draw,
                                   BatchT* batch) {
  Dtype* top_data = batch->data_.mutable_cpu_data();
  Dtype* top_label = batch->labels_[0]->mutable_cpu_data();
  const Dtype scale = settings.scale;
  const int crop_width = settings.crop_width;
  const int crop_height = settings.crop_height;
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
    // The crop's place in the mean image: centred in its width, and in its
    // height or at the width's offset in rows too.
    crop_mean.off_w = (crop_mean.width - crop_width) / 2;
    // With a mean 256 wide and 300 high and a 227 x 227 crop, off_w is 29 / 2 = 14; off_h is 14 as
    // well when it follows the width, and 73 / 2 = 36 when it is centred.
    crop_mean.off_h = settings.mean_row_offset_of_width
                          ? crop_mean.off_w
                          : (crop_mean.height - crop_height) / 2;
  } else if (has_mean_values_) {
    crop_mean.values = &mean_values_;
  }
  const bool widen = settings.context_pad_width > 0 ||
                     settings.context_pad_height > 0 || settings.square;

  const int num_fg = static_cast<int>(static_cast<float>(settings.batch_size) *
                                      settings.fg_fraction);
  // Indexed by is_fg: entry 0 counts the background items, entry 1 the foreground ones.
  const int num_samples[2] = {settings.batch_size - num_fg, num_fg};

  int item_id = 0;
  for (int is_fg = 0; is_fg < 2; ++is_fg) {
    const std::vector<std::vector<float> >& windows =
        is_fg ? foreground_windows_ : background_windows_;
    for (int dummy = 0; dummy < num_samples[is_fg]; ++dummy) {
      const unsigned int rand_index = draw();
      const std::vector<float>& window = windows[rand_index % windows.size()];
      // The && draws only when the option is on, so turning mirroring on or off shifts the random
      // numbers of everything after it.
      const bool do_mirror = settings.mirror && draw() % 2;
      // Drawn for background items too, although only foreground ones are occluded below.
      const bool do_occlude = settings.occlusion && draw() % 2;

      // Set-up made every index the position of its record.
      const size_t image_index =
          static_cast<size_t>(window[WINDOW_IMAGE_INDEX]);
      const std::pair<std::string, std::vector<int> >& image =
          image_database_[image_index];
      cv::Mat cv_img;
      // The cache spares the file access, not the decoding: its record is decoded again for every
      // item that uses it.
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

      WindowBounds bounds = StoredBounds(window);
      if (widen) {
        bounds = ExpandWindow<Dtype>(
            bounds, crop_width, crop_height, settings.context_pad_width,
            settings.context_pad_height, settings.square);
      }
      WindowPlacement placement;
      if (widen || settings.clip_unwidened) {
        // A window reaching past the image is clipped, its missing part
        // left as zeros.
        placement = PlaceWindow<Dtype>(bounds, cv_img, crop_width, crop_height,
                                       do_mirror, image.first);
      } else {
        // The window is cut out unclipped, so it must lie in its image.
        CHECK(bounds.x1 >= 0 && bounds.y1 >= 0 && bounds.x2 < cv_img.cols &&
              bounds.y2 < cv_img.rows)
            << "A window of " << image.first << " reaches outside its "
            << cv_img.cols << " x " << cv_img.rows << " image";
        // The corners are inclusive, hence the + 1: x1 = 10 and x2 = 19 make a region 10 wide. For
        // the same reason x2 must be less than the column count above.
        placement.region =
            cv::Rect(static_cast<int>(bounds.x1), static_cast<int>(bounds.y1),
                     static_cast<int>(bounds.x2 - bounds.x1 + 1),
                     static_cast<int>(bounds.y2 - bounds.y1 + 1));
        placement.target = cv::Size(crop_width, crop_height);
      }

      // The block is drawn even for a crop that rounds to nothing, so that
      // the draws of later items do not depend on it.
      const bool occlude = is_fg && do_occlude;
      const unsigned int block = occlude ? draw() % 5 : 0;
      // A crop that rounds to nothing leaves the item's zeros.
      if (placement.target.width > 0 && placement.target.height > 0) {
        cv::Mat crop = WarpWindow(cv_img, placement, do_mirror);
        // Done before the copy, so a blocked pixel counts as a black one and still gets the mean
        // and the scale, unlike the places that no crop covers.
        if (occlude) Occlude(&crop, block);
        CopyCrop(crop, placement, item_id, channels, crop_height, crop_width,
                 crop_mean, scale, top_data);
      }
      // Written even when the crop rounded to nothing: the item is then zeros with its window's
      // label.
      top_label[item_id] = static_cast<Dtype>(window[WINDOW_LABEL]);
      ++item_id;
    }
  }
}

template struct WindowState<float>;
template struct WindowState<double>;

}  // namespace kessra
