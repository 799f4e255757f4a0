#ifndef KESSRA_LAYERS_HDF5_DATA_LAYER_HPP_
#define KESSRA_LAYERS_HDF5_DATA_LAYER_HPP_

#include <cstdint>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Feeds a net from HDF5 files named in a list file: every file holds one
// dataset per top, named like the top, with the same number of rows. Each
// forward pass copies the next batch_size rows of every dataset into its
// top, loading the next file when one is used up and starting the list again
// after its last file. One whole file is held in host memory at a time, and
// it is loaded on the thread that runs the net.
template <typename Dtype>
class HDF5DataLayer : public Layer<Dtype> {
 public:
  explicit HDF5DataLayer(const LayerParameter& param)
      : Layer<Dtype>(param), num_files_(0), file_cursor_(0), row_cursor_(0) {}
  ~HDF5DataLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  bool ShareInParallel() const override { return true; }
  // The tops keep the shape set up for them.
  void Reshape(const std::vector<Blob<Dtype>*>& /*bottom*/,
               const std::vector<Blob<Dtype>*>& /*top*/) override {}

  const char* type() const override { return "HDF5Data"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int MinTopBlobs() const override { return 1; }

 protected:
  // Forward copies the next batch of rows from the loaded file on the host
  // into the tops' memory of the thread's device; backward does nothing.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
  // Replaces the loaded datasets and the row order by those of one file,
  // only once every dataset of it has been read and checked; the cursors
  // stay.
  virtual void LoadHDF5FileData(const char* file_name);

  std::vector<std::string> file_list_;
  unsigned int num_files_;
  unsigned int file_cursor_;
  uint64_t row_cursor_;
  std::vector<shared_ptr<Blob<Dtype> > > hdf_blobs_;
  std::vector<unsigned int> row_order_;
  std::vector<unsigned int> file_order_;
  // The dims of one row of each top's dataset, fixed by the file loaded at
  // set-up; empty until then.
  std::vector<std::vector<int> > row_shapes_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_HDF5_DATA_LAYER_HPP_
