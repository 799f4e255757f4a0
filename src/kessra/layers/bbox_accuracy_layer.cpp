/*
 * Measures how well predicted box offsets refine region boxes, as the mean overlap with ground
 * truth. Row i of the three bottoms describes one item: four offsets per class, the region, and
 * the record with label and true box. The forward pass picks the offsets of the row's label,
 * decodes them against the region, and writes the mean IOU of the refined boxes to top 0 and that
 * of the unrefined regions to the optional top 1. It indexes columns by channel count and relies
 * on Reshape having checked the widths of bottoms 1 and 2.
 */
#include "kessra/layers/bbox_accuracy_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The values of a row that lie in the blob: rows start a channel count
// apart, and an empty spatial extent leaves none.
template <typename Dtype>
int RowWidth(const Blob<Dtype>& blob) {
  // The division needs at least one row, so a caller must rule out an empty batch first. A blob of
  // shape (8, 5, 1, 1) gives min(5, 40 / 8) = 5; with a height of 0 it gives min(5, 0) = 0.
  return std::min(blob.channels(), blob.count() / blob.num());
}

}  // namespace

template <typename Dtype>
void BboxAccuracyLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  CHECK_EQ(bottom[0]->num(), bottom[1]->num());
  CHECK_EQ(bottom[0]->num(), bottom[2]->num());
}

template <typename Dtype>
void BboxAccuracyLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  CHECK_EQ(bottom[0]->num(), bottom[1]->num());
  CHECK_EQ(bottom[0]->num(), bottom[2]->num());
  // The forward pass reads columns 1 .. 4 of every region and record row.
  if (bottom[0]->num() > 0) {
    const int region_width = RowWidth(*bottom[1]);
    CHECK_GE(region_width, 5)
        << "BboxAccuracy needs rows of at least 5 values in bottom 1 (item "
           "index, x1, y1, x2, y2), but its rows hold "
        << region_width << ".";
    const int record_width = RowWidth(*bottom[2]);
    CHECK_GE(record_width, 5)
        << "BboxAccuracy needs rows of at least 5 values in bottom 2 (label, "
           "x1, y1, x2, y2, overlap), but its rows hold "
        << record_width << ".";
  }
  top[0]->Reshape(1, 1, 1, 1);
  if (top.size() == 2) top[1]->Reshape(1, 1, 1, 1);
}

template <typename Dtype>
void BboxAccuracyLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  CHECK_EQ(bottom[0]->num(), bottom[1]->num());
  CHECK_EQ(bottom[0]->num(), bottom[2]->num());
  const BBoxAccuracyParameter& param = this->layer_param_.bbox_accuracy_param();
  // The offsets are scaled back only when both lists are set; with just one of them they are used
  // as they come.
  const bool normalize =
      param.bbox_mean_size() > 0 && param.bbox_std_size() > 0;
  float means[4] = {0, 0, 0, 0}, stds[4] = {1, 1, 1, 1};
  if (normalize) {
    const int num_bbox_means = param.bbox_mean_size();
    const int num_bbox_stds = param.bbox_std_size();
    CHECK_EQ(num_bbox_means, 4);
    CHECK_EQ(num_bbox_stds, 4);
    for (int k = 0; k < 4; ++k) {
      means[k] = param.bbox_mean(k);
      stds[k] = param.bbox_std(k);
    }
  }
  const int rows = bottom[0]->num();
  // These stay at -1 when no row is counted, which sets an empty measurement apart from a mean
  // overlap of 0.
  Dtype refined_mean = -1, region_mean = -1;
  if (rows >= 1) {
    const int d0 = bottom[0]->channels(), d1 = bottom[1]->channels();
    const int d2 = bottom[2]->channels();
    const Dtype* pred = bottom[0]->cpu_data();
    const Dtype* rois = bottom[1]->cpu_data();
    const Dtype* gt = bottom[2]->cpu_data();
    int counted_rows = 0;
    Dtype refined_sum = 0, region_sum = 0;
    for (int i = 0; i < rows; ++i) {
      const Dtype* g = gt + i * d2;
      // Written as a negation so that a NaN label is skipped together with zero and negative ones.
      if (!(g[0] > 0)) continue;
      if (static_cast<double>(g[d2 - 1]) > 0.975) continue;
      ++counted_rows;
      const int k = TruncatedInt(g[0]);
      // A row that leaves here has already been counted, so it adds to the divisor of both means
      // but nothing to their sums.
      if (k <= 0) continue;
      // The offsets of a label past the predicted classes would be read
      // beyond the row.
      const int pred_width = RowWidth(*bottom[0]);
      // Widened to 64 bits because 4 * k can overflow an int for a large label. Label 20 reads
      // columns 80 to 83, so its row must hold at least 84 values.
      CHECK_LT(4 * int64_t{k} + 3, pred_width)
          << "BboxAccuracy: label " << k << " of row " << i
          << " has no offsets among the " << pred_width / 4
          << " predicted classes.";
      Dtype t[4];
      for (int c = 0; c < 4; ++c) {
        t[c] = pred[i * d0 + 4 * k + c];
        if (normalize) t[c] = t[c] * stds[c] + means[c];
      }
      const Dtype* r = rois + i * d1;
      // Corners are inclusive pixels, hence the + 1: x from 10 to 29 is 20 wide.
      const Dtype w = r[3] - r[1] + 1, h = r[4] - r[2] + 1;
      const Dtype gw = g[3] - g[1] + 1, gh = g[4] - g[2] + 1;
      const Dtype pw =
          static_cast<Dtype>(std::exp(static_cast<double>(t[2])) * w);
      const Dtype ph =
          static_cast<Dtype>(std::exp(static_cast<double>(t[3])) * h);
      // Centre shifts are fractions of the region's size, and the size offsets are logarithms of a
      // scale. With x1 = 10, w = 20, t[0] = 0.1 and t[2] = 0, cx is 2 + 20 = 22 and pw is 20, so
      // the refined box starts at x = 12.
      const Dtype cx = t[0] * w + (r[1] + Dtype(0.5) * w);
      const Dtype cy = t[1] * h + (r[2] + Dtype(0.5) * h);
      refined_sum += BoxIOU<Dtype>(cx - Dtype(0.5) * pw, cy - Dtype(0.5) * ph,
                                   pw, ph, g[1], g[2], gw, gh, "IOU");
      region_sum += BoxIOU<Dtype>(r[1], r[2], w, h, g[1], g[2], gw, gh, "IOU");
    }
    if (counted_rows > 0) {
      refined_mean = refined_sum / counted_rows;
      region_mean = region_sum / counted_rows;
    }
  }
  top[0]->mutable_cpu_data()[0] = refined_mean;
  if (top.size() == 2) top[1]->mutable_cpu_data()[0] = region_mean;
}

template <typename Dtype>
void BboxAccuracyLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  // The layer can sit in a trained net as long as no bottom asks for a gradient; the first one
  // that does ends in NOT_IMPLEMENTED.
  for (bool down : propagate_down) {
    if (down) NOT_IMPLEMENTED;
  }
}

INSTANTIATE_CLASS(BboxAccuracyLayer);
REGISTER_LAYER_CLASS(BboxAccuracy);

}  // namespace kessra
