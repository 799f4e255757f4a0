#include "kessra/layers/image_data_layer.hpp"

#include <opencv2/core/core.hpp>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// Reads the entries of an image list: each a path (a run of characters other
// than white space) followed by a decimal label (an optional sign and digits
// that fit 32 bits; reading stops before the first other character). A path
// without such a label stops, naming the file and the path's line, rather
// than dropping the rest of the list unseen.
std::vector<std::pair<std::string, int> > ReadImageList(
    const std::string& source) {
  // The whole list is read at once: a device would be read until memory
  // runs out, and a FIFO would block the net's builder.
  CheckRegularFileIfPresent(source);
  std::ifstream infile(source.c_str(), std::ios::in | std::ios::binary);
  CHECK(infile.is_open()) << "Could not open image list " << source;
  const std::string text((std::istreambuf_iterator<char>(infile)),
                         std::istreambuf_iterator<char>());
  CHECK(!infile.bad()) << "Could not read image list " << source;

  std::vector<std::pair<std::string, int> > lines;
  const size_t end = text.size();
  size_t pos = 0;
  int line = 1;
  auto skip_space = [&]() {
    for (; pos < end && IsSpace(text[pos]); ++pos) {
      if (text[pos] == '\n') ++line;
    }
  };
  for (;;) {
    skip_space();
    if (pos == end) break;
    const int path_line = line;
    const size_t path_begin = pos;
    while (pos < end && !IsSpace(text[pos])) ++pos;
    std::string path = text.substr(path_begin, pos - path_begin);

    skip_space();
    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
    }
    const size_t digits_begin = pos;
    // Kept below 2^32 while reading, so that it cannot overflow.
    int64_t value = 0;
    for (; pos < end && IsDigit(text[pos]); ++pos) {
      if (value <= (int64_t{1} << 32)) value = value * 10 + (text[pos] - '0');
    }
    if (negative) value = -value;
    CHECK(pos > digits_begin && value >= INT32_MIN && value <= INT32_MAX)
        << "Could not read a label after " << path << " at line " << path_line
        << " of " << source;
    lines.emplace_back(std::move(path), static_cast<int>(value));
  }
  return lines;
}

// The image of a list entry, refused by name when it is not a regular file
// (which the reader would wait on or read for ever) or cannot be read.
cv::Mat ReadListedImage(const std::string& root_folder, const std::string& path,
                        int new_height, int new_width, bool is_color) {
  CheckRegularFileIfPresent(root_folder + path);
  cv::Mat cv_img =
      ReadImageToCVMat(root_folder + path, new_height, new_width, is_color);
  CHECK(cv_img.data) << "Could not load " << path;
  return cv_img;
}

}  // namespace

template <typename Dtype>
ImageDataLayer<Dtype>::~ImageDataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageDataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const ImageDataParameter& param = this->layer_param_.image_data_param();
  const int new_height =
      SettingAsInt(param.new_height(), "image_data_param.new_height");
  const int new_width =
      SettingAsInt(param.new_width(), "image_data_param.new_width");
  const bool is_color = param.is_color();
  const std::string& root_folder = param.root_folder();
  CHECK((new_height == 0 && new_width == 0) ||
        (new_height > 0 && new_width > 0))
      << "Current implementation requires new_height and new_width to be set "
         "at the same time.";

  const std::string& source = param.source();
  LOG(INFO) << "Opening file " << source;
  lines_ = ReadImageList(source);
  // The tops are shaped after an entry's image.
  CHECK(!lines_.empty()) << "Image list " << source << " holds no entries";

  if (param.shuffle()) {
    LOG(INFO) << "Shuffling data";
    const unsigned int prefetch_rng_seed = kessra_rng_rand();
    prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));
    ShuffleImages();
  }
  LOG(INFO) << "A total of " << lines_.size() << " images.";

  lines_id_ = 0;
  if (param.rand_skip()) {
    const unsigned int skip = kessra_rng_rand() % param.rand_skip();
    LOG(INFO) << "Skipping first " << skip << " data points.";
    CHECK_GT(lines_.size(), skip) << "Not enough points to skip";
    lines_id_ = static_cast<int>(skip);
  }

  const cv::Mat cv_img = ReadListedImage(root_folder, lines_[lines_id_].first,
                                         new_height, new_width, is_color);
  std::vector<int> shape = this->transformer_->InferBlobShape(cv_img);
  this->transformed_data_.Reshape(shape);

  const int batch_size =
      SettingAsInt(param.batch_size(), "image_data_param.batch_size");
  CHECK_GT(batch_size, 0) << "Positive batch size required";
  shape[0] = batch_size;
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].data_.Reshape(shape);
  }
  top[0]->Reshape(shape);
  LOG(INFO) << "output data size: " << top[0]->num() << ","
            << top[0]->channels() << "," << top[0]->height() << ","
            << top[0]->width();

  const std::vector<int> label_shape(1, batch_size);
  top[1]->Reshape(label_shape);
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].labels_.emplace_back(new Blob<Dtype>(label_shape));
  }
}

template <typename Dtype>
void ImageDataLayer<Dtype>::ShuffleImages() {
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  shuffle(lines_.begin(), lines_.end(), prefetch_rng);
}

template <typename Dtype>
void ImageDataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  CHECK(batch->data_.count());
  CHECK(this->transformed_data_.count());
  const ImageDataParameter param = this->layer_param_.image_data_param();
  const int batch_size = param.batch_size();
  const int new_height = param.new_height();
  const int new_width = param.new_width();
  const bool is_color = param.is_color();
  const std::string& root_folder = param.root_folder();

  // Every batch is shaped after its own first image.
  cv::Mat cv_img = ReadListedImage(root_folder, lines_[lines_id_].first,
                                   new_height, new_width, is_color);
  std::vector<int> shape = this->transformer_->InferBlobShape(cv_img);
  this->transformed_data_.Reshape(shape);
  shape[0] = batch_size;
  batch->data_.Reshape(shape);

  Dtype* prefetch_data = batch->data_.mutable_cpu_data();
  Dtype* prefetch_label = batch->labels_[0]->mutable_cpu_data();
  const int lines_size = static_cast<int>(lines_.size());
  for (int item_id = 0; item_id < batch_size; ++item_id) {
    CHECK_GT(lines_size, lines_id_);
    // The first item's image is the one just read for the shape.
    if (item_id > 0) {
      cv_img = ReadListedImage(root_folder, lines_[lines_id_].first, new_height,
                               new_width, is_color);
    }
    this->transformed_data_.set_cpu_data(prefetch_data +
                                         batch->data_.offset(item_id));
    this->transformer_->Transform(cv_img, &this->transformed_data_);
    prefetch_label[item_id] = static_cast<Dtype>(lines_[lines_id_].second);
    ++lines_id_;
    if (lines_id_ >= lines_size) {
      lines_id_ = 0;
      if (param.shuffle()) ShuffleImages();
    }
  }
}

INSTANTIATE_CLASS(ImageDataLayer);
REGISTER_LAYER_CLASS(ImageData);

}  // namespace kessra
