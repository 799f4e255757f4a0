/*
 * Measures a detector that predicts class scores and box offsets for every cell of a map.
 * Forward_cpu checks the layouts of both blobs, then ClassAccuracies yields the top-k accuracy
 * over the counted cells and over the positive ones, and MeanOverlap the mean IoU of the decoded
 * boxes. A measure without a single cell to count is reported as -1. On request Dump also writes
 * the raw predictions to a text file, in a directory that all layers share behind a mutex.
 */
#include "kessra/layers/detection_accuracy_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/cell_box.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/files.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// A static inside a function is built at its first use, so the mutex is ready even for a call made
// while other globals are still being initialized.
std::mutex& DumpDirectoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// To be touched only with DumpDirectoryMutex held. An empty value means that no directory has been
// settled yet.
std::string& DumpDirectoryValue() {
  static std::string directory;
  return directory;
}

}  // namespace

// Settles on the working directory at the first call and keeps it, so a later change of directory
// does not move the dumps. Returns a copy, which stays valid after the lock is gone.
std::string DetectionDumpDirectory() {
  std::lock_guard<std::mutex> lock(DumpDirectoryMutex());
  std::string& directory = DumpDirectoryValue();
  if (directory.empty()) {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    // If the working directory cannot be found, a relative path stands in for it.
    directory = error ? std::string("./") : current.string() + "/";
  }
  return directory;
}

void SetDetectionDumpDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(DumpDirectoryMutex());
  std::string value = directory;
  // Dump appends the file name directly, so "out" must become "out/". The test for empty comes
  // first because back() needs at least one character.
  if (value.empty() || value.back() != '/') value += '/';
  DumpDirectoryValue() = value;
}

template <typename Dtype>
void DetectionAccuracyLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  const DetectionAccuracyParameter& param =
      this->layer_param_.detection_accuracy_param();
  cls_num_ = SettingAsInt(param.cls_num(), "detection_accuracy_param.cls_num");
  coord_num_ =
      SettingAsInt(param.coord_num(), "detection_accuracy_param.coord_num");
  field_h_ = SettingAsInt(param.field_h(), "detection_accuracy_param.field_h");
  field_w_ = SettingAsInt(param.field_w(), "detection_accuracy_param.field_w");
  downsample_rate_ = SettingAsInt(param.downsample_rate(),
                                  "detection_accuracy_param.downsample_rate");
  top_k_ = SettingAsInt(param.top_k(), "detection_accuracy_param.top_k");
  objectness_ = param.objectness();
  // Without an ignore label in the parameters ignore_label_ is just a filler, so each use tests
  // has_ignore_label_ first.
  has_ignore_label_ = this->layer_param_.loss_param().has_ignore_label();
  ignore_label_ =
      has_ignore_label_ ? this->layer_param_.loss_param().ignore_label() : 0;
  // The best top_k classes are picked among cls_num, and the box pass reads
  // four offsets and four ground-truth values per cell.
  CHECK(top_k_ <= cls_num_) << type() << " Layer takes a top_k of at most "
                            << "cls_num (" << cls_num_ << ").";
  CHECK_GE(coord_num_, 4) << type()
                          << " Layer needs coord_num of at least 4 (x, y, "
                             "width and height offsets).";
  // The channel check adds the two counts as ints.
  SizeAsInt(int64_t{cls_num_} + coord_num_,
            "detection_accuracy_param.cls_num + "
            "detection_accuracy_param.coord_num");
}

template <typename Dtype>
void DetectionAccuracyLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  const int height = bottom[0]->height();
  const int width = bottom[0]->width();
  CHECK_EQ(num, bottom[1]->num());
  CHECK_EQ(height, bottom[1]->height());
  CHECK_EQ(width, bottom[1]->width());
  // clang-format off
  CHECK((cls_num_+coord_num_)==channels)
      << "the channels dimensions don't match";
  // clang-format on
  if (objectness_) {
    CHECK_EQ(2, cls_num_);
  }
  // The first output holds the overall and the positive accuracy. The mean IoU is written only if
  // the net asks for a second output.
  top[0]->Reshape(1, 1, 1, 2);
  if (top.size() == 2) top[1]->Reshape(1, 1, 1, 1);
}

