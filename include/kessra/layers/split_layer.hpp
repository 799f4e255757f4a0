// Hands one blob to several consumers: every top shares the bottom's values,
// and the backward pass sums the tops' gradients into the bottom's diff.
#ifndef KESSRA_LAYERS_SPLIT_LAYER_HPP_
#define KESSRA_LAYERS_SPLIT_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Net construction inserts these layers wherever a blob has more than one
// use (see InsertSplits); a description may also name the type "Split". No
// top may be the bottom itself.
template <typename Dtype>
class SplitLayer : public Layer<Dtype> {
 public:
  explicit SplitLayer(const LayerParameter& param)
      : Layer<Dtype>(param), count_(0) {}
  ~SplitLayer() override {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Split"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int MinTopBlobs() const override { return 1; }

 protected:
  // Forward lets the tops share the bottom's data memory, so nothing is
  // copied; backward overwrites the bottom's diff with the sum of the tops'
  // diffs.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  int count_;  // the bottom's element count at the last Reshape
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SPLIT_LAYER_HPP_
