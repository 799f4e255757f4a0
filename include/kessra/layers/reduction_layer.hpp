// Collapses the axes of its one bottom from a chosen axis to the last: one
// output per position of the leading axes, the sum, the sum of absolute
// values, the sum of squares or the mean of the trailing values, times a
// coefficient.
#ifndef KESSRA_LAYERS_REDUCTION_LAYER_HPP_
#define KESSRA_LAYERS_REDUCTION_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The bottom reads as num_ rows of dim_ values; output i is row i's. The top
// has the bottom's leading axis_ dims, so axis 0 gives a top with no axes.
template <typename Dtype>
class ReductionLayer : public Layer<Dtype> {
 public:
  explicit ReductionLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~ReductionLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Reduction"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // Backward overwrites the bottom's diff.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  ReductionParameter_ReductionOp op_ = ReductionParameter_ReductionOp_SUM;
  int axis_ = 0;
  // The coeff setting, divided by dim_ for MEAN.
  Dtype coeff_ = Dtype(1);
  int num_ = 0;  // outputs
  int dim_ = 0;  // inputs per output
  // dim_ ones for SUM and MEAN, whose row sums are dot products with it;
  // empty for the other operations.
  Blob<Dtype> sum_multiplier_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_REDUCTION_LAYER_HPP_