// Label and score maps are stored channel by channel, so the values of one cell lie spatial_dim
// apart. The outputs are written only when there was something to count; otherwise the caller's
// starting values remain.
template <typename Dtype>
void DetectionAccuracyLayer<Dtype>::ClassAccuracies(
    const Maps& maps, Dtype* accuracy, Dtype* positive_accuracy) const {
  const float bg_threshold =
      this->layer_param_.detection_accuracy_param().bg_threshold();
  const int spatial_dim = maps.height * maps.width;
  int counted = 0;
  int positives = 0;
  Dtype correct = 0;
  Dtype positive_correct = 0;
  std::vector<std::pair<Dtype, int>> scores(cls_num_);
  for (int n = 0; n < maps.num; ++n) {
    const Dtype* item_label = maps.label + n * maps.label_dim;
    const Dtype* item_score = maps.prediction + n * maps.bottom_dim;
    for (int j = 0; j < spatial_dim; ++j) {
      int label_value = ClassIndex(item_label[j]);
      // Under objectness a cell of class 7 is correct when score 1 ranks among the best top_k.
      if (objectness_ && label_value > 0) label_value = 1;
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      if (label_value != 0) {
        ++positives;
      } else if (item_label[(coord_num_ + 1) * spatial_dim + j] >=
                 bg_threshold) {
        continue;
      }
      ++counted;
      for (int k = 0; k < cls_num_; ++k) {
        // In a 2 x 3 map, class 2 of cell 4 is read at 2 * 6 + 4 = 16. The pair keeps the class
        // index attached while the scores are sorted.
        scores[k] = std::make_pair(item_score[k * spatial_dim + j], k);
      }
      // Of equal scores the larger class index ranks higher.
      std::partial_sort(scores.begin(), scores.begin() + top_k_, scores.end(),
                        std::greater<std::pair<Dtype, int>>());
      // Scores 0.2, 0.5 and 0.3 with a top_k of 2 leave classes 1 and 2 in front, so label 2 is a
      // hit and label 0 a miss.
      for (int k = 0; k < top_k_; ++k) {
        if (scores[k].second != label_value) continue;
        correct += 1;
        if (label_value != 0) positive_correct += 1;
        break;
      }
    }
  }
  if (counted > 0) *accuracy = correct / counted;
  if (positives > 0) *positive_accuracy = positive_correct / positives;
}

// Averages over the cells with an object, skipping background and ignored labels. There is no
// selection by score: each such cell is compared with the ground truth of that same cell.
template <typename Dtype>
Dtype DetectionAccuracyLayer<Dtype>::MeanOverlap(const Maps& maps) const {
  const DetectionAccuracyParameter& param =
      this->layer_param_.detection_accuracy_param();
  const OffsetRanges<Dtype> ranges(param.field_xyr(), param.field_whr());
  const Dtype rate = static_cast<Dtype>(downsample_rate_);
  const Dtype field_w = static_cast<Dtype>(field_w_);
  const Dtype field_h = static_cast<Dtype>(field_h_);
  const int height = maps.height;
  const int width = maps.width;
  const int spatial_dim = height * width;
  Dtype iou_sum = 0;
  int iou_count = 0;
  for (int n = 0; n < maps.num; ++n) {
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        const int j = r * width + c;
        const Dtype* cell = maps.label + n * maps.label_dim + j;
        const int label_value = ClassIndex(cell[0]);
        if (label_value == 0) continue;
        if (has_ignore_label_ && label_value == ignore_label_) continue;
        // The offsets follow the cls_num_ class channels, so those are stepped over first.
        const Dtype* offset =
            maps.prediction + n * maps.bottom_dim + cls_num_ * spatial_dim + j;
        const CellBox<Dtype> box = DecodeCellBox(
            offset, spatial_dim, r, c, rate, field_w, field_h, ranges);
        // Label channels 1 to 4 hold centre x, centre y, width and height, while BoxIOU is given a
        // corner and a size. A centre of 50 and a width of 20 give a left edge of 40.
        const Dtype gt_w = cell[3 * spatial_dim];
        const Dtype gt_h = cell[4 * spatial_dim];
        const Dtype gt_x = cell[spatial_dim] - Dtype(0.5) * gt_w;
        const Dtype gt_y = cell[2 * spatial_dim] - Dtype(0.5) * gt_h;
        iou_sum +=
            BoxIOU(box.cx - Dtype(0.5) * box.w, box.cy - Dtype(0.5) * box.h,
                   box.w, box.h, gt_x, gt_y, gt_w, gt_h, std::string("IOU"));
        ++iou_count;
      }
    }
  }
  return iou_count > 0 ? iou_sum / iou_count : Dtype(-1);
}

