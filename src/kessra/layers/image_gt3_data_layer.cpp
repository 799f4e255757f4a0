/*
 * Loads batches of images with label maps made from their boxes, under a template that can change
 * shape from batch to batch. Setup reads the window file, splits the records into tall and wide
 * ones and shapes the tops; load_batch then walks gt_.image_list_ and plans, copies and labels one
 * image per item. When short and long sizes are set, the first image of a batch turns the template
 * and the other items follow it. Aspect shuffling keeps images of like orientation together, so a
 * batch mixes them only where two groups meet. The list position carries over between batches.
 */
#include "kessra/layers/image_gt3_data_layer.hpp"

#include <opencv2/core/core.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/image_gt_data_family.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

template <typename Dtype>
ImageGt3DataLayer<Dtype>::~ImageGt3DataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void ImageGt3DataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const char* const param_name = "image_gt3_data_param";
  const ImageGt3DataParameter& param =
      this->layer_param_.image_gt3_data_param();
  // A side of 0 would scale every image to nothing.
  if (param.has_short_size()) {
    CHECK_GT(param.short_size(), 0u) << "short_size must be positive";
  }
  if (param.has_long_size()) {
    CHECK_GT(param.long_size(), 0u) << "long_size must be positive";
  }
  DetectionWindowSettings window_settings = ImageGtWindowSettings(param);
  window_settings.fg_img_multiple = 1;  // every record is used once
  window_settings.log_entry_count = false;
  gt_.cache_images_ = param.cache_images();
  // Has to come before the shuffles below, which draw from this generator.
  gt_.SeedGenerator();

  DetectionImageDatabase db = ReadDetectionWindowFile(window_settings);
  // The list holds image indices and uses them as positions in the lists
  // below, so they must be the records' positions.
  for (size_t i = 0; i < db.image_indices.size(); ++i) {
    CHECK_EQ(db.image_indices[i], static_cast<int>(i))
        << "Record " << i << " of window file " << param.source()
        << " has image index " << db.image_indices[i]
        << ": ImageGt3Data needs the indices 0, 1, 2, ... in file order";
  }
  // This moves the records, boxes, regions and cache out of db, so from here on they are read
  // through gt_. The image indices and the channel count are not moved and are still read from db
  // below.
  gt_.TakeDatabase(&db);
  std::vector<int>& image_list_ = gt_.image_list_;
  // The list taken from db is dropped and rebuilt with one entry per record. load_batch wraps
  // list_id_ at the number of records, so the list must be exactly that long.
  image_list_.clear();
  longer_height_list_.clear();
  longer_width_list_.clear();
  for (size_t i = 0; i < gt_.image_database_.size(); ++i) {
    const int index = db.image_indices[i];
    image_list_.push_back(index);
    const std::vector<int>& size = gt_.image_database_[i].second;
    // A square image, say 500 by 500, joins the height list. load_batch agrees with this: there,
    // only an image with fewer rows than columns counts as landscape.
    if (size[1] < size[2]) {
      longer_width_list_.push_back(index);
    } else {
      longer_height_list_.push_back(index);
    }
  }
  CHECK(image_list_.size() ==
        longer_height_list_.size() + longer_width_list_.size());

  gt_.shuffle_ = param.shuffle();
  aspect_shuffle_ = param.aspect_shuffle();
  // With both settings on, only the grouped shuffle runs, both here and at each restart in
  // load_batch.
  if (aspect_shuffle_) {
    LOG(INFO) << "Aspect shuffling data";
    ShuffleAspectGroupList();
  } else if (gt_.shuffle_) {
    LOG(INFO) << "Shuffling data";
    ShuffleList();
  }
  gt_.list_id_ = 0;

  CheckImageGtChannels(type(), db);
  // A resize needs both sides to be set, and load_batch gives way to the short and long sizes when
  // those are set too.
  resize_ = param.has_resize_width() && param.has_resize_height();
  resize_width_ =
      SettingAsInt(param.resize_width(), "image_gt3_data_param.resize_width");
  resize_height_ =
      SettingAsInt(param.resize_height(), "image_gt3_data_param.resize_height");
  int template_width = 0;
  int template_height = 0;
  ReadImageGtTemplate(param, param_name, db, &template_width, &template_height);
  short_long_ = param.has_short_size() && param.has_long_size();
  short_size_ =
      SettingAsInt(param.short_size(), "image_gt3_data_param.short_size");
  long_size_ =
      SettingAsInt(param.long_size(), "image_gt3_data_param.long_size");
  // The two sizes replace the template read above: 600 and 1000 start as 600 wide and 1000 high.
  if (short_long_) {
    // Portrait until the first batch turns it.
    template_width = short_size_;
    template_height = long_size_;
  }

  gt_.SetUpTops(param, type(), param_name, db.channels, template_height,
                template_width, true, param.output_gt_boxes(),
                this->transform_param_, top, this->batches_);
  // An image smaller than the template is now placed inside it with zeros around it, where
  // PlanItemGeometry would otherwise stop the process. Cells that look mostly at those zeros are
  // then left out of the labels.
  gt_.sampling_.fit_smaller_images = true;
  gt_.sampling_.exclude_border_cells = true;
}

