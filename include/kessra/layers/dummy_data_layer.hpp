#ifndef KESSRA_LAYERS_DUMMY_DATA_LAYER_HPP_
#define KESSRA_LAYERS_DUMMY_DATA_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/filler.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// A source layer that fills its tops with values of the weight fillers
// instead of reading data. A top whose filler is constant is written once, at
// set-up; every other top gets fresh values at every forward pass.
template <typename Dtype>
class DummyDataLayer : public Layer<Dtype> {
 public:
  explicit DummyDataLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  bool ShareInParallel() const override { return true; }
  // The tops keep the shapes of the set-up.
  void Reshape(const std::vector<Blob<Dtype>*>& /*bottom*/,
               const std::vector<Blob<Dtype>*>& /*top*/) override {}

  const char* type() const override { return "DummyData"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int MinTopBlobs() const override { return 1; }

 protected:
  // Fillers work on the host, so the GPU pass is the CPU one; backward has
  // nothing to do.
  KESSRA_LAYER_CPU_PASSES(Dtype);

  // One filler for all tops, or one per top.
  std::vector<shared_ptr<Filler<Dtype> > > fillers_;
  // Parallel to fillers_: after set-up, whether the filler runs at every
  // forward pass (every filler but the constant one).
  std::vector<bool> refill_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_DUMMY_DATA_LAYER_HPP_
