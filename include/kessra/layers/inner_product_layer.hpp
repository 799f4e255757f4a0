// The fully connected layer: the bottom read as M_ rows of K_ values, each
// row multiplied by a learned N_ x K_ weight and given a learned bias.
#ifndef KESSRA_LAYERS_INNER_PRODUCT_LAYER_HPP_
#define KESSRA_LAYERS_INNER_PRODUCT_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// inner_product_param.axis splits the bottom: the axes before it index the
// rows, the axes from it on make one row. Learnable blobs: the weight
// [N_, K_] (row n holds the weights of output n), then the bias [N_] when
// bias_term.
template <typename Dtype>
class InnerProductLayer : public Layer<Dtype> {
 public:
  explicit InnerProductLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  // M_ follows the bottom at every reshape; K_ is fixed at set-up.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "InnerProduct"; }
  inline int ExactNumBottomBlobs() const override { return 1; }
  inline int ExactNumTopBlobs() const override { return 1; }

 protected:
  // Backward adds to the weight and bias diffs and overwrites the bottom diff.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  int M_;
  int K_;
  int N_;
  bool bias_term_;
  Blob<Dtype> bias_ones_;  // [M_] ones; adds the bias to every row
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_INNER_PRODUCT_LAYER_HPP_
