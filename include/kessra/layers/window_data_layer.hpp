#ifndef KESSRA_LAYERS_WINDOW_DATA_LAYER_HPP_
#define KESSRA_LAYERS_WINDOW_DATA_LAYER_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/layers/window_data_family.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Feeds a detector with windows of images listed in a window file. Set-up
// sorts the windows into foreground (large overlap with an object) and
// background; each batch holds a fixed share of randomly drawn windows of
// both kinds, each cut out of its image, widened by context or squared,
// warped to crop_size x crop_size, maybe mirrored, mean-subtracted and
// scaled. The layer crops and subtracts the mean itself: the transformer of
// its base is not used.
//
// The window file is a sequence of white-space separated tokens. Each image
// record is "#", its index (its position in the file, from 0), its path
// (relative to root_folder), channels, height and width, a window count and
// that many windows of six tokens each: class label, overlap, x1, y1, x2, y2
// (inclusive pixel positions).
template <typename Dtype>
class WindowDataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  explicit WindowDataLayer(const LayerParameter& param)
      : BasePrefetchingDataLayer<Dtype>(param) {}
  ~WindowDataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "WindowData"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;
  // The next raw output of the layer's generator.
  virtual unsigned int PrefetchRand();

  // The windows, the images, the mean and the generator of the family.
  WindowState<Dtype> windows_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_WINDOW_DATA_LAYER_HPP_
