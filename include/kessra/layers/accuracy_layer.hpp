// Classification accuracy: the fraction of labelled positions whose true
// class is among the top_k best-scoring classes.
#ifndef KESSRA_LAYERS_ACCURACY_LAYER_HPP_
#define KESSRA_LAYERS_ACCURACY_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the scores, read as (outer_num_, C, inner_num_) around
// accuracy_param.axis, and one label per position. Tops: the accuracy over
// all counted positions and, optionally, the accuracy of each true class.
// Positions labelled accuracy_param.ignore_label count nowhere. A metric,
// not a loss: it has no default loss weight and no gradient.
template <typename Dtype>
class AccuracyLayer : public Layer<Dtype> {
 public:
  explicit AccuracyLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Accuracy"; }
  int ExactNumBottomBlobs() const override { return 2; }
  int MinTopBlobs() const override { return 1; }
  // Declared, but not an override of MaxTopBlobs: the number of tops stays
  // unlimited, and tops after the second are left untouched.
  virtual inline int MaxTopBlos() const { return 2; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  bool AllowForceBackward(const int /*bottom_index*/) const override {
    return false;
  }

 protected:
  // Forward runs in GPU mode too, through the Layer default; backward
  // refuses every gradient request with "Not Implemented Yet".
  KESSRA_LAYER_CPU_PASSES(Dtype);

  int top_k_;
  bool has_ignore_label_;
  int ignore_label_;
  int label_axis_;
  int outer_num_;
  int inner_num_;
  Blob<Dtype> class_counts_;  // counted positions per true class
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_ACCURACY_LAYER_HPP_
