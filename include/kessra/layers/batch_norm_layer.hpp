// Normalizes every channel to zero mean and unit variance over the batch and
// the positions after the channel axis. Training forwards also accumulate
// decaying running sums of the batch statistics in the three parameter
// blobs: blob 0 the means, blob 1 the means of squares scaled by
// m / (m - 1) (a running E[x^2], not a variance: stored weights rely on this
// meaning), blob 2 the sum of the weights. Global-statistics mode normalizes
// with the statistics those sums give and has no backward pass.
#ifndef KESSRA_LAYERS_BATCH_NORM_LAYER_HPP_
#define KESSRA_LAYERS_BATCH_NORM_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class BatchNormLayer : public Layer<Dtype> {
 public:
  explicit BatchNormLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "BatchNorm"; }
  inline int ExactNumBottomBlobs() const override { return 1; }
  inline int ExactNumTopBlobs() const override { return 1; }
  // In place the forward pass keeps the input it overwrites.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return true;
  }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // The factor that turns the running sums into statistics: 1 / blob 2, or 0
  // while nothing has been accumulated (an untrained net then normalizes
  // with mean 0 and variance 0 instead of producing NaN).
  Dtype GlobalStatsFactor() const;
  // m / (m - 1) for m values per channel; 1 when m is 1, where the
  // correction is undefined and the stored sum must stay finite.
  Dtype VarianceCorrection(const Blob<Dtype>& bottom) const;
  // sums[c] = alpha * the sum of x over the items and positions of channel
  // c, for x of num x channels_ x spatial_dim values. The per-item sums go
  // through batch_by_channel_.
  template <typename M>
  void SumPerChannel(int num, int spatial_dim, Dtype alpha, const Dtype* x,
                     Dtype* sums);
  // out = alpha * values[c] at every item and position of channel c, plus
  // beta * out; the per-item values go through batch_by_channel_.
  template <typename M>
  void SpreadPerChannel(int num, int spatial_dim, Dtype alpha,
                        const Dtype* values, Dtype beta, Dtype* out);

  bool use_global_stats_;
  Dtype moving_average_fraction_;
  int channels_;
  Dtype eps_;
  Blob<Dtype> channel_mean_;
  Blob<Dtype> channel_variance_;
  Blob<Dtype> work_;
  Blob<Dtype> normalized_;
  Blob<Dtype> batch_ones_;
  Blob<Dtype> batch_by_channel_;
  Blob<Dtype> spatial_ones_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BATCH_NORM_LAYER_HPP_
