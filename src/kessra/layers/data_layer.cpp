#include "kessra/layers/data_layer.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The reader makes prefetch x batch_size Datums at once and its thread waits
// for a free one before it reads: without any, set-up would wait for a
// first record for ever.
const LayerParameter& CheckedReaderParam(const LayerParameter& param) {
  const int batch_size =
      SettingAsInt(param.data_param().batch_size(), "data_param.batch_size");
  const int prefetch =
      SettingAsInt(param.data_param().prefetch(), "data_param.prefetch");
  CHECK_GT(batch_size, 0) << "Positive batch size required";
  CHECK_GT(prefetch, 0) << "Positive prefetch required";
  CHECK_LE(static_cast<int64_t>(batch_size) * prefetch,
           std::numeric_limits<int>::max())
      << "prefetch x batch_size records do not fit the reader";
  return param;
}

// The item shape of a batch from the record that begins it. The record's
// dims size the batch's buffers, so a raw record must hold what they declare
// before any blob takes them: a record of a few bytes may declare gigabytes.
template <typename Dtype>
std::vector<int> FirstRecordShape(DataTransformer<Dtype>* transformer,
                                  const Datum& datum, const string& source) {
  if (!datum.encoded()) {
    CheckDatumValues(datum, "A " + std::to_string(datum.channels()) + " x " +
                                std::to_string(datum.height()) + " x " +
                                std::to_string(datum.width()) + " record of " +
                                source);
  }
  return transformer->InferBlobShape(datum);
}

}  // namespace

template <typename Dtype>
DataLayer<Dtype>::DataLayer(const LayerParameter& param)
    : BasePrefetchingDataLayer<Dtype>(param),
      db_reader_(CheckedReaderParam(param)) {}

template <typename Dtype>
DataLayer<Dtype>::~DataLayer() {
  this->StopInternalThread();
}

template <typename Dtype>
void DataLayer<Dtype>::DataLayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const int batch_size = this->layer_param_.data_param().batch_size();
  // The first record stays queued for the loader.
  const Datum& datum = *db_reader_.full_datums().peek();
  std::vector<int> shape =
      FirstRecordShape(this->transformer_.get(), datum,
                       this->layer_param_.data_param().source());
  this->transformed_data_.Reshape(shape);
  // The loader stops on an empty item; a first record that gives one is
  // refused here, where the builder of the net learns of it.
  CHECK(this->transformed_data_.count());
  shape[0] = batch_size;
  top[0]->Reshape(shape);
  for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
    this->batches_[i].data_.Reshape(shape);
  }
  LOG(INFO) << "output data size: " << top[0]->num() << ","
            << top[0]->channels() << "," << top[0]->height() << ","
            << top[0]->width();
  if (this->with_labels_) {
    const std::vector<int> label_shape(1, batch_size);
    top[1]->Reshape(label_shape);
    for (int i = 0; i < this->PREFETCH_COUNT; ++i) {
      this->batches_[i].labels_.emplace_back(new Blob<Dtype>(label_shape));
    }
  }
}

template <typename Dtype>
void DataLayer<Dtype>::load_batch(Batch<Dtype>* batch) {
  CHECK(batch->data_.count());
  CHECK(this->transformed_data_.count());
  const int batch_size = this->layer_param_.data_param().batch_size();

  // Each batch takes its item shape from its own first record.
  std::vector<int> shape = FirstRecordShape(
      this->transformer_.get(), *db_reader_.full_datums().peek(),
      this->layer_param_.data_param().source());
  this->transformed_data_.Reshape(shape);
  shape[0] = batch_size;
  batch->data_.Reshape(shape);

  Dtype* top_data = batch->data_.mutable_cpu_data();
  Dtype* top_label =
      this->with_labels_ ? batch->labels_[0]->mutable_cpu_data() : nullptr;
  for (int item = 0; item < batch_size; ++item) {
    Datum* datum = db_reader_.full_datums().pop("Waiting for data");
    this->transformed_data_.set_cpu_data(top_data + batch->data_.offset(item));
    this->transformer_->Transform(*datum, &this->transformed_data_);
    if (this->with_labels_) {
      top_label[item] = static_cast<Dtype>(datum->label());
    }
    db_reader_.free_datums().push(datum);
  }
}

INSTANTIATE_CLASS(DataLayer);
REGISTER_LAYER_CLASS(Data);

}  // namespace kessra
