/*
 * Keeps the state that the image layers with boxes share and loads their batches when the template
 * size is fixed. TakeDatabase fills the state from a window file that has been read, and the shape
 * functions size the top and the prefetch batches. LoadFixedTemplateBatch then turns list entries
 * into pixels, label maps and, if asked for, a box list. Its place in the list, list_id_, lives on
 * between calls, and SeedGenerator has to run before any draw or shuffle.
 */
#include "kessra/layers/image_gt_data_family.hpp"

#include <opencv2/core/core.hpp>

#include <string>
#include <utility>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

// One draw from kessra_rng_rand seeds a separate generator, from which the later draws and
// shuffles are taken.
template <typename Dtype>
void ImageGtState<Dtype>::SeedGenerator() {
  const unsigned int prefetch_rng_seed = kessra_rng_rand();
  prefetch_rng_.reset(new Kessra::RNG(prefetch_rng_seed));
}

template <typename Dtype>
unsigned int ImageGtState<Dtype>::PrefetchRand() {
  CHECK(prefetch_rng_);
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  return static_cast<unsigned int>((*prefetch_rng)());
}

// Reorders only the list of indices. The records, windows, regions and cache stay in place, so an
// index keeps pointing at the same image in all of them.
template <typename Dtype>
void ImageGtState<Dtype>::ShuffleList() {
  rng_t* prefetch_rng = static_cast<rng_t*>(prefetch_rng_->generator());
  shuffle(image_list_.begin(), image_list_.end(), prefetch_rng);
}

// Moves the containers instead of copying them, so the caller must not count on their contents in
// db afterwards.
template <typename Dtype>
void ImageGtState<Dtype>::TakeDatabase(DetectionImageDatabase* db) {
  image_database_ = std::move(db->image_database);
  windows_ = std::move(db->windows);
  roni_windows_ = std::move(db->roni_windows);
  image_list_ = std::move(db->image_list);
  image_cache_ = std::move(db->image_cache);
}

// The prefetch batches get the same shape as the top, and LoadFixedTemplateBatch reads the
// template size back from them.
template <typename Dtype>
void ImageGtState<Dtype>::ShapeData(int batch_size, int channels,
                                    int template_height, int template_width,
                                    Blob<Dtype>* top, BatchT* batches) {
  top->Reshape(batch_size, channels, template_height, template_width);
  for (int i = 0; i < kBatches; ++i) {
    batches[i].data_.Reshape(batch_size, channels, template_height,
                             template_width);
  }
  LOG(INFO) << "output data size: " << top->num() << "," << top->channels()
            << "," << top->height() << "," << top->width();
}

// The box list follows the label maps, so their blobs must already be in labels_ when this appends
// one. With 4 label maps it is labels_[4] but top[5], since top[0] holds the data. The single row
// is only a start: WriteGtBoxList reshapes the blob for each batch.
template <typename Dtype>
void ImageGtState<Dtype>::ShapeGtBoxList(const std::vector<Blob<Dtype>*>& top,
                                         BatchT* batches) {
  if (!output_gt_boxes_) return;
  Blob<Dtype>* boxes = top[label_blob_num_ + 1];
  boxes->Reshape(1, 7, 1, 1);
  for (int j = 0; j < kBatches; ++j) {
    batches[j].labels_.emplace_back(new Blob<Dtype>(1, 7, 1, 1));
  }
  LOG(INFO) << "output gt boxes size: " << boxes->num() << ","
            << boxes->channels() << "," << boxes->height() << ","
            << boxes->width();
}

// Both ways ask for a colour image, because WriteItemPixels steps through three bytes per pixel. A
// failed read shows up as an image without data, which the callers check.
template <typename Dtype>
cv::Mat ImageGtState<Dtype>::ReadImage(int entry) const {
  return cache_images_ ? DecodeDatumToCVMat(image_cache_[entry].second, true)
                       : ReadImageToCVMat(image_database_[entry].first, true);
}

template <typename Dtype>
void ImageGtState<Dtype>::LoadFixedTemplateBatch(
    BatchT* batch, const DrawSource& draw,
    const std::function<void()>& shuffle) {
  Blob<Dtype>& data = batch->data_;
  const int template_width = data.width();
  const int template_height = data.height();
  // The blob still holds an earlier batch, and the pixel step writes only the copied block.
  kessra_set(data.count(), Dtype(0), data.mutable_cpu_data());
  LabelMaps<Dtype> maps;
  maps.label_channel = label_channel_;
  for (int j = 0; j < label_blob_num_; ++j) {
    Blob<Dtype>& label = *batch->labels_[j];
    maps.spatial_dims.push_back(label.height() * label.width());
    kessra_set(label.count(), Dtype(0), label.mutable_cpu_data());
    maps.data.push_back(label.mutable_cpu_data());
  }
  const int image_database_size = static_cast<int>(image_database_.size());
  CHECK_EQ(image_database_size, windows_.size());
  CHECK_EQ(image_database_size, roni_windows_.size());

  rows_.clear();
  std::vector<GtBoxRow>* const rows = output_gt_boxes_ ? &rows_ : nullptr;
  Dtype* const data_start = data.mutable_cpu_data();
  for (int item = 0; item < sampling_.batch_size; ++item) {
    CHECK_GT(image_database_size, list_id_);
    const int e = image_list_[list_id_];
    // These are copies, since the steps below change the coordinates and flags in place.
    BoxList boxes = windows_[e];
    BoxList regions = roni_windows_[e];
    const bool mirror = DrawMirror(sampling_, draw);

    const cv::Mat image = ReadImage(e);
    // An item without its image would hand over zeros, and a box list of
    // another batch, as if they were this one.
    if (!image.data) {
      LOG(FATAL) << "Could not open or find file " << image_database_[e].first;
    }

    const ItemGeometry geometry =
        PlanItemGeometry(sampling_, template_width, template_height, image.cols,
                         image.rows, mirror, &boxes, &regions, draw);
    const cv::Mat scaled = ApplyItemGeometry(image, geometry);
    WriteItemPixels(scaled, geometry, template_width, template_height,
                    mean_values_, sampling_.scale,
                    data_start + data.offset(item));
    BuildItemLabelMaps(sampling_, geometry, template_width, template_height,
                       item, &boxes, regions, maps, rows);

    ++list_id_;
    // A restart can happen in the middle of a batch; the remaining items then come from the start
    // of the list, reshuffled first if shuffling is on.
    if (list_id_ >= image_database_size) {
      LOG(INFO) << "Restarting data prefetching from start.";
      list_id_ = 0;
      if (shuffle_) {
        LOG(INFO) << "Restarting shuffling data.";
        shuffle();
      }
    }
  }
  if (output_gt_boxes_) {
    WriteGtBoxList(rows_, batch->labels_[label_blob_num_].get());
  }
}

template struct ImageGtState<float>;
template struct ImageGtState<double>;

}  // namespace kessra
