// Subtracts from every element the mean of its group (one channel of one
// item, or one whole item across channels) and optionally divides by the
// group's standard deviation plus eps. Every pass uses the statistics of its
// own input; nothing is learned or kept between batches.
#ifndef KESSRA_LAYERS_MVN_LAYER_HPP_
#define KESSRA_LAYERS_MVN_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class MVNLayer : public Layer<Dtype> {
 public:
  explicit MVNLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "MVN"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }
  // Only the mean is removed in place: the backward pass with variance
  // normalization overwrites the bottom diff before its last read of the
  // top diff. The top has four axes, so only such a bottom keeps its shape.
  bool AllowsInPlace(const std::vector<Blob<Dtype>*>& bottom,
                     const std::vector<Blob<Dtype>*>& /*top*/) const override {
    return !this->layer_param_.mvn_param().normalize_variance() &&
           bottom[0]->num_axes() == 4;
  }

 protected:
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // Groups (rows) and the values per group (dim) of the bottom.
  int Rows(const Blob<Dtype>& bottom) const;

  Blob<Dtype> row_mean_;   // per-row means; scratch sums in backward
  Blob<Dtype> row_std_;    // per-row standard deviation plus eps
  Blob<Dtype> broadcast_;  // a row value spread over its row
  Blob<Dtype> row_ones_;   // dim ones: row sums and broadcasts as products
  Dtype eps_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_MVN_LAYER_HPP_
