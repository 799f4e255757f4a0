#ifndef KESSRA_LAYERS_HDF5_OUTPUT_LAYER_HPP_
#define KESSRA_LAYERS_HDF5_OUTPUT_LAYER_HPP_

#include <hdf5.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Writes what reaches its two bottoms to an HDF5 file: the first as the
// dataset "data", the second as "label", each in its 4-D view. Set-up creates
// (and so empties) the file; every forward pass appends its rows to both
// datasets and flushes, so that the file on disk holds every pass so far even
// if the process ends without destroying the layer.
template <typename Dtype>
class HDF5OutputLayer : public Layer<Dtype> {
 public:
  explicit HDF5OutputLayer(const LayerParameter& param)
      : Layer<Dtype>(param), file_is_open_(false), file_id_(-1) {}
  ~HDF5OutputLayer() override;
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  bool ShareInParallel() const override { return true; }
  void Reshape(const std::vector<Blob<Dtype>*>& /*bottom*/,
               const std::vector<Blob<Dtype>*>& /*top*/) override {}

  const char* type() const override { return "HDF5Output"; }
  int ExactNumBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return 0; }

  std::string file_name() const { return file_name_; }

 protected:
  // Forward copies both bottoms, read on the thread's device, into the
  // blobs and appends them from their host copies; backward does nothing.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
  // Appends data_blob_ and label_blob_ to the open file.
  virtual void SaveBlobs();

  bool file_is_open_;
  std::string file_name_;
  hid_t file_id_;
  Blob<Dtype> data_blob_;
  Blob<Dtype> label_blob_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_HDF5_OUTPUT_LAYER_HPP_
