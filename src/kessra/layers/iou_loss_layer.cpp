/*
 * Scores predicted boxes against recorded ones, row by row, and averages the loss over the rows
 * whose label is above 0. The gradient is formed during the forward pass: bbox_diff_ is cleared,
 * then handed to the row losses along with the data. The backward pass only copies that blob into
 * bottom 0's diff and scales it, so it depends on an earlier forward pass over the same data. Host
 * and device share both passes and differ only in how the row losses are summed.
 */
#include "kessra/layers/iou_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/iou_loss_row.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void IOULossLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& /*top*/) {
  CHECK_EQ(bottom.size(), 3u) << "IOU Loss layer has to take 3 bottoms.";
}

template <typename Dtype>
void IOULossLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  CHECK_EQ(bottom[0]->num(), bottom[1]->num());
  CHECK_EQ(bottom[0]->num(), bottom[2]->num());
  // The passes read columns 1 .. 4 of every proposal and record row; rows
  // are as wide as a bottom's count over its num.
  const int num = bottom[0]->num();
  // An empty batch has no row width, and the division by num would fail, so the widths go
  // unchecked then.
  if (num > 0) {
    const int proposal_width = bottom[1]->count() / num;
    CHECK_GE(proposal_width, 5)
        << "IOULoss needs rows of at least 5 values in bottom 1 (item index, "
           "x1, y1, x2, y2), but its rows hold "
        << proposal_width << ".";
    const int record_width = bottom[2]->count() / num;
    CHECK_GE(record_width, 5)
        << "IOULoss needs rows of at least 5 values in bottom 2 (label, x1, "
           "y1, x2, y2), but its rows hold "
        << record_width << ".";
  }
  // Shaped like the predictions so that the backward pass can copy it element for element.
  bbox_diff_.Reshape(bottom[0]->num(), bottom[0]->channels(),
                     bottom[0]->height(), bottom[0]->width());
}

template <typename Dtype>
IOUNormalization IOULossLayer<Dtype>::NormalizationSettings() const {
  IOUNormalization norm;
  float* bbox_means = norm.mean;
  float* bbox_stds = norm.std;
  // Mean 0 and deviation 1 stand unless both lists are set; a single list on its own is ignored.
  for (int k = 0; k < 4; ++k) {
    bbox_means[k] = 0;
    bbox_stds[k] = 1;
  }
  const IOULossParameter& param = this->layer_param_.iou_loss_param();
  if (param.bbox_mean_size() > 0 && param.bbox_std_size() > 0) {
    const int num_bbox_means = param.bbox_mean_size();
    const int num_bbox_stds = param.bbox_std_size();
    CHECK_EQ(num_bbox_means, 4);
    CHECK_EQ(num_bbox_stds, 4);
    for (int i = 0; i < 4; ++i) {
      bbox_means[i] = param.bbox_mean(i);
      bbox_stds[i] = param.bbox_std(i);
      CHECK_GT(bbox_stds[i], 0);
    }
  }
  return norm;
}

// Validates every label while counting those above 0. It reads host memory, even when a device
// pass calls it.
template <typename Dtype>
int IOULossLayer<Dtype>::CountPositives(
    const std::vector<Blob<Dtype>*>& bottom) const {
  const int num = bottom[0]->num();
  // The divisor is held at 1 or more because the widths are worked out before the return for an
  // empty batch.
  const int pd = bottom[0]->count() / std::max(num, 1);
  const int gd = bottom[2]->count() / std::max(bottom[2]->num(), 1);
  // Each class takes four values of a prediction row: 84 values make 21 classes, so labels 0 to 20
  // are accepted.
  const int num_classes = pd / 4;
  if (num == 0) return 0;  // an empty blob has no memory to read
  const Dtype* gt = bottom[2]->cpu_data();
  int npos = 0;
  for (int n = 0; n < num; ++n) {
    const int label = TruncatedInt(gt[n * gd]);
    CHECK(label >= 0 && label < num_classes)
        << "IOULoss: label " << label << " of row " << n
        << " is outside the classes 0 .. " << num_classes - 1
        << " of the predictions.";
    // Label 0 is valid but does not count towards the average.
    if (label > 0) ++npos;
  }
  return npos;
}

