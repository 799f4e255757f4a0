#ifndef KESSRA_LAYERS_BASE_DATA_LAYER_HPP_
#define KESSRA_LAYERS_BASE_DATA_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/data_transformer.hpp"
#include "kessra/internal_thread.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/blocking_queue.hpp"

namespace kessra {

// The base of every layer that brings data into a net from outside it: no
// bottoms, nothing to reshape from and no gradient to give back. Its set-up
// builds the transformer before the concrete layer's DataLayerSetUp, which
// shapes the tops.
template <typename Dtype>
class BaseDataLayer : public Layer<Dtype> {
 public:
  explicit BaseDataLayer(const LayerParameter& param);
  ~BaseDataLayer() override {}
  // Two or more tops carry labels after the data.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  // Shapes top 0 and, with labels, the label tops; the transformer exists and
  // is seeded when it runs.
  virtual void DataLayerSetUp(const std::vector<Blob<Dtype>*>& /*bottom*/,
                              const std::vector<Blob<Dtype>*>& /*top*/) {}
  bool ShareInParallel() const override { return true; }
  // Data layers shape their tops themselves, in set-up and forward.
  void Reshape(const std::vector<Blob<Dtype>*>& /*bottom*/,
               const std::vector<Blob<Dtype>*>& /*top*/) override {}

 protected:
  void Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                    const std::vector<bool>& /*propagate_down*/,
                    const std::vector<Blob<Dtype>*>& /*bottom*/) override {}
  void Backward_gpu(const std::vector<Blob<Dtype>*>& /*top*/,
                    const std::vector<bool>& /*propagate_down*/,
                    const std::vector<Blob<Dtype>*>& /*bottom*/) override {}

  TransformationParameter transform_param_;
  shared_ptr<DataTransformer<Dtype> > transformer_;
  bool with_labels_;
};

// One batch as the loader fills it: the data and one blob per label top.
template <typename Dtype>
class Batch {
 public:
  Blob<Dtype> data_;
  std::vector<shared_ptr<Blob<Dtype> > > labels_;
};

// A data layer whose loader thread fills batches with load_batch while the
// net computes. Three batches circulate: the loader takes one from the free
// queue, fills it and puts it on the full queue; forward takes the oldest
// full one, copies it into the tops and gives it back to the free queue. A
// batch is only ever touched by the thread that took it from a queue.
//
// A concrete layer stops the loader first thing in its destructor: the
// loader runs the concrete layer's load_batch on its members.
//
// A loader started in throwing mode that fails a check ends; the batches it
// filled before still come out of forward, and after them every forward
// raises the failed check's text. The layer can then only be destroyed.
template <typename Dtype>
class BasePrefetchingDataLayer : public BaseDataLayer<Dtype>,
                                 public InternalThread {
 public:
  explicit BasePrefetchingDataLayer(const LayerParameter& param);
  ~BasePrefetchingDataLayer() override {}
  // After the concrete set-up, allocates every batch's memory on this thread
  // and starts the loader.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;

  static const int PREFETCH_COUNT = 3;

 protected:
  // Forward takes the oldest full batch, copies it into the tops on the
  // thread's device and gives it back to the free queue; backward, as for
  // every data layer, does nothing.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  void InternalThreadEntry() override;
  void InternalThreadFailed(const string& failure) override;
  // Fills the batch on the loader thread and leaves its data last written on
  // the host, from where the loader pushes it to the device in GPU mode.
  virtual void load_batch(Batch<Dtype>* batch) = 0;

  Batch<Dtype> batches_[PREFETCH_COUNT];
  BlockingQueue<Batch<Dtype>*> free_batches_;
  BlockingQueue<Batch<Dtype>*> full_batches_;
  // One item, pointed at its slot in a batch so that the transformer writes
  // the item in place.
  Blob<Dtype> transformed_data_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BASE_DATA_LAYER_HPP_
