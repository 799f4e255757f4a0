// Local response normalization: every element divided by a power of the sum
// of squares over a window, either of neighbouring channels at the same
// position or of a square of positions in the same channel. The
// within-channel form runs as a chain of inner layers (split, square,
// average pooling, power, product) that the layer owns.
#ifndef KESSRA_LAYERS_LRN_LAYER_HPP_
#define KESSRA_LAYERS_LRN_LAYER_HPP_

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class LRNLayer : public Layer<Dtype> {
 public:
  explicit LRNLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "LRN"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  // True across channels, false within a channel; an unknown region stops.
  bool AcrossChannels() const;

  virtual void CrossChannelForward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top);
  virtual void CrossChannelForward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top);
  virtual void WithinChannelForward(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top);
  virtual void CrossChannelBackward_cpu(
      const std::vector<Blob<Dtype>*>& top,
      const std::vector<bool>& propagate_down,
      const std::vector<Blob<Dtype>*>& bottom);
  virtual void CrossChannelBackward_gpu(
      const std::vector<Blob<Dtype>*>& top,
      const std::vector<bool>& propagate_down,
      const std::vector<Blob<Dtype>*>& bottom);
  virtual void WithinChannelBackward(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom);

  int size_;
  int half_size_;
  // Across channels: the window the sums run over, local_size clipped to
  // 2 x channels - 1. A wider window reaches only zero padding beyond every
  // channel, so its sums are those of the clipped one, while alpha is still
  // divided by local_size; the passes then cost what the channels cost,
  // whatever local_size is.
  int span_ = 1;
  Dtype alpha_;
  Dtype beta_;
  Dtype k_;
  int num_;
  int channels_;
  int height_;
  int width_;

  // Across channels: k + alpha / size * window sum of squares, per element.
  Blob<Dtype> scale_;

  // Within channel: the chain's layers, blobs and the lists each layer runs
  // on.
  std::shared_ptr<Layer<Dtype>> chain_split_;
  std::shared_ptr<Layer<Dtype>> chain_square_;
  std::shared_ptr<Layer<Dtype>> chain_pool_;
  std::shared_ptr<Layer<Dtype>> chain_power_;
  std::shared_ptr<Layer<Dtype>> chain_product_;
  Blob<Dtype> passthrough_;
  Blob<Dtype> to_square_;
  Blob<Dtype> squared_;
  Blob<Dtype> window_mean_;
  Blob<Dtype> inv_denominator_;
  std::vector<Blob<Dtype>*> split_top_vec_;
  std::vector<Blob<Dtype>*> square_bottom_vec_;
  std::vector<Blob<Dtype>*> square_top_vec_;
  std::vector<Blob<Dtype>*> pool_top_vec_;
  std::vector<Blob<Dtype>*> power_top_vec_;
  std::vector<Blob<Dtype>*> product_bottom_vec_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_LRN_LAYER_HPP_
