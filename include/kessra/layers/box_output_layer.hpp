// The test-time head of a dense grid detector: the cells' scores and box
// offsets become scored boxes per image, thinned by non-maximum suppression.
#ifndef KESSRA_LAYERS_BOX_OUTPUT_LAYER_HPP_
#define KESSRA_LAYERS_BOX_OUTPUT_LAYER_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layers/cell_box.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Greedy suppression over boxes ranked best first: each box (entries 1 to 4
// are x, y, width, height) that is still kept removes every later box whose
// overlap with it, in BoxIOU's `type` mode with the better box first, is
// above `overlap`. With greedy false, removed boxes still remove later ones.
// Returns the kept boxes in their input order.
template <typename Dtype>
std::vector<std::vector<Dtype>> nmsMax(std::vector<std::vector<Dtype>> boxes,
                                       float overlap, bool greedy,
                                       const std::string& type);

// Bottoms: one map per scale, (N, K + 4, H_i, W_i): K class scores (class 0
// the background), then the offsets dx, dy, dw, dh of each cell; every map
// has the channels and num of bottom 0. Tops: the kept boxes of the batch as
// rows (image index, x1, y1, x2, y2) in input pixels, and optionally the same
// rows with the score as sixth column. A batch without any box gives the
// single row 0, 1, 1, 10, 10 (and a row of zeros).
//
// A box is cut to the image on every side: what is cut off at the left or
// top comes off its width or height. Boxes under 15 pixels wide or high are
// dropped.
template <typename Dtype>
class BoxOutputLayer : public Layer<Dtype> {
 public:
  explicit BoxOutputLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~BoxOutputLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "BoxOutput"; }
  int MinBottomBlobs() const override { return 1; }
  int MinTopBlobs() const override { return 1; }
  int MaxTopBlobs() const override { return 2; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  bool AllowForceBackward(const int /*bottom_index*/) const override {
    return false;
  }

 protected:
  KESSRA_LAYER_CPU_PASSES(Dtype);

  // The boxes of one image, each (image index, x, y, width, height, score),
  // and their (score, index) pairs for the ranking.
  struct ImageCandidates {
    std::vector<std::vector<Dtype>> boxes;
    std::vector<std::pair<Dtype, int>> ranking;
  };
  // Adds the boxes of image n on one map: every cell whose best class
  // outscores the background by fg_thr gives its box, cut to the image and
  // kept if at least 15 pixels wide and high.
  void AddCandidates(const Blob<Dtype>& map, int n, float stride, float field_w,
                     float field_h, const OffsetRanges<Dtype>& ranges,
                     ImageCandidates* out) const;
  // Ranks an image's boxes best first, keeps at most max_nms_num of them
  // and suppresses their overlaps.
  std::vector<std::vector<Dtype>> Suppress(ImageCandidates* candidates) const;
  // Writes the kept boxes of the batch, or the placeholder row without any.
  void WriteBoxes(const std::vector<std::vector<Dtype>>& batch_boxes,
                  const std::vector<Blob<Dtype>*>& top) const;

  float fg_thr_ = 0;
  float iou_thr_ = 0.5f;
  std::string nms_type_;
  bool output_scores_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BOX_OUTPUT_LAYER_HPP_
