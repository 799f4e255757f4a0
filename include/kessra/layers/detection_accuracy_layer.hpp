// How well a dense grid detector does on one scale: top-k accuracy over the
// counted cells and over the positive cells, and the mean overlap of the
// decoded boxes with the ground truth.
#ifndef KESSRA_LAYERS_DETECTION_ACCURACY_LAYER_HPP_
#define KESSRA_LAYERS_DETECTION_ACCURACY_LAYER_HPP_

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The folder, ending in a path separator, into which detection accuracy
// layers write their prediction dumps. It starts as the working directory at
// first use; a separator is added to a path that lacks one. Process-wide.
std::string DetectionDumpDirectory();
void SetDetectionDumpDirectory(const std::string& directory);

// Bottoms: the prediction map (N, cls_num + coord_num, H, W) and the label
// map (N, coord_num + 2, H, W) of the detection loss. Tops: (1, 1, 1, 2) with
// the top-k accuracy over the counted cells and over the positive cells, and
// optionally (1, 1, 1, 1) with the mean overlap of the positive cells' boxes.
// A measure with nothing to count is -1. The tops are no losses unless the
// description gives them a loss weight.
//
// With dump_output, every forward pass rewrites the file "<H * W>_output.txt"
// in the dump directory with the batch's prediction map, one value per line,
// each channel column by column. A file that cannot be written is reported
// once per layer and changes none of the measures.
template <typename Dtype>
class DetectionAccuracyLayer : public LossLayer<Dtype> {
 public:
  explicit DetectionAccuracyLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  ~DetectionAccuracyLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "DetectionAccuracy"; }
  int ExactNumBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return -1; }
  // Reshape and the forward pass write top 0.
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  bool AllowForceBackward(const int /*bottom_index*/) const override {
    return false;
  }

 protected:
  KESSRA_LAYER_CPU_PASSES(Dtype);

  // The bottoms' data of a non-empty batch, with the sizes of one item.
  struct Maps {
    const Dtype* prediction;
    const Dtype* label;
    int num, height, width, bottom_dim, label_dim;
  };
  // The top-k accuracy over the counted cells (the positives and the
  // background below bg_threshold) and over the positive cells, each left
  // as it is without a cell to count.
  void ClassAccuracies(const Maps& maps, Dtype* accuracy,
                       Dtype* positive_accuracy) const;
  // The mean overlap of the positive cells' decoded boxes with their ground
  // truth, -1 without a positive cell.
  Dtype MeanOverlap(const Maps& maps) const;
  void Dump(const Blob<Dtype>& prediction);

  int cls_num_ = 0;
  int coord_num_ = 4;
  int field_h_ = 0;
  int field_w_ = 0;
  int downsample_rate_ = 0;
  int top_k_ = 1;
  bool objectness_ = false;
  bool has_ignore_label_ = false;
  int ignore_label_ = 0;
  bool dump_failure_reported_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_DETECTION_ACCURACY_LAYER_HPP_
