// A box-regression loss of a second-stage detector: the predicted deltas of
// each row's class are decoded against the row's proposal, and the row costs
// one minus the IoU of that box with its ground truth.
#ifndef KESSRA_LAYERS_IOU_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_IOU_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/iou_loss_row.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the deltas (N, 4K), the proposals (N, 5+) and the ground-truth
// records (N, 5+: label, x1, y1, x2, y2, ...). The loss is the mean over the
// rows of positive label. The gradient is formed in forward, where the
// decoded boxes are at hand, and backward only copies and scales it. The
// loss base's set-up is not run: the top is a loss only with loss_weight.
// Only the deltas take a gradient; a forced backward pass leaves the boxes
// out.
template <typename Dtype>
class IOULossLayer : public LossLayer<Dtype> {
 public:
  explicit IOULossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "IOULoss"; }
  inline int ExactNumBottomBlobs() const override { return 3; }
  inline int MaxTopBlobs() const override { return 2; }
  inline bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index == 0;
  }

 protected:
  // The forward pass runs the rows in a host loop or a kernel.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // The means and deviations of the deltas, defaults 0 and 1.
  IOUNormalization NormalizationSettings() const;
  // The rows of positive label; refuses a label whose deltas lie outside
  // bottom 0's row, which would otherwise be read and written out of bounds.
  int CountPositives(const std::vector<Blob<Dtype>*>& bottom) const;
  // Before a backward pass: bottom 0 still has the size of the gradient its
  // forward pass formed.
  void CheckBackwardShape(const std::vector<Blob<Dtype>*>& bottom) const;
  // The sum of the rows' costs; the gradients of the positive rows that
  // overlap their ground truth go to bbox_diff_. The GPU keeps the rows'
  // costs in bottom 0's diff, which backward overwrites.
  Dtype RowLossSum_cpu(const std::vector<Blob<Dtype>*>& bottom,
                       const IOUNormalization& norm);
  Dtype RowLossSum_gpu(const std::vector<Blob<Dtype>*>& bottom,
                       const IOUNormalization& norm);

  Blob<Dtype> bbox_diff_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IOU_LOSS_LAYER_HPP_
