// The test-time head of a dense grid detector: the cells' scores and box
// offsets become scored boxes per image, thinned by non-maximum suppression.
#ifndef KESSRA_LAYERS_BOX_OUTPUT_LAYER_HPP_
#define KESSRA_LAYERS_BOX_OUTPUT_LAYER_HPP_

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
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
  virtual ~BoxOutputLayer() {}
  virtual void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                          const std::vector<Blob<Dtype>*>& top);
  virtual void Reshape(const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top);

  virtual inline const char* type() const { return "BoxOutput"; }
  virtual inline int MinBottomBlobs() const { return 1; }
  virtual inline int MinTopBlobs() const { return 1; }
  virtual inline int MaxTopBlobs() const { return 2; }
  // No bottom takes a gradient, so a forced backward pass asks none.
  virtual inline bool AllowForceBackward(const int /*bottom_index*/) const {
    return false;
  }

 protected:
  KESSRA_LAYER_CPU_PASSES(Dtype);

  float fg_thr_ = 0;
  float iou_thr_ = 0.5f;
  std::string nms_type_;
  bool output_scores_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BOX_OUTPUT_LAYER_HPP_
