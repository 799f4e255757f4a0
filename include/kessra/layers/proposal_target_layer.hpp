// Second-stage training samples: from the proposals and the ground-truth boxes
// of a batch it picks a fixed number of rows, foreground first, then
// background, then randomly drawn background boxes, with their labels,
// regression targets, weights and matched ground truth.
#ifndef KESSRA_LAYERS_PROPOSAL_TARGET_LAYER_HPP_
#define KESSRA_LAYERS_PROPOSAL_TARGET_LAYER_HPP_

#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: proposals (P, 5: item, x1, y1, x2, y2) and ground truth (G, 7:
// item, x1, y1, x2, y2, label, flag). Tops: rows (R, 5), labels (R), targets
// and inside and outside weights (R, 4 cls_num), matched ground truth (R, 6:
// label, box, overlap) and optionally loss weights (R). No gradient.
template <typename Dtype>
class ProposalTargetLayer : public Layer<Dtype> {
 public:
  explicit ProposalTargetLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ProposalTarget"; }
  // Both bottoms are read unconditionally.
  int MinBottomBlobs() const override { return 2; }
  int MinTopBlobs() const override { return 6; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  bool AllowForceBackward(const int /*bottom_index*/) const override {
    return false;
  }

 protected:
  KESSRA_LAYER_CPU_PASSES(Dtype);

  // The class of each kept (candidate, ground truth) row: that of its ground
  // truth for the n_fg foreground rows, which must name a class, and 0 for
  // the rest.
  std::vector<int> RowLabels(const std::vector<std::pair<int, int>>& kept,
                             int n_fg,
                             const std::vector<Dtype>& gt_labels) const;

  int batch_size_ = 0;
  int cls_num_ = 0;
  bool output_weights_ = false;
  shared_ptr<Kessra::RNG> rng_;  // for the shuffles of the pools
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_PROPOSAL_TARGET_LAYER_HPP_
