#include "kessra/layers/base_data_layer.hpp"

#include <boost/thread.hpp>

#include <vector>

#include "kessra/util/device_alternate.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
BaseDataLayer<Dtype>::BaseDataLayer(const LayerParameter& param)
    : Layer<Dtype>(param),
      transform_param_(param.transform_param()),
      with_labels_(false) {}

template <typename Dtype>
void BaseDataLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  with_labels_ = top.size() != 1;
  transformer_.reset(
      new DataTransformer<Dtype>(transform_param_, this->phase_));
  transformer_->InitRand();
  DataLayerSetUp(bottom, top);
}

template <typename Dtype>
BasePrefetchingDataLayer<Dtype>::BasePrefetchingDataLayer(
    const LayerParameter& param)
    : BaseDataLayer<Dtype>(param) {
  for (int i = 0; i < PREFETCH_COUNT; ++i) {
    free_batches_.push(&batches_[i]);
  }
}

template <typename Dtype>
void BasePrefetchingDataLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  BaseDataLayer<Dtype>::LayerSetUp(bottom, top);
  // Every buffer is allocated here, on the thread that builds the net (pinned
  // host memory in GPU mode), so that the loader allocates only when a batch
  // grows.
  for (int i = 0; i < PREFETCH_COUNT; ++i) {
    batches_[i].data_.mutable_cpu_data();
    if (this->with_labels_) {
      for (const auto& label : batches_[i].labels_) label->mutable_cpu_data();
    }
  }
  if (Kessra::mode() == Kessra::GPU) {
    for (int i = 0; i < PREFETCH_COUNT; ++i) {
      batches_[i].data_.mutable_gpu_data();
      if (this->with_labels_) {
        for (const auto& label : batches_[i].labels_) {
          label->mutable_gpu_data();
        }
      }
    }
  }
  // The loader's transforms draw from a generator of their own.
  this->transformer_->InitRand();
  StartInternalThread();
}

namespace {

// The loader's own upload stream, destroyed however the loader ends.
class LoaderStream {
 public:
  explicit LoaderStream(bool gpu) {
    // Its own stream, so that the uploads never wait for the net's work on
    // the default stream.
    if (gpu) {
      CUDA_CHECK(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking));
    }
  }
  ~LoaderStream() {
    ScopedLoggingChecks logging;
    if (stream_) CUDA_CHECK(cudaStreamDestroy(stream_));
  }
  cudaStream_t get() const { return stream_; }
  LoaderStream(const LoaderStream&) = delete;
  LoaderStream& operator=(const LoaderStream&) = delete;

 private:
  cudaStream_t stream_ = nullptr;
};

}  // namespace

template <typename Dtype>
void BasePrefetchingDataLayer<Dtype>::InternalThreadEntry() {
  const bool gpu = Kessra::mode() == Kessra::GPU;
  LoaderStream stream(gpu);
  try {
    while (!must_stop()) {
      Batch<Dtype>* batch = free_batches_.pop();
      load_batch(batch);
      if (gpu) {
        batch->data_.data()->async_gpu_push(stream.get());
        CUDA_CHECK(cudaStreamSynchronize(stream.get()));
      }
      full_batches_.push(batch);
    }
  } catch (boost::thread_interrupted&) {
    // Stopped by the layer.
  }
}

// The batches loaded before the failure still reach forward; the next one
// raises the failure. The batch the loader held stays with the layer, which
// owns every batch.
template <typename Dtype>
void BasePrefetchingDataLayer<Dtype>::InternalThreadFailed(
    const string& failure) {
  full_batches_.close(failure);
}

namespace {

// Gives a popped batch back to the free queue however forward leaves: a
// batch lost from both queues would leave the net waiting for it for ever.
template <typename Dtype>
class ReturnToFree {
 public:
  ReturnToFree(Batch<Dtype>* batch, BlockingQueue<Batch<Dtype>*>* free)
      : batch_(batch), free_(free) {}
  ~ReturnToFree() { free_->push(batch_); }
  ReturnToFree(const ReturnToFree&) = delete;
  ReturnToFree& operator=(const ReturnToFree&) = delete;

 private:
  Batch<Dtype>* batch_;
  BlockingQueue<Batch<Dtype>*>* free_;
};

}  // namespace

// In GPU mode the loader has pushed the batch's data to the device already:
// forward copies device to device, and uploads only the labels.
template <typename Dtype>
template <typename M>
void BasePrefetchingDataLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  Batch<Dtype>* batch = full_batches_.pop("Data layer prefetch queue empty");
  ReturnToFree<Dtype> give_back(batch, &free_batches_);
  // The tops take the shape of each batch: a layer may change it from one
  // batch to the next.
  top[0]->ReshapeLike(batch->data_);
  const int count = batch->data_.count();
  if (count > 0) {
    M::copy(count, M::data(batch->data_), M::mutable_data(*top[0]));
  }
  if (this->with_labels_) {
    for (size_t i = 0; i < batch->labels_.size(); ++i) {
      const Blob<Dtype>& label = *batch->labels_[i];
      Blob<Dtype>* label_top = top[i + 1];
      label_top->ReshapeLike(label);
      if (label.count() == 0) continue;
      M::copy(label.count(), M::data(label), M::mutable_data(*label_top));
    }
  }
  if constexpr (M::kGpu) {
    CUDA_CHECK(cudaStreamSynchronize(nullptr));
  }
}

template <typename Dtype>
template <typename M>
void BasePrefetchingDataLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {}

KESSRA_DEFINE_DEVICE_PASSES(BasePrefetchingDataLayer);

INSTANTIATE_CLASS(BaseDataLayer);
INSTANTIATE_CLASS(BasePrefetchingDataLayer);

}  // namespace kessra
