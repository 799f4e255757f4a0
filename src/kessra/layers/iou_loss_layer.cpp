#include "kessra/layers/iou_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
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
  bbox_diff_.Reshape(bottom[0]->num(), bottom[0]->channels(),
                     bottom[0]->height(), bottom[0]->width());
}

template <typename Dtype>
void IOULossLayer<Dtype>::NormalizationSettings(float bbox_means[4],
                                                float bbox_stds[4]) const {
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
}

template <typename Dtype>
int IOULossLayer<Dtype>::CountPositives(
    const std::vector<Blob<Dtype>*>& bottom) const {
  const int num = bottom[0]->num();
  const int pd = bottom[0]->count() / std::max(num, 1);
  const int gd = bottom[2]->count() / std::max(bottom[2]->num(), 1);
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
    if (label > 0) ++npos;
  }
  return npos;
}

template <typename Dtype>
void IOULossLayer<Dtype>::CheckBackwardShape(
    const std::vector<Blob<Dtype>*>& bottom) const {
  CHECK_EQ(bottom[0]->count(), bbox_diff_.count())
      << "IOULoss backward: bottom 0 of shape " << bottom[0]->shape_string()
      << " does not fit the gradient of shape " << bbox_diff_.shape_string()
      << " its last forward pass formed; run forward before backward.";
}

template <typename Dtype>
void IOULossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  CHECK_EQ(num, bottom[1]->num());
  CHECK_EQ(num, bottom[2]->num());
  float m[4], s[4];
  NormalizationSettings(m, s);
  const int npos = CountPositives(bottom);
  if (bbox_diff_.count() > 0) {
    kessra_set(bbox_diff_.count(), Dtype(0), bbox_diff_.mutable_cpu_data());
  }
  if (num == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const int pd = bottom[0]->count() / num;
  const int rd = bottom[1]->count() / num;
  const int gd = bottom[2]->count() / num;
  const Dtype* pred = bottom[0]->cpu_data();
  const Dtype* rois = bottom[1]->cpu_data();
  const Dtype* gt = bottom[2]->cpu_data();
  Dtype* diff = bbox_diff_.mutable_cpu_data();
  Dtype sum = 0;
  for (int n = 0; n < num; ++n) {
    const int l = static_cast<int>(gt[n * gd]);
    if (l <= 0) continue;
    const Dtype* t = pred + n * pd + 4 * l;
    const Dtype ux = t[0] * s[0] + m[0], uy = t[1] * s[1] + m[1];
    const Dtype uw = t[2] * s[2] + m[2], uh = t[3] * s[3] + m[3];
    const Dtype* r = rois + n * rd;
    const Dtype w = r[3] - r[1] + 1, h = r[4] - r[2] + 1;
    const Dtype cx = static_cast<Dtype>(r[1] + 0.5 * (w - 1));
    const Dtype cy = static_cast<Dtype>(r[2] + 0.5 * (h - 1));
    const double ew = std::exp(static_cast<double>(uw));
    const double eh = std::exp(static_cast<double>(uh));
    const Dtype pw = static_cast<Dtype>(w * ew),
                ph = static_cast<Dtype>(h * eh);
    const Dtype px1 = ux * w + cx - Dtype(0.5) * (pw - 1);
    const Dtype py1 = uy * h + cy - Dtype(0.5) * (ph - 1);
    const Dtype px2 = px1 + pw - 1, py2 = py1 + ph - 1;
    const Dtype* g = gt + n * gd;
    const Dtype gx1 = g[1], gy1 = g[2], gx2 = g[3], gy2 = g[4];
    const Dtype iw = std::min(gx2, px2) - std::max(gx1, px1) + 1;
    const Dtype ih = std::min(gy2, py2) - std::max(gy1, py1) + 1;
    if (iw <= 0 || ih <= 0) {
      sum += 1;
      continue;
    }
    const Dtype I = iw * ih;
    const Dtype U = (gx2 - gx1 + 1) * (gy2 - gy1 + 1) + pw * ph - I;
    sum += 1 - I / U;
    const Dtype ax = (px1 <= gx1 && px2 <= gx2) ? 1
                     : (px1 > gx1 && px2 > gx2) ? -1
                                                : 0;
    const Dtype ay = (py1 <= gy1 && py2 <= gy2) ? 1
                     : (py1 > gy1 && py2 > gy2) ? -1
                                                : 0;
    const Dtype bx = (px1 <= gx1 && px2 > gx2)   ? Dtype(0)
                     : (px1 > gx1 && px2 <= gx2) ? Dtype(1)
                                                 : Dtype(0.5);
    const Dtype by = (py1 <= gy1 && py2 > gy2)   ? Dtype(0)
                     : (py1 > gy1 && py2 <= gy2) ? Dtype(1)
                                                 : Dtype(0.5);
    const Dtype U2 = U * U;
    Dtype* d = diff + n * pd + 4 * l;
    d[0] = -(I + U) * ih * ax * w * s[0] / U2;
    d[1] = -(I + U) * iw * ay * h * s[1] / U2;
    const Dtype aw = -(ih * (I + U) * bx - ph * I) * w;
    const Dtype ah = -(iw * (I + U) * by - pw * I) * h;
    d[2] = static_cast<Dtype>(aw * ew / U2 * s[2]);
    d[3] = static_cast<Dtype>(ah * eh / U2 * s[3]);
  }
  top[0]->mutable_cpu_data()[0] = npos > 0 ? sum / npos : Dtype(0);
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
  M::copy(count, M::data(bbox_diff_), M::mutable_diff(*bottom[0]));
  const int npos = CountPositives(bottom);
  if (npos > 0) {
    M::scal(count, top[0]->cpu_diff()[0] / npos, M::mutable_diff(*bottom[0]));
  }
}

template <typename Dtype>
void IOULossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  BackwardOn<CpuMath>(top, propagate_down, bottom);
}

template <typename Dtype>
void IOULossLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  BackwardOn<GpuMath>(top, propagate_down, bottom);
}

INSTANTIATE_CLASS(IOULossLayer);
REGISTER_LAYER_CLASS(IOULoss);

}  // namespace kessra
