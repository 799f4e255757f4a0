// The loss of a twin network: pairs labelled similar are drawn together,
// pairs labelled dissimilar pushed at least a margin apart.
#ifndef KESSRA_LAYERS_CONTRASTIVE_LOSS_LAYER_HPP_
#define KESSRA_LAYERS_CONTRASTIVE_LOSS_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the features a and b of the pairs' two members (N x C x 1 x 1)
// and one label per pair, similar when it truncates to a non-zero integer.
// With d the distance of a pair and m the margin, a similar pair costs d^2
// and a dissimilar one max(m - d, 0)^2 (legacy_version: max(m - d^2, 0));
// the loss is half their sum over N.
//
// The buffers follow the bottoms at every reshape, so a net whose batch
// grows after set-up keeps working.
template <typename Dtype>
class ContrastiveLossLayer : public LossLayer<Dtype> {
 public:
  explicit ContrastiveLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "ContrastiveLoss"; }
  inline int ExactNumBottomBlobs() const override { return 3; }
  // The features of both members take a gradient, the labels none.
  inline bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index != 2;
  }

 protected:
  // Backward never writes bottom 2's diff, whatever its flag says. On the
  // device a kernel writes the gradient's rows.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // Stops unless both feature bottoms are rows of C values and the labels
  // one value per pair.
  void CheckShapes(const std::vector<Blob<Dtype>*>& bottom) const;
  // Stops unless bottom 2 holds a label for each of num pairs.
  void CheckLabels(const std::vector<Blob<Dtype>*>& bottom, int num) const;
  // The sum over the pairs of their costs, from the labels and sq_dist_ on
  // the host; Root is the type the distances' roots are taken in: double in
  // the host pass, the element type in the device pass.
  template <typename Root>
  Dtype SummedPairLoss(const std::vector<Blob<Dtype>*>& bottom);
  // The squared distance of each of the num pairs, from the rows of diff_
  // into sq_dist_.
  void SquaredDistances_cpu(int num, int channels);
  void SquaredDistances_gpu(int num, int channels);
  // The gradient of one member's rows, into the diff of `member`: row j is
  // pair j's factor (see contrastive_pair.hpp; alpha is the loss weight over
  // the pairs' number, negative for the second member) times row j of
  // diff_, or zeros.
  void PairGradient_cpu(int num, int channels, Dtype alpha,
                        const Blob<Dtype>& labels, Blob<Dtype>* member);
  void PairGradient_gpu(int num, int channels, Dtype alpha,
                        const Blob<Dtype>& labels, Blob<Dtype>* member);
  // The settings, as both passes read them.
  Dtype Margin() const {
    return static_cast<Dtype>(
        this->layer_param_.contrastive_loss_param().margin());
  }
  bool LegacyVersion() const {
    return this->layer_param_.contrastive_loss_param().legacy_version();
  }

  Blob<Dtype> diff_;          // a - b, from the last forward pass
  Blob<Dtype> sq_dist_;       // d^2 per pair, from the last forward pass
  Blob<Dtype> sq_diff_;       // (a - b)^2; only the GPU pass writes it
  Blob<Dtype> channel_ones_;  // C ones: sums a row of sq_diff_ on the GPU
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CONTRASTIVE_LOSS_LAYER_HPP_
