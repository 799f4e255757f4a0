// Consumes blobs that no other layer reads and produces nothing; backward
// hands a zero gradient to each bottom that asks for one.
#ifndef KESSRA_LAYERS_SILENCE_LAYER_HPP_
#define KESSRA_LAYERS_SILENCE_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class SilenceLayer : public Layer<Dtype> {
 public:
  explicit SilenceLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~SilenceLayer() override {}
  void Reshape(const std::vector<Blob<Dtype>*>& /*bottom*/,
               const std::vector<Blob<Dtype>*>& /*top*/) override {}

  const char* type() const override { return "Silence"; }
  int MinBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 0; }

 protected:
  // Backward leaves the diff of a bottom whose flag is off untouched.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_SILENCE_LAYER_HPP_
