// Spatial pyramid pooling: turns a (num, channels, height, width) bottom of
// any height and width into one vector of fixed length per item. Level l
// divides both the height and the width into 2^l bins and pools each bin;
// the flattened levels are joined, level 0 first, into the one top.
#ifndef KESSRA_LAYERS_SPP_LAYER_HPP_
#define KESSRA_LAYERS_SPP_LAYER_HPP_

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/concat_layer.hpp"
#include "kessra/layers/flatten_layer.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "kessra/layers/split_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The layer is a small private net: a split hands the bottom to every level,
// each level pools and flattens it, and a concat writes the top. With one
// level a single pooling layer works on the bottom and the top directly, and
// the top keeps four axes, (num, channels, 1, 1).
//
// The levels' pooling settings follow the bottom's height and width, so the
// pooling layers are built again whenever the bottom's shape changes; the
// other inner layers and blobs stay and are only reshaped.
template <typename Dtype>
class SPPLayer : public Layer<Dtype> {
 public:
  explicit SPPLayer(const LayerParameter& param)
      : Layer<Dtype>(param),
        pyramid_height_(0),
        bottom_h_(0),
        bottom_w_(0),
        bottom_num_(0),
        bottom_channels_(0),
        reshaped_since_setup_(false) {}
  ~SPPLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "SPP"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

  // The pooling settings of one level for a bottom of height x width: a
  // window and stride of ceil(size / bins), and half the overhang as pad.
  virtual LayerParameter GetPoolingParam(const int pyramid_level,
                                         const int bottom_h, const int bottom_w,
                                         const SPPParameter spp_param);

 protected:
  // The inner layers run in the thread's mode, so GPU mode needs no passes
  // of its own.
  KESSRA_LAYER_CPU_PASSES(Dtype);

  // A pooling layer for `level` of the current bottom, in this layer's phase,
  // so that a net that only infers pools deterministically.
  std::shared_ptr<PoolingLayer<Dtype>> MakePoolingLayer(int level);

  int pyramid_height_;
  int bottom_h_, bottom_w_;
  int bottom_num_, bottom_channels_;
  bool reshaped_since_setup_;

  std::shared_ptr<SplitLayer<Dtype>> level_split_;
  std::vector<std::unique_ptr<Blob<Dtype>>> split_top_blobs_;
  std::vector<Blob<Dtype>*> split_tops_;
  std::vector<std::vector<Blob<Dtype>*>> pool_bottom_lists_;
  std::vector<std::shared_ptr<PoolingLayer<Dtype>>> pool_layers_;
  std::vector<std::vector<Blob<Dtype>*>> pool_top_lists_;
  std::vector<std::unique_ptr<Blob<Dtype>>> pooled_;
  std::vector<std::unique_ptr<FlattenLayer<Dtype>>> flatten_layers_;
  std::vector<std::vector<Blob<Dtype>*>> flat_top_lists_;
  std::vector<std::unique_ptr<Blob<Dtype>>> flat_;
  std::vector<Blob<Dtype>*> concat_bottoms_;
  std::shared_ptr<ConcatLayer<Dtype>> concat_layer_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SPP_LAYER_HPP_
