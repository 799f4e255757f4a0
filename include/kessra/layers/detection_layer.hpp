// The training loss of a dense grid detector: a weighted softmax loss over
// the positive cells and a sampled set of background cells, and a box
// regression loss over the positive cells.
#ifndef KESSRA_LAYERS_DETECTION_LAYER_HPP_
#define KESSRA_LAYERS_DETECTION_LAYER_HPP_

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Bottoms: the prediction map (N, cls_num + coord_num, H, W), class scores
// first, then the offsets x, y, log width, log height (and any further
// regression channels); the label map (N, coord_num + 2, H, W): class label,
// ground-truth centre x, centre y, width, height, and the cell's best overlap.
// Tops: (1, 1, 1, 2) holding the total loss and lambda times the localization
// loss, and optionally (1, 1, 1, 1) with the localization part again.
//
// Only element 0 of top 0 is a loss: the net counts it once, and element 1
// is there to be displayed. Top 1 holds lambda times the localization loss
// as a loss of its own: a loss weight on it adds that part again to the
// objective, and the backward pass follows it, so the reported loss is the
// one whose gradient is computed. A label must name a class (or be the ignore
// label); every label is checked before it indexes anything.
//
// Background cells become negatives by sample_mode: "random" draws cells,
// "bootstrap" takes the best-scored background cells per class, any other
// mode takes them all. The GPU passes draw at least 4 * (cls_num - 1) cells,
// know a "mixture" of both samplings at half the quotas, and clamp the box
// predictions before the differences are formed.
template <typename Dtype>
class DetectionLayer : public LossLayer<Dtype> {
 public:
  explicit DetectionLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  ~DetectionLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Detection"; }
  int ExactNumTopBlobs() const override { return -1; }
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }

 protected:
  KESSRA_LAYER_PASSES(Dtype);

  // The label of a cell as a class index, positives merged into class 1
  // under objectness.
  int CollapsedLabel(Dtype value) const;
  // Stops at the first label that is neither ignored nor a class.
  void CheckLabels(const Blob<Dtype>& label_map) const;
  // Marks the negatives in keep_mask_ and returns how many there are; the
  // device rules are the GPU passes' quotas. Adds the batch's positive and
  // label-0 cells to the two totals.
  int SelectNegatives(const Blob<Dtype>& prediction,
                      const Blob<Dtype>& label_map, bool device_rules,
                      int* total_positive, int* total_negative);
  // Whether cell s of an item's labels is background below bg_threshold.
  bool NegativeCandidate(const Dtype* item_label, int overlap_offset,
                         int s) const;
  // Random sampling: draws cells of an item, positives x bg_multiple times
  // (under the device rules a share of that, and at least 4 x (cls_num - 1)).
  void DrawNegatives(const Dtype* item_label, int overlap_offset,
                     int spatial_dim, int pos_n, bool device_rules,
                     float quota_share, Dtype* item_keep, int* keep_num) const;
  // Bootstrapping: for each class, the item's best-scored candidates, as
  // many as that class has cells times bg_multiple (at least 4).
  void TakeBestScoredNegatives(const Dtype* item_score, const Dtype* item_label,
                               int overlap_offset, int spatial_dim,
                               const std::vector<int>& hist, bool device_rules,
                               float quota_share, Dtype* item_keep,
                               int* keep_num) const;
  // Stops unless every kept cell is background below bg_threshold.
  void CheckNegatives(const Blob<Dtype>& label_map) const;
  // The classification weight of every cell, into weights_.
  void ComputeWeights(const Blob<Dtype>& label_map, int keep_num,
                      int total_positive);
  // Writes the tops from the sums and counts, and takes the loss weight off
  // the displayed element of top 0.
  void WriteTops(const std::vector<Blob<Dtype>*>& top, int num, Dtype cls_sum,
                 Dtype cls_count, Dtype loc_sum, Dtype reg_count);
  // The weights of the two parts of the objective, read from the tops'
  // diffs: the classification loss has top 0's element 0, the localization
  // loss that and every top element that holds it again.
  Dtype ClassificationWeight(const std::vector<Blob<Dtype>*>& top) const;
  Dtype LocalizationWeight(const std::vector<Blob<Dtype>*>& top) const;
  // Whether the forward pass has nothing to compute (an empty map).
  bool EmptyBatch(const std::vector<Blob<Dtype>*>& bottom) const;
  // The start of both backward passes: refuses a gradient for the labels,
  // and says whether there is a gradient to write; if so, the labels are
  // checked.
  bool StartBackward(const std::vector<bool>& propagate_down,
                     const std::vector<Blob<Dtype>*>& bottom) const;

  // The host steps of the CPU passes. The classification loss over the
  // counted cells, adding them to cls_count; the offsets' differences to
  // their targets at the positive cells, into coord_diff_, returning the
  // count of regression values; the localization loss of those differences,
  // which bb_smooth clips to [-1, 1] in place.
  Dtype ClassificationLossSum(const Blob<Dtype>& label_map,
                              int* cls_count) const;
  int BoxDifferences(const Blob<Dtype>& label_map);
  Dtype LocalizationLossSum();

  // Per item: the cells, the class and offset parts of the prediction map,
  // and the whole item of the prediction and label maps. Read from the blobs
  // that the forward pass shaped and from the bottoms as they are.
  struct Extents {
    int num, spatial_dim, cls_dim, coord_dim, bottom_dim, label_dim;
  };
  Extents ExtentsOf(const std::vector<Blob<Dtype>*>& bottom) const;
  // The gradient of the class part, from the probabilities in the diff:
  // minus 1 at each counted cell's label, zeros at the other cells; returns
  // the counted cells. The offset part keeps the differences at the positive
  // cells and zeros elsewhere; returns the count of regression values.
  int ClassDiff(const Extents& e, const Blob<Dtype>& label_map,
                Blob<Dtype>* prediction) const;
  int BoxDiff(const Extents& e, const Blob<Dtype>& label_map,
              Blob<Dtype>* prediction) const;

  // Steps written once over a math face (CpuMath, GpuMath) for both passes.
  // Item by item, the prediction map's class scores into cls_bottom_ and
  // its offsets into coord_bottom_.
  template <typename M>
  void SplitPrediction(const Blob<Dtype>& prediction);
  // Item by item, the probabilities and the offsets' differences into the
  // class and offset parts of the prediction map's diff.
  template <typename M>
  void GatherDiffs(const Extents& e, Blob<Dtype>* prediction);
  // Multiplies each class channel of the diff by the cells' weights.
  template <typename M>
  void WeighClassDiff(const Extents& e, Blob<Dtype>* prediction);
  // Scales the class part of the diff by the classification weight and the
  // offset part by lambda times the localization weight, each over its
  // count (over the batch, and the offsets per cell, without normalize).
  template <typename M>
  void ScaleDiff(const std::vector<Blob<Dtype>*>& top, const Extents& e,
                 Dtype cls_count, Dtype reg_count, Blob<Dtype>* prediction);

  int cls_num_ = 0;
  int coord_num_ = 4;
  float lambda_ = 1;
  float field_r_ = 2;
  float bg_threshold_ = 0.5f;
  int field_h_ = 0;
  int field_w_ = 0;
  int downsample_rate_ = 0;
  int bg_multiple_ = 4;
  bool bb_smooth_ = true;
  bool objectness_ = false;
  bool iou_weighted_ = false;
  bool pos_neg_weighted_ = false;
  std::string sample_mode_;
  bool has_ignore_label_ = false;
  int ignore_label_ = 0;
  bool normalize_ = true;

  std::shared_ptr<Layer<Dtype>> softmax_layer_;
  std::vector<Blob<Dtype>*> softmax_bottom_vec_;
  std::vector<Blob<Dtype>*> softmax_top_vec_;
  Blob<Dtype> cls_bottom_;
  Blob<Dtype> prob_;
  Blob<Dtype> coord_bottom_;
  Blob<Dtype> coord_diff_;
  Blob<Dtype> keep_mask_;
  Blob<Dtype> weights_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_DETECTION_LAYER_HPP_
