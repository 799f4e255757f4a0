#ifndef KESSRA_LAYERS_MEMORY_DATA_LAYER_HPP_
#define KESSRA_LAYERS_MEMORY_DATA_LAYER_HPP_

#include <cstdint>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace cv {
class Mat;
}  // namespace cv

namespace kessra {

// Feeds a net from arrays in host memory that the embedding code hands over:
// its own arrays through Reset, or records and images that the layer
// transforms into arrays of its own. Each forward pass points the tops at
// the next batch of items without copying and wraps to the first item after
// the last batch. The arrays handed to Reset stay the caller's: the layer
// never copies, keeps beyond the next Reset nor frees them.
template <typename Dtype>
class MemoryDataLayer : public BaseDataLayer<Dtype> {
 public:
  explicit MemoryDataLayer(const LayerParameter& param)
      : BaseDataLayer<Dtype>(param), has_new_data_(false) {}
  ~MemoryDataLayer() override {}
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "MemoryData"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 2; }

  // Transform the list, a multiple of the batch size, into the layer's own
  // arrays and serve them; accepted once the previous list has been handed
  // out whole.
  virtual void AddDatumVector(const std::vector<Datum>& datum_vector);
  virtual void AddMatVector(const std::vector<cv::Mat>& mat_vector,
                            const std::vector<int>& labels);

  // Serves n items of the caller's arrays, n a positive multiple of the
  // batch size; they must stay valid until the next Reset or feeding call.
  void Reset(Dtype* data, Dtype* labels, int n);
  // Takes effect at the next forward pass. The arrays being served need not
  // divide into the new size, and the layer's own may be reallocated, so
  // the layer lets go of them: a Reset or a feeding call must follow.
  void set_batch_size(int new_size);

  int batch_size() { return batch_size_; }
  int channels() { return channels_; }
  int height() { return height_; }
  int width() { return width_; }

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   const std::vector<Blob<Dtype>*>& top) override;

  int batch_size_, channels_, height_, width_, size_;
  Dtype* data_;
  Dtype* labels_;
  int n_;
  uint64_t pos_;
  Blob<Dtype> added_data_;
  Blob<Dtype> added_label_;
  bool has_new_data_;

 private:
  // The shared tail of the two feeding calls, after the items are in place.
  void ServeAdded(size_t num);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_MEMORY_DATA_LAYER_HPP_
