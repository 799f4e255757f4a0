// Reduces every channel plane of a (num, channels, height, width) bottom by
// sliding a window over it: the window's maximum (MAX), its mean (AVE), or one
// of its values sampled in proportion to the values (STOCHASTIC, GPU mode
// only). Windows may reach into an implicit border of padding; global pooling
// makes one window cover the whole plane.
#ifndef KESSRA_LAYERS_POOLING_LAYER_HPP_
#define KESSRA_LAYERS_POOLING_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Tops: the pooled values, and for MAX optionally a second top with the
// position of each maximum. A position is always the index inside its own
// channel plane, h * width + w, counted on the unpadded input; -1 means that
// no element of the window was taken.
template <typename Dtype>
class PoolingLayer : public Layer<Dtype> {
 public:
  explicit PoolingLayer(const LayerParameter& param)
      : Layer<Dtype>(param),
        kernel_h_(0),
        kernel_w_(0),
        stride_h_(0),
        stride_w_(0),
        pad_h_(0),
        pad_w_(0),
        channels_(0),
        height_(0),
        width_(0),
        pooled_height_(0),
        pooled_width_(0),
        global_pooling_(false) {}
  ~PoolingLayer() override {}
  // Fixes the window (unless global), the stride and the pad for the
  // layer's life.
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Pooling"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int MinTopBlobs() const override { return 1; }
  // Only MAX has positions to report.
  int MaxTopBlobs() const override {
    return (this->layer_param_.pooling_param().pool() ==
            PoolingParameter_PoolMethod_MAX)
               ? 2
               : 1;
  }

 protected:
  // Backward overwrites the bottom diff.
  KESSRA_LAYER_PASSES(Dtype);

  int kernel_h_, kernel_w_;
  int stride_h_, stride_w_;
  int pad_h_, pad_w_;
  int channels_;
  int height_, width_;
  int pooled_height_, pooled_width_;
  bool global_pooling_;
  // STOCHASTIC, shaped like top[0]: the training pass's uniform draws, then
  // per output the index in the whole bottom of the element it took (-1 for
  // none), which routes the gradient.
  Blob<Dtype> sampled_index_;
  // MAX with one top, shaped like top[0]: the positions of the maxima.
  Blob<int> argmax_mask_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_POOLING_LAYER_HPP_
