#include "kessra/layers/window_data_layer.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

namespace {

// The nearest integer, halves away from zero.
template <typename Dtype>
int Round(Dtype v) {
  return static_cast<int>(std::round(v));
}

}  // namespace

template <typename Dtype>
WindowDataLayer<Dtype>::~WindowDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void WindowDataLayer<Dtype>::DataLayerSetUp(
    const vector<Blob<Dtype>*>& /*bottom*/, const vector<Blob<Dtype>*>& top) {
  const WindowDataParameter& param = this->layer_param_.window_data_param();
  const TransformationParameter& transform = this->layer_param_.transform_param();
  LOG(INFO) << "Window data layer:" << std::endl
            << "  foreground (object) overlap threshold: "
            << param.fg_threshold() << std::endl
            << "  background (non-object) overlap threshold: "
            << param.bg_threshold() << std::endl
            << "  foreground sampling fraction: " << param.fg_fraction()
            << std::endl
            << "  cache_images: " << param.cache_images() << std::endl
            << "  root_folder: " << param.root_folder();

  cache_images_ = param.cache_images();
  const std::string& root_folder = param.root_folder();

  if (transform.mirror() || transform.crop_size()) {
    const unsigned int prefetch_rng_seed = kessra_rng_rand();
    prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));
  }

  const std::string& source = param.source();
  CheckRegularFileIfPresent(source);
  std::ifstream infile(source.c_str());
  CHECK(infile.good()) << "Failed to open window file " << source << std::endl;

  std::map<int, int> label_hist;
  label_hist.insert(std::make_pair(0, 0));

  std::string hashtag;
  int image_index = 0, channels = 0;
  if (!(infile >> hashtag >> image_index)) {
    LOG(FATAL) << "Window file is empty";
  }
  do {
    CHECK_EQ(hashtag, "#");
    // Windows refer to their image by its position.
    CHECK_EQ(image_index, static_cast<int>(image_database_.size()))
        << "Image index " << image_index << " in " << source
        << " is not the position of its record";
    std::string image_path;
    infile >> image_path;
    image_path = root_folder + image_path;
    vector<int> image_size(3);
    infile >> image_size[0] >> image_size[1] >> image_size[2];
    CHECK(infile) << "Could not read the sizes of image " << image_path
                  << " in " << source;
    channels = image_size[0];
    image_database_.push_back(std::make_pair(image_path, image_size));

    if (cache_images_) {
      Datum datum;
      // A missing image stops here rather than when a batch needs it.
      CHECK(ReadFileToDatum(image_path, -1, &datum))
          << "Could not open or find file " << image_path;
      image_cache_.push_back(std::make_pair(image_path, datum));
    }

    int num_windows = 0;
    infile >> num_windows;
    CHECK(infile) << "Could not read the window count of image " << image_path
                  << " in " << source;
    const float fg_threshold = param.fg_threshold();
    const float bg_threshold = param.bg_threshold();
    for (int i = 0; i < num_windows; ++i) {
      int label, x1, y1, x2, y2;
      float overlap;
      infile >> label >> overlap >> x1 >> y1 >> x2 >> y2;
      // A truncated file would otherwise add windows of nothing.
      CHECK(infile) << "Could not read window " << i << " of image "
                    << image_path << " in " << source;
      CHECK(x1 <= x2 && y1 <= y2)
          << "Window " << i << " of image " << image_path << " in " << source
          << " has its corners swapped";

      vector<float> window(WindowDataLayer::NUM);
      window[WindowDataLayer::IMAGE_INDEX] = static_cast<float>(image_index);
      window[WindowDataLayer::LABEL] = static_cast<float>(label);
      window[WindowDataLayer::OVERLAP] = overlap;
      window[WindowDataLayer::X1] = static_cast<float>(x1);
      window[WindowDataLayer::Y1] = static_cast<float>(y1);
      window[WindowDataLayer::X2] = static_cast<float>(x2);
      window[WindowDataLayer::Y2] = static_cast<float>(y2);

      if (overlap >= fg_threshold) {
        const int window_label =
            static_cast<int>(window[WindowDataLayer::LABEL]);
        CHECK_GT(window_label, 0);
        foreground_windows_.push_back(window);
        label_hist.insert(std::make_pair(window_label, 0));
        label_hist[window_label]++;
      } else if (overlap < bg_threshold) {
        window[WindowDataLayer::LABEL] = 0;
        window[WindowDataLayer::OVERLAP] = 0;
        background_windows_.push_back(window);
        label_hist[0]++;
      }
    }

    if (image_index % 100 == 0) {
      LOG(INFO) << "num: " << image_index << " " << image_path << " "
                << image_size[0] << " " << image_size[1] << " "
                << image_size[2] << " "
                << "windows to process: " << num_windows;
    }
  } while (infile >> hashtag >> image_index);

  LOG(INFO) << "Number of images: " << image_index + 1;
  for (const auto& entry : label_hist) {
    LOG(INFO) << "class " << entry.first << " has " << entry.second
              << " samples";
  }
  LOG(INFO) << "Amount of context padding: " << param.context_pad();
  LOG(INFO) << "Crop mode: " << param.crop_mode();

  const int crop_size = static_cast<int>(transform.crop_size());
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
  const int batch_size = static_cast<int>(param.batch_size());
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

  const Dtype* mean = nullptr;
  int mean_off = 0, mean_width = 0, mean_height = 0;
  if (has_mean_file_) {
    mean = data_mean_.cpu_data();
    mean_width = data_mean_.width();
    mean_height = data_mean_.height();
    mean_off = (mean_width - crop_size) / 2;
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

      const std::pair<std::string, vector<int> >& image =
          image_database_[static_cast<size_t>(window[IMAGE_INDEX])];
      cv::Mat cv_img;
      if (cache_images_) {
        cv_img = DecodeDatumToCVMat(
            image_cache_[static_cast<size_t>(window[IMAGE_INDEX])].second,
            true);
        CHECK(cv_img.data) << "Could not decode file " << image.first;
      } else {
        cv_img = cv::imread(image.first, cv::IMREAD_COLOR);
        CHECK(cv_img.data) << "Could not open or find file " << image.first;
      }
      CHECK_EQ(cv_img.channels(), channels)
          << "Image " << image.first << " decodes to another channel count "
          << "than the data top's";

      int x1 = static_cast<int>(window[X1]);
      int y1 = static_cast<int>(window[Y1]);
      int x2 = static_cast<int>(window[X2]);
      int y2 = static_cast<int>(window[Y2]);
      int pad_w = 0, pad_h = 0;
      cv::Size target(crop_size, crop_size);
      if (context_pad > 0 || use_square) {
        const Dtype context_scale =
            static_cast<Dtype>(crop_size) /
            static_cast<Dtype>(crop_size - 2 * context_pad);
        Dtype half_height = static_cast<Dtype>(y2 - y1 + 1) / 2;
        Dtype half_width = static_cast<Dtype>(x2 - x1 + 1) / 2;
        const Dtype center_x = static_cast<Dtype>(x1) + half_width;
        const Dtype center_y = static_cast<Dtype>(y1) + half_height;
        if (use_square) {
          if (half_height > half_width) {
            half_width = half_height;
          } else {
            half_height = half_width;
          }
        }
        x1 = Round(center_x - half_width * context_scale);
        x2 = Round(center_x + half_width * context_scale);
        y1 = Round(center_y - half_height * context_scale);
        y2 = Round(center_y + half_height * context_scale);

        const int unclipped_width = x2 - x1 + 1;
        const int unclipped_height = y2 - y1 + 1;
        const int pad_x1 = std::max(0, -x1);
        const int pad_y1 = std::max(0, -y1);
        const int pad_x2 = std::max(0, x2 - cv_img.cols + 1);
        const int pad_y2 = std::max(0, y2 - cv_img.rows + 1);
        x1 += pad_x1;
        x2 -= pad_x2;
        y1 += pad_y1;
        y2 -= pad_y2;
        CHECK_GT(x1, -1);
        CHECK_GT(y1, -1);
        CHECK_LT(x2, cv_img.cols);
        CHECK_LT(y2, cv_img.rows);
        // A window wholly outside its image has nothing left to cut.
        CHECK(x1 <= x2 && y1 <= y2)
            << "A window of " << image.first << " lies outside its "
            << cv_img.cols << " x " << cv_img.rows << " image";

        const Dtype scale_x =
            static_cast<Dtype>(crop_size) / static_cast<Dtype>(unclipped_width);
        const Dtype scale_y = static_cast<Dtype>(crop_size) /
                              static_cast<Dtype>(unclipped_height);
        target.width = Round(static_cast<Dtype>(x2 - x1 + 1) * scale_x);
        target.height = Round(static_cast<Dtype>(y2 - y1 + 1) * scale_y);
        pad_h = Round(static_cast<Dtype>(pad_y1) * scale_y);
        pad_w = Round(static_cast<Dtype>(do_mirror ? pad_x2 : pad_x1) *
                      scale_x);
        if (pad_h + target.height > crop_size) {
          target.height = crop_size - pad_h;
        }
        if (pad_w + target.width > crop_size) {
          target.width = crop_size - pad_w;
        }
      } else {
        // The window is cut out unclipped, so it must lie in its image.
        CHECK(x1 >= 0 && y1 >= 0 && x2 < cv_img.cols && y2 < cv_img.rows)
            << "A window of " << image.first << " reaches outside its "
            << cv_img.cols << " x " << cv_img.rows << " image";
      }

      // A crop that rounds to nothing leaves the item's zeros.
      if (target.width > 0 && target.height > 0) {
        const cv::Rect roi(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
        cv::Mat cv_cropped_img;
        cv::resize(cv_img(roi), cv_cropped_img, target, 0, 0,
                   cv::INTER_LINEAR);
        if (do_mirror) cv::flip(cv_cropped_img, cv_cropped_img, 1);

        const int img_channels = cv_cropped_img.channels();
        for (int h = 0; h < cv_cropped_img.rows; ++h) {
          const uchar* ptr = cv_cropped_img.ptr<uchar>(h);
          int img_index = 0;
          for (int w = 0; w < cv_cropped_img.cols; ++w) {
            for (int c = 0; c < img_channels; ++c) {
              const size_t top_index =
                  ((static_cast<size_t>(item_id) * channels + c) * crop_size +
                   h + pad_h) *
                      crop_size +
                  w + pad_w;
              const Dtype pixel = static_cast<Dtype>(ptr[img_index++]);
              if (mean != nullptr) {
                const size_t mean_index =
                    (static_cast<size_t>(c) * mean_height + h + mean_off +
                     pad_h) *
                        mean_width +
                    w + mean_off + pad_w;
                top_data[top_index] = (pixel - mean[mean_index]) * scale;
              } else if (has_mean_values_) {
                top_data[top_index] = (pixel - mean_values_[c]) * scale;
              } else {
                top_data[top_index] = pixel * scale;
              }
            }
          }
        }
      }
      top_label[item_id] = static_cast<Dtype>(window[LABEL]);
      ++item_id;
    }
  }
}

INSTANTIATE_CLASS(WindowDataLayer);
REGISTER_LAYER_CLASS(WindowData);

}  // namespace kessra
