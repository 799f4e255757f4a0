// A learned lookup table: every bottom element is an index into K_ rows of
// N_ values, and the top holds the selected rows plus an optional bias. The
// bottom takes no gradient, and a forced backward pass leaves it out.
#ifndef KESSRA_LAYERS_EMBED_LAYER_HPP_
#define KESSRA_LAYERS_EMBED_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// A bottom value v selects row int(v), truncated toward zero. Learnable
// blobs: the table [K_, N_], then the bias [N_] when bias_term.
template <typename Dtype>
class EmbedLayer : public Layer<Dtype> {
 public:
  explicit EmbedLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline const char* type() const override { return "Embed"; }
  inline int ExactNumBottomBlobs() const override { return 1; }
  inline int ExactNumTopBlobs() const override { return 1; }
  inline bool AllowForceBackward(const int /*bottom_index*/) const override {
    return false;
  }

 protected:
  // The CPU passes stop on an index outside [0, K_); the GPU kernels leave
  // such an element's top at 0 and add nothing for it, and touch nothing
  // outside the table.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
  // The table lookups are a loop on the CPU and kernels on the GPU: the
  // gather copies into the top the M_ rows the bottom names, the scatter
  // adds the top diff's rows into the table's diff.
  void GatherRows_cpu(const Dtype* bottom_data, Dtype* top_data);
  void GatherRows_gpu(const Dtype* bottom_data, Dtype* top_data);
  void ScatterRowDiffs_cpu(const Dtype* bottom_data, const Dtype* top_diff,
                           Dtype* weight_diff);
  void ScatterRowDiffs_gpu(const Dtype* bottom_data, const Dtype* top_diff,
                           Dtype* weight_diff);

  // Before a backward pass: the bottom still holds the M_ indices of the
  // last reshape and the top their M_ rows.
  void CheckBackwardShapes(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top) const;

  int M_ = 0;
  int K_ = 0;
  int N_ = 0;
  bool bias_term_ = false;
  Blob<Dtype> bias_ones_;  // [M_] ones; adds the bias to every row
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_EMBED_LAYER_HPP_