template <typename Dtype>
unsigned int ImageGt3DataLayer<Dtype>::PrefetchRand() {
  return gt_.PrefetchRand();
}

template <typename Dtype>
void ImageGt3DataLayer<Dtype>::ShuffleList() {
  gt_.ShuffleList();
}

// Shuffles the tall and the wide records apart from each other, then lets one draw decide which
// group leads the list. With 3 tall and 2 wide records and an odd draw, positions 0 to 2 hold the
// tall ones and 3 to 4 the wide ones.
template <typename Dtype>
void ImageGt3DataLayer<Dtype>::ShuffleAspectGroupList() {
  rng_t* prefetch_rng = static_cast<rng_t*>(gt_.prefetch_rng_->generator());
  shuffle(longer_height_list_.begin(), longer_height_list_.end(), prefetch_rng);
  shuffle(longer_width_list_.begin(), longer_width_list_.end(), prefetch_rng);
  const bool height_first = (PrefetchRand() & 1u) != 0;
  const std::vector<int>& first =
      height_first ? longer_height_list_ : longer_width_list_;
  const std::vector<int>& second =
      height_first ? longer_width_list_ : longer_height_list_;
  // Counted before writing, so that lists that disagree stop the process
  // instead of writing past the end.
  const size_t idx = first.size() + second.size();
  CHECK(idx == gt_.image_list_.size());
  // The inner copy returns the position after the first group, which is where the second one
  // starts. Both write over existing elements, so the list must already have its full length.
  std::copy(second.begin(), second.end(),
            std::copy(first.begin(), first.end(), gt_.image_list_.begin()));
}