template <typename Dtype>
void IOULossLayer<Dtype>::CheckBackwardShape(
    const std::vector<Blob<Dtype>*>& bottom) const {
  // Only the element counts are compared, since the copy treats both blobs as flat arrays.
  CHECK_EQ(bottom[0]->count(), bbox_diff_.count())
      << "IOULoss backward: bottom 0 of shape " << bottom[0]->shape_string()
      << " does not fit the gradient of shape " << bbox_diff_.shape_string()
      << " its last forward pass formed; run forward before backward.";
}

template <typename Dtype>
template <typename M>
void IOULossLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  CHECK_EQ(num, bottom[1]->num());
  CHECK_EQ(num, bottom[2]->num());
  const IOUNormalization norm = NormalizationSettings();
  // The labels are checked on the host before the rows are read through
  // them.
  const int npos = CountPositives(bottom);
  // Entries that the row losses leave unwritten must read as zero, not as the gradient of the
  // previous pass.
  if (bbox_diff_.count() > 0) {
    M::set(bbox_diff_.count(), Dtype(0), M::mutable_data(bbox_diff_));
  }
  // Leaving here also protects the row sum, which divides by num.
  if (ZeroLossIfEmpty(num, top)) return;
  Dtype sum = 0;
  if constexpr (M::kGpu) {
    sum = RowLossSum_gpu(bottom, norm);
  } else {
    sum = RowLossSum_cpu(bottom, norm);
  }
  // The divisor is the number of positives, not of rows: a sum of 6 over 128 rows with 3 positives
  // gives 2. Without positives the loss is 0 and no division takes place.
  top[0]->mutable_cpu_data()[0] = npos > 0 ? sum / npos : Dtype(0);
}

template <typename Dtype>
Dtype IOULossLayer<Dtype>::RowLossSum_cpu(
    const std::vector<Blob<Dtype>*>& bottom, const IOUNormalization& norm) {
  const int num = bottom[0]->num();
  const int pd = bottom[0]->count() / num;
  const int rd = bottom[1]->count() / num;
  const int gd = bottom[2]->count() / num;
  const Dtype* pred = bottom[0]->cpu_data();
  const Dtype* rois = bottom[1]->cpu_data();
  const Dtype* gt = bottom[2]->cpu_data();
  Dtype* diff = bbox_diff_.mutable_cpu_data();
  Dtype sum = 0;
  for (int n = 0; n < num; ++n) {
    // The widths pd, rd and gd let the row loss find row n in each flat array; it also receives
    // diff, the storage of bbox_diff_.
    sum += IOURowLoss<IOUHostArithmetic<Dtype>>(n, pred, rois, gt, diff, pd, rd,
                                                gd, norm);
  }
  return sum;
}

template <typename Dtype>
template <typename M>
void IOULossLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  // The positives are counted again over the rows of bottom 2, which may
  // have been reshaped since the forward pass.
  CHECK_EQ(bottom[0]->num(), bottom[1]->num());
  CHECK_EQ(bottom[0]->num(), bottom[2]->num());
  CheckBackwardShape(bottom);
  const int count = bottom[0]->count();
  if (count == 0) return;
  // Overwrites the bottom's diff instead of adding to it.
  M::copy(count, M::data(bbox_diff_), M::mutable_diff(*bottom[0]));
  const int npos = CountPositives(bottom);
  if (npos > 0) {
    // The stored gradient has not been divided by the positives, so the averaging is applied here
    // together with the loss's own gradient: a top diff of 1 with 4 positives scales by 0.25.
    M::scal(count, top[0]->cpu_diff()[0] / npos, M::mutable_diff(*bottom[0]));
  }
}

KESSRA_DEFINE_DEVICE_PASSES(IOULossLayer);

INSTANTIATE_CLASS(IOULossLayer);
REGISTER_LAYER_CLASS(IOULoss);

}  // namespace kessra