template <typename Dtype>
void DetectionAccuracyLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const DetectionAccuracyParameter& param =
      this->layer_param_.detection_accuracy_param();
  const int num = bottom[0]->num();
  const int height = bottom[0]->height();
  const int width = bottom[0]->width();
  const int spatial_dim = height * width;
  // These values survive when the batch or map is empty or no cell qualifies, which sets "nothing
  // measured" apart from a true accuracy of 0.
  Dtype accuracy = -1;
  Dtype positive_accuracy = -1;
  Dtype mean_iou = -1;
  // An empty batch has no per-item sizes to check.
  if (num >= 1) {
    // Dividing by num is the reason for the guard above. The sizes found here must match the
    // channel layout the two measures index by, or they would read beyond the blobs.
    const int bottom_dim = bottom[0]->count() / num;
    const int label_dim = bottom[1]->count() / num;
    const int cls_dim = cls_num_ * spatial_dim;
    const int coord_dim = coord_num_ * spatial_dim;
    // clang-format off
    CHECK((cls_dim+coord_dim)==bottom_dim)
        << "the bottom dimensions don't fit";
    // clang-format on
    // clang-format off
    CHECK((2*spatial_dim+coord_dim)==label_dim)
        << "the label dimensions don't fit";
    // clang-format on
    Maps maps;
    // An empty map has no memory to read, and no cell.
    maps.prediction = bottom[0]->count() > 0 ? bottom[0]->cpu_data() : nullptr;
    maps.label = bottom[1]->count() > 0 ? bottom[1]->cpu_data() : nullptr;
    maps.num = num;
    maps.height = height;
    maps.width = width;
    maps.bottom_dim = bottom_dim;
    maps.label_dim = label_dim;
    ClassAccuracies(maps, &accuracy, &positive_accuracy);
    // Computed even when there is no second output to receive it.
    mean_iou = MeanOverlap(maps);
  }
  Dtype* top_data = top[0]->mutable_cpu_data();
  top_data[0] = accuracy;
  top_data[1] = positive_accuracy;
  if (top.size() == 2) top[1]->mutable_cpu_data()[0] = mean_iou;
  if (param.dump_output()) Dump(*bottom[0]);
}

// Writes one value per line, by item, then channel, then column. The file name carries the number
// of cells: a 14 x 14 map goes to 196_output.txt.
template <typename Dtype>
void DetectionAccuracyLayer<Dtype>::Dump(const Blob<Dtype>& prediction) {
  const int num = prediction.num();
  const int height = prediction.height();
  const int width = prediction.width();
  const int spatial_dim = height * width;
  const std::string path =
      DetectionDumpDirectory() + std::to_string(spatial_dim) + "_output.txt";
  // The dump replaces the previous one whole, as every file the framework
  // writes does: a reader never finds half a batch.
  PendingFile pending(path);
  if (pending.ok() && num > 0) {
    // The max keeps an empty map from dividing by zero. Its count of 0 then gives 0 channels, so
    // the null data pointer is never read.
    const int channels = prediction.count() / num / std::max(spatial_dim, 1);
    const Dtype* data =
        prediction.count() > 0 ? prediction.cpu_data() : nullptr;
    // Written a channel at a time, so that a large map needs little memory.
    std::ostringstream text;
    for (int n = 0; n < num && pending.ok(); ++n) {
      for (int c = 0; c < channels && pending.ok(); ++c) {
        const Dtype* channel = data + (n * channels + c) * spatial_dim;
        // Columns form the outer loop, so each channel comes out transposed against its storage: a
        // 2 x 3 map is written in the order 0, 3, 1, 4, 2, 5.
        for (int col = 0; col < width; ++col) {
          for (int row = 0; row < height; ++row) {
            text << static_cast<double>(channel[row * width + col]) << '\n';
          }
        }
        const std::string chunk = text.str();
        pending.Write(chunk.data(), chunk.size());
        // Without emptying the stream, each chunk would repeat all the channels before it.
        text.str(std::string());
      }
    }
  }
  if (pending.TryCommit()) return;
  // A test net keeps running when its dump cannot be kept; one warning says
  // so without filling the log.
  if (dump_failure_reported_) return;
  dump_failure_reported_ = true;
  LOG(WARNING) << type() << " Layer cannot write the prediction dump " << path
               << " (" << pending.reason()
               << "); the measures are not affected, and further failures "
               << "of this layer are not reported.";
}

// The measures have no gradient here, so a backward pass is accepted only as long as no bottom
// asks for one.
template <typename Dtype>
void DetectionAccuracyLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  for (const bool down : propagate_down) {
    if (down) LOG(FATAL) << "Not Implemented Yet";
  }
}

INSTANTIATE_CLASS(DetectionAccuracyLayer);
REGISTER_LAYER_CLASS(DetectionAccuracy);

}  // namespace kessra
