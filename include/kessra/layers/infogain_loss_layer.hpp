// The multinomial logistic loss with every class weighed by a row of a
// square matrix H chosen by the item's label.
#ifndef KESSRA_LAYERS_INFOGAIN_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_INFOGAIN_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: class probabilities (item i's class j at i * dim + j), one label
// per item (num x 1 x 1 x 1), and optionally H itself (1 x 1 x dim x dim,
// row-major). Without the third bottom H comes from the binary blob file
// named by infogain_loss_param.source, read once at set-up.
//
//   loss = -sum over i, j of H[l_i][j] log(max(p_ij, 1e-20)) / num
//
// A label must name one of the dim rows of H.
template <typename Dtype>
class InfogainLossLayer : public LossLayer<Dtype> {
 public:
  explicit InfogainLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "InfogainLoss"; }
  inline int ExactNumBottomBlobs() const override { return -1; }
  inline int MinBottomBlobs() const override { return 2; }
  inline int MaxBottomBlobs() const override { return 3; }

 protected:
  // GPU mode runs these on the host.
  KESSRA_LAYER_CPU_PASSES(Dtype);

  // H: bottom 2 when there is one, else the matrix read from the file.
  const Blob<Dtype>& Infogain(const std::vector<Blob<Dtype>*>& bottom) const;
  // Stops unless H is 1 x 1 x dim x dim for bottom 0's dim classes.
  void CheckInfogainShape(const std::vector<Blob<Dtype>*>& bottom) const;

  // The matrix from the file; empty when H is bottom 2.
  Blob<Dtype> infogain_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_INFOGAIN_LOSS_LAYER_HPP_