// Takes the next batch_size entries of the list. Each item draws its mirroring first and then
// whatever PlanItemGeometry needs, all from one generator, so adding or moving a draw changes
// every sample after it for the same seed.
template <typename Dtype>
void ImageGt3DataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  Blob<Dtype>& data = batch->data_;
  int template_width = data.width();
  int template_height = data.height();
  const int image_database_size = static_cast<int>(gt_.image_database_.size());
  CHECK_EQ(image_database_size, gt_.windows_.size());
  CHECK_EQ(image_database_size, gt_.roni_windows_.size());

  LabelMaps<Dtype> maps;
  maps.label_channel = gt_.label_channel_;
  // Only sized here. The pointers are filled in at the first item, after the label blobs have been
  // reshaped, because one taken earlier could not be relied on.
  maps.data.resize(gt_.label_blob_num_);
  maps.spatial_dims.resize(gt_.label_blob_num_);
  gt_.rows_.clear();
  std::vector<GtBoxRow>* const rows =
      gt_.output_gt_boxes_ ? &gt_.rows_ : nullptr;
  const DrawSource draw = [this]() { return PrefetchRand(); };
  for (int item = 0; item < gt_.sampling_.batch_size; ++item) {
    CHECK_GT(image_database_size, gt_.list_id_);
    const int e = gt_.image_list_[gt_.list_id_];
    // Boxes and regions are copied because planning moves them in place and the label step sets
    // flags on the boxes. Working on the stored ones would pile up the changes from one pass over
    // the list to the next.
    BoxList boxes = gt_.windows_[e];
    BoxList regions = gt_.roni_windows_[e];
    const bool mirror = DrawMirror(gt_.sampling_, draw);

    const std::string& path = gt_.image_database_[e].first;
    const cv::Mat image = gt_.ReadImage(e);
    // An item without its image would hand over zeros, or the shapes and
    // contents of another batch, as if they were this one.
    if (!image.data) {
      if (gt_.cache_images_) LOG(FATAL) << "Could not decode image " << path;
      LOG(FATAL) << "Could not open or find file " << path;
    }

    // The resize step: by the short side under a template turned by the
    // batch's first item, or to the settings' size.
    gt_.sampling_.resize = false;
    if (short_long_) {
      // With short_size 600, an image 1000 wide and 500 high gives f = 1.2 and is resized to 1200
      // by 600. The long side is not limited to long_size; what exceeds the template is cut off
      // when the image is placed.
      const float f = static_cast<float>(short_size_) /
                      static_cast<float>(std::min(image.rows, image.cols));
      gt_.sampling_.resize = true;
      gt_.sampling_.resize_width =
          static_cast<int>(std::round(static_cast<float>(image.cols) * f));
      gt_.sampling_.resize_height =
          static_cast<int>(std::round(static_cast<float>(image.rows) * f));
      // All items share one blob, so only the first can turn the template. A portrait image in a
      // landscape batch is typically cropped in height and padded in width.
      if (item == 0) {
        const bool landscape = image.rows < image.cols;
        template_height = landscape ? short_size_ : long_size_;
        template_width = landscape ? long_size_ : short_size_;
      }
    } else if (resize_) {
      gt_.sampling_.resize = true;
      gt_.sampling_.resize_width = resize_width_;
      gt_.sampling_.resize_height = resize_height_;
    }

    const ItemGeometry geometry = PlanItemGeometry(
        gt_.sampling_, template_width, template_height, image.cols, image.rows,
        mirror, &boxes, &regions, draw);

    if (item == 0) {
      // The batch takes the shape of its template before any pixel lands.
      data.Reshape(gt_.sampling_.batch_size, data.channels(), template_height,
                   template_width);
      // WriteItemPixels touches only the copied block, so the zeros around a smaller image come
      // from this clearing.
      kessra_set(data.count(), Dtype(0), data.mutable_cpu_data());
      for (int j = 0; j < gt_.label_blob_num_; ++j) {
        Blob<Dtype>& label = *batch->labels_[j];
        label.Reshape(gt_.sampling_.batch_size, gt_.label_channel_,
                      LabelMapSide(template_height, gt_.downsample_rates_[j]),
                      LabelMapSide(template_width, gt_.downsample_rates_[j]));
        kessra_set(label.count(), Dtype(0), label.mutable_cpu_data());
        maps.spatial_dims[j] = label.height() * label.width();
        maps.data[j] = label.mutable_cpu_data();
      }
    }

    const cv::Mat scaled = ApplyItemGeometry(image, geometry);
    WriteItemPixels(scaled, geometry, template_width, template_height,
                    gt_.mean_values_, gt_.sampling_.scale,
                    data.mutable_cpu_data() + data.offset(item));
    BuildItemLabelMaps(gt_.sampling_, geometry, template_width, template_height,
                       item, &boxes, regions, maps, rows);

    ++gt_.list_id_;
    // The end of the list can fall inside a batch. With 10 records and batches of 4, the third
    // batch takes the last two records and then the first two of the new order.
    if (gt_.list_id_ >= image_database_size) {
      LOG(INFO) << "Restarting data prefetching from start.";
      gt_.list_id_ = 0;
      if (aspect_shuffle_) {
        LOG(INFO) << "Restarting aspect group shuffling data.";
        ShuffleAspectGroupList();
      } else if (gt_.shuffle_) {
        LOG(INFO) << "Restarting shuffling data.";
        ShuffleList();
      }
    }
  }
  // The list is written last because its number of rows is known only after every item has added
  // its boxes.
  if (gt_.output_gt_boxes_) {
    WriteGtBoxList(gt_.rows_, batch->labels_[gt_.label_blob_num_].get());
  }
}

INSTANTIATE_CLASS(ImageGt3DataLayer);
REGISTER_LAYER_CLASS(ImageGt3Data);

}  // namespace kessra
