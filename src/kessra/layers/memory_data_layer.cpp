/*
 * Serves batches straight from arrays in memory. Data arrives either through the two feeding
 * calls, which transform items into the layer's own blobs, or through Reset, which takes the
 * caller's arrays as they are. Both ways end in Reset, which sets the array pointers, the item
 * count and the position that Forward_cpu steps through. Items fed by the first way are guarded by
 * has_new_data_ until a pass has served the last of them; only then may new ones be added or the
 * batch size be changed.
 */
#include "kessra/layers/memory_data_layer.hpp"

#include <opencv2/core/core.hpp>

#include <climits>
#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void MemoryDataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const MemoryDataParameter& param = this->layer_param_.memory_data_param();
  batch_size_ =
      SettingAsInt(param.batch_size(), "memory_data_param.batch_size");
  channels_ = SettingAsInt(param.channels(), "memory_data_param.channels");
  height_ = SettingAsInt(param.height(), "memory_data_param.height");
  width_ = SettingAsInt(param.width(), "memory_data_param.width");
  // Four settings of up to 2^31 - 1 each multiply past 64 bits; such a
  // product is refused rather than wrapped. A setting of 0 gives 0.
  const int64_t batch_values =
      SizeProduct({batch_size_, channels_, height_, width_},
                  "memory_data_param's batch_size x channels x height x width");
  CHECK(batch_values > 0)
      << "batch_size, channels, height, and width must be specified and "
         "positive in memory_data_param";
  top[0]->Reshape(batch_size_, channels_, height_, width_);
  top[1]->Reshape(std::vector<int>(1, batch_size_));
  // The shape check above bounds the batch, and so the item, by INT_MAX
  // elements.
  size_ = static_cast<int>(batch_values / batch_size_);
  added_data_.Reshape(batch_size_, channels_, height_, width_);
  added_label_.Reshape(std::vector<int>(1, batch_size_));
  // Null marks that there is nothing to serve yet; Forward_cpu refuses to run until Reset has set
  // the pointers.
  data_ = nullptr;
  labels_ = nullptr;
  n_ = 0;
  pos_ = 0;
  added_data_.cpu_data();
  added_label_.cpu_data();
}

template <typename Dtype>
void MemoryDataLayer<Dtype>::AddDatumVector(
    const std::vector<Datum>& datum_vector) {
  CHECK(!has_new_data_)
      << "Can't add data until current data has been consumed.";
  const size_t num = datum_vector.size();
  CHECK_GT(num, 0) << "There is no datum to add.";
  // With a batch size of 4, 8 items are accepted and 10 are refused, so a batch never runs past
  // the last item.
  CHECK_EQ(num % batch_size_, 0)
      << "The added data must be a multiple of the batch size.";
  // The count is cast to int for the blob shapes and for Reset.
  CHECK_LE(num, static_cast<size_t>(INT_MAX)) << "Too many items to add.";
  // The reshape below may move the arrays being served.
  data_ = nullptr;
  labels_ = nullptr;
  added_data_.Reshape(static_cast<int>(num), channels_, height_, width_);
  added_label_.Reshape(static_cast<int>(num), 1, 1, 1);
  this->transformer_->Transform(datum_vector, &added_data_);
  Dtype* top_label = added_label_.mutable_cpu_data();
  for (size_t item_id = 0; item_id < num; ++item_id) {
    top_label[item_id] = static_cast<Dtype>(datum_vector[item_id].label());
  }
  ServeAdded(num);
}

template <typename Dtype>
void MemoryDataLayer<Dtype>::AddMatVector(
    const std::vector<cv::Mat>& mat_vector, const std::vector<int>& labels) {
  CHECK(!has_new_data_)
      << "Can't add mat until current data has been consumed.";
  const size_t num = mat_vector.size();
  CHECK_GT(num, 0) << "There is no mat to add";
  CHECK_EQ(num % batch_size_, 0)
      << "The added data must be a multiple of the batch size.";
  CHECK_LE(num, static_cast<size_t>(INT_MAX)) << "Too many items to add.";
  // One label per image: a shorter list would be read past its end.
  CHECK_EQ(labels.size(), num) << "AddMatVector needs one label per image.";
  data_ = nullptr;
  labels_ = nullptr;
  added_data_.Reshape(static_cast<int>(num), channels_, height_, width_);
  added_label_.Reshape(static_cast<int>(num), 1, 1, 1);
  this->transformer_->Transform(mat_vector, &added_data_);
  Dtype* top_label = added_label_.mutable_cpu_data();
  for (size_t item_id = 0; item_id < num; ++item_id) {
    top_label[item_id] = static_cast<Dtype>(labels[item_id]);
  }
  ServeAdded(num);
}

// Reset leaves has_new_data_ alone, so the flag is raised here, for the layer's own blobs only.
template <typename Dtype>
void MemoryDataLayer<Dtype>::ServeAdded(size_t num) {
  Reset(added_data_.mutable_cpu_data(), added_label_.mutable_cpu_data(),
        static_cast<int>(num));
  has_new_data_ = true;
}

// Keeps the two pointers without copying, so the arrays must stay alive and in place while they
// are served. data must hold n * size_ values and labels n values.
template <typename Dtype>
void MemoryDataLayer<Dtype>::Reset(Dtype* data, Dtype* labels, int n) {
  CHECK(data);
  CHECK(labels);
  // A forward pass steps through the items modulo their count.
  CHECK_GT(n, 0) << "n must be positive";
  CHECK_EQ(n % batch_size_, 0) << "n must be a multiple of batch size";
  if (this->layer_param_.has_transform_param()) {
    LOG(WARNING) << this->type() << " does not transform array data on Reset()";
  }
  data_ = data;
  labels_ = labels;
  n_ = n;
  pos_ = 0;
}

// Drops whatever was being served, so data has to be supplied again before the next forward pass.
// size_ stays as it is, because it counts the values of one item.
template <typename Dtype>
void MemoryDataLayer<Dtype>::set_batch_size(int new_size) {
  CHECK(!has_new_data_)
      << "Can't change batch_size until current data has been consumed.";
  // The remainder checks of Reset and the feeding calls divide by it.
  CHECK_GT(new_size, 0) << "batch_size must be positive";
  batch_size_ = new_size;
  data_ = nullptr;
  labels_ = nullptr;
  n_ = 0;
  pos_ = 0;
  added_data_.Reshape(batch_size_, channels_, height_, width_);
  added_label_.Reshape(batch_size_, 1, 1, 1);
}

template <typename Dtype>
void MemoryDataLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  CHECK(data_) << "MemoryDataLayer needs to be initalized by calling Reset";
  top[0]->Reshape(batch_size_, channels_, height_, width_);
  top[1]->Reshape(batch_size_, 1, 1, 1);
  // The offset is computed in 64 bits: item 50000 of 150528 values starts at 7526400000, far
  // beyond an int. The tops are handed pointers into the arrays.
  top[0]->set_cpu_data(data_ + pos_ * static_cast<uint64_t>(size_));
  top[1]->set_cpu_data(labels_ + pos_);
  // Widened so that the sum cannot overflow before the remainder is taken. With 8 items and a
  // batch of 4, the position goes 0, 4, 0; the second pass lowers the flag. If nothing new is
  // added, the same items are served again from the start.
  pos_ =
      (pos_ + static_cast<uint64_t>(batch_size_)) % static_cast<uint64_t>(n_);
  if (pos_ == 0) has_new_data_ = false;
}

INSTANTIATE_CLASS(MemoryDataLayer);
REGISTER_LAYER_CLASS(MemoryData);

}  // namespace kessra
