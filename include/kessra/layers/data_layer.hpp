#ifndef KESSRA_LAYERS_DATA_LAYER_HPP_
#define KESSRA_LAYERS_DATA_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/data_reader.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Feeds a net from a LevelDB or LMDB dataset of Datum records: each batch
// holds batch_size records in the order the shared reader deals them, each
// transformed straight into its slot, with the records' labels in top 1.
// Every batch takes its item shape from its own first record.
template <typename Dtype>
class DataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  // Attaches to the reader at once, so records flow before set-up.
  explicit DataLayer(const LayerParameter& param);
  ~DataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;
  // Every solver's net has a layer of its own; their readers share one
  // database walk, which deals the records among them.
  bool ShareInParallel() const override { return false; }
  const char* type() const override { return "Data"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;

  DataReader db_reader_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_DATA_LAYER_HPP_
