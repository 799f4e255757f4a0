#ifndef KESSRA_LAYERS_WINDOW_PED_DATA_LAYER_HPP_
#define KESSRA_LAYERS_WINDOW_PED_DATA_LAYER_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/base_data_layer.hpp"
#include "kessra/layers/window_data_family.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Feeds a pedestrian classifier with windows of the images of a window file
// (see util/window_file.hpp). Set-up sorts the windows into foreground and
// background; each batch holds background items first, then a fixed share
// of foreground ones, each a randomly drawn window cut out of its image,
// widened by context or squared, warped to crop_size_width x
// crop_size_height, maybe mirrored and, for foreground items, maybe occluded
// by a zeroed half or quarter, then mean-subtracted and scaled. The layer
// crops and subtracts the mean itself: the transformer of its base is not
// used.
template <typename Dtype>
class WindowPedDataLayer : public BasePrefetchingDataLayer<Dtype> {
 public:
  explicit WindowPedDataLayer(const LayerParameter& param)
      : BasePrefetchingDataLayer<Dtype>(param) {}
  ~WindowPedDataLayer() override;
  void DataLayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "WindowPedData"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 2; }

 protected:
  void load_batch(Batch<Dtype>* batch) override;
  // The next raw output of windows_'s generator, which draws the windows,
  // the mirroring and the occlusion.
  virtual unsigned int PrefetchRand();

  // The windows, the images, the mean and the generator of the family.
  WindowState<Dtype> windows_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_WINDOW_PED_DATA_LAYER_HPP_
