/*
 * Turns detection maps into a list of boxes, with thresholding and non-maximum suppression per
 * image. Each bottom is one map whose channels are class scores followed by four box offsets, with
 * its own stride and field size. For every image the forward pass gathers candidates from all
 * maps, ranks them together, suppresses overlaps and appends the survivors to a batch-wide list,
 * which then sets the number of rows in the tops. Inside the layer a box is {image, x1, y1, w, h,
 * score}; widths become right and bottom corners only on output.
 */
#include "kessra/layers/box_output_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/cell_box.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Drops each box that overlaps an earlier one by more than the threshold, so the caller must pass
// the boxes best first; survivors keep their order. In greedy mode a dropped box no longer
// suppresses others. If A overlaps B and B overlaps C but A does not overlap C, greedy keeps A and
// C, while the other mode keeps only A.
template <typename Dtype>
std::vector<std::vector<Dtype>> nmsMax(std::vector<std::vector<Dtype>> boxes,
                                       float overlap, bool greedy,
                                       const std::string& type) {
  const std::size_t count = boxes.size();
  std::vector<std::vector<Dtype>> kept;
  if (count == 0) return kept;
  // One bit per box, set while it is kept: 65 boxes take (65 + 63) / 64 = 2 words. Spare bits in
  // the last word are never read.
  std::vector<std::uint64_t> keep((count + 63) / 64, ~std::uint64_t(0));
  auto is_kept = [&keep](std::size_t i) {
    return (keep[i / 64] >> (i % 64)) & 1u;
  };
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (greedy && !is_kept(i)) continue;
    const std::vector<Dtype>& a = boxes[i];
    for (std::size_t k = i + 1; k < count; ++k) {
      if (!is_kept(k)) continue;
      const std::vector<Dtype>& b = boxes[k];
      const Dtype o =
          BoxIOU(a[1], a[2], a[3], a[4], b[1], b[2], b[3], b[4], type);
      // A NaN overlap suppresses nothing.
      if (o > overlap) keep[k / 64] &= ~(std::uint64_t(1) << (k % 64));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (is_kept(i)) kept.push_back(boxes[i]);
  }
  return kept;
}

template std::vector<std::vector<float>> nmsMax<float>(
    std::vector<std::vector<float>> boxes, float overlap, bool greedy,
    const std::string& type);
template std::vector<std::vector<double>> nmsMax<double>(
    std::vector<std::vector<double>> boxes, float overlap, bool greedy,
    const std::string& type);

template <typename Dtype>
void BoxOutputLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const BoxOutputParameter& param = this->layer_param_.box_output_param();
  fg_thr_ = param.fg_thr();
  iou_thr_ = param.iou_thr();
  nms_type_ = param.nms_type();
  // Remembered here because Reshape and WriteBoxes use top[1] only when this is set.
  output_scores_ = top.size() == 2;
}

template <typename Dtype>
void BoxOutputLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  // Every map is read with bottom 0's class count and for each of its
  // images, so a map with fewer channels or images would be read past its
  // end.
  CHECK_GE(bottom[0]->channels(), 4)
      << type() << " Layer needs at least 4 channels (the box offsets).";
  for (std::size_t i = 1; i < bottom.size(); ++i) {
    CHECK(bottom[i]->channels() == bottom[0]->channels() &&
          bottom[i]->num() == bottom[0]->num())
        << type() << " Layer needs every bottom to have the channels and num "
        << "of bottom 0.";
  }
  // Provisional one-row shapes: the number of boxes is known only after suppression, so WriteBoxes
  // reshapes the tops during the forward pass.
  top[0]->Reshape(1, 5, 1, 1);
  if (output_scores_) top[1]->Reshape(1, 6, 1, 1);
}

// Appends the boxes of image n found in one map to out. It only adds, so calls for several maps
// can fill the same candidates, which then compete in one ranking.
template <typename Dtype>
void BoxOutputLayer<Dtype>::AddCandidates(const Blob<Dtype>& map, int n,
                                          float stride, float field_w,
                                          float field_h,
                                          const OffsetRanges<Dtype>& ranges,
                                          ImageCandidates* out) const {
  const Dtype fw = static_cast<Dtype>(field_w);
  const Dtype fh = static_cast<Dtype>(field_h);
  const int num = map.num();
  const int num_classes = map.channels() - 4;
  const int width = map.width();
  const int height = map.height();
  const int spatial_dim = width * height;
  // The image's extent truncated to whole pixels; kept in floating point,
  // where any stride and map size has a value.
  const Dtype image_w =
      static_cast<Dtype>(std::trunc(stride * static_cast<float>(width)));
  const Dtype image_h =
      static_cast<Dtype>(std::trunc(stride * static_cast<float>(height)));
  // Maps may differ in height and width, so the start of image n is worked out from this map's own
  // size per image.
  const Dtype* data = map.cpu_data() + n * (map.count() / num);
  for (int j = 0; j < spatial_dim; ++j) {
    const int row = j / width;
    const int col = j % width;
    Dtype best = -FLT_MAX;
    for (int c = 1; c < num_classes; ++c) {
      best = std::max(best, data[c * spatial_dim + j]);
    }
    // The score is the margin of the best class from 1 up over class 0. With 1.5 for class 0 and
    // 0.5 and 4 for the others, it is 4 - 1.5 = 2.5.
    const Dtype score = best - data[j];
    // The negated test also drops a NaN score, which would break the ordering the later sort
    // needs.
    if (!(score >= fg_thr_)) continue;
    // The offsets start at the channel after the last class, and values of one cell in
    // neighbouring channels lie spatial_dim apart.
    const CellBox<Dtype> box =
        DecodeCellBox(data + num_classes * spatial_dim + j, spatial_dim, row,
                      col, static_cast<Dtype>(stride), fw, fh, ranges);
    Dtype w = box.w;
    Dtype h = box.h;
    Dtype x1 = box.cx - Dtype(0.5) * w;
    Dtype y1 = box.cy - Dtype(0.5) * h;
    // What lies left of or above the image is cut off the box.
    if (x1 < 0) {
      // x1 is negative here, so adding it shrinks the width and leaves the right edge in place: x1
      // = -6 and w = 30 become 0 and 24.
      w += x1;
      x1 = 0;
    }
    if (y1 < 0) {
      h += y1;
      y1 = 0;
    }
    // Cuts the box at the right and bottom edges. A box that starts beyond the image gets a
    // negative size and fails the test below, as does any box with a side under 15 after clipping.
    w = std::min(image_w - x1, w);
    h = std::min(image_h - y1, h);
    if (!(w >= 15 && h >= 15)) continue;
    // The size is taken before the push, so it is the index of the box added next; ranking and
    // boxes have to grow together for these indices to hold.
    out->ranking.emplace_back(score, static_cast<int>(out->boxes.size()));
    out->boxes.push_back({static_cast<Dtype>(n), x1, y1, w, h, score});
  }
}

// Ranks one image's candidates by score, caps their number and returns those that survive
// suppression. The boxes are moved out of candidates, which must not be used for them afterwards.
template <typename Dtype>
std::vector<std::vector<Dtype>> BoxOutputLayer<Dtype>::Suppress(
    ImageCandidates* candidates) const {
  // Compared unsigned: a cap above every count caps nothing.
  const uint64_t max_nms_num =
      this->layer_param_.box_output_param().max_nms_num();
  std::vector<std::pair<Dtype, int>>& ranking = candidates->ranking;
  // Of equal scores the later candidate ranks first.
  std::sort(ranking.begin(), ranking.end(),
            std::greater<std::pair<Dtype, int>>());
  std::vector<std::vector<Dtype>> ranked;
  ranked.reserve(ranking.size());
  for (const auto& pair : ranking) {
    ranked.push_back(std::move(candidates->boxes[pair.second]));
  }
  // The cap comes after the sort, so it discards the lowest scores, and before suppression, whose
  // cost grows with the square of the count. A setting of 0 means no cap.
  if (max_nms_num > 0 && max_nms_num < ranked.size()) {
    ranked.resize(max_nms_num);
  }
  return nmsMax(std::move(ranked), iou_thr_, true, nms_type_);
}

template <typename Dtype>
void BoxOutputLayer<Dtype>::WriteBoxes(
    const std::vector<std::vector<Dtype>>& batch_boxes,
    const std::vector<Blob<Dtype>*>& top) const {
  const int num_batch_boxes = static_cast<int>(batch_boxes.size());
  // With no boxes at all the tops still get one row, a fixed box for image 0 with corners (1, 1)
  // and (10, 10), and a scored row of zeros. A reader of the tops cannot take one row as proof of
  // a detection.
  if (num_batch_boxes == 0) {
    top[0]->Reshape(1, 5, 1, 1);
    Dtype* rows = top[0]->mutable_cpu_data();
    const Dtype placeholder[5] = {0, 1, 1, 10, 10};
    std::copy(placeholder, placeholder + 5, rows);
    if (output_scores_) {
      top[1]->Reshape(1, 6, 1, 1);
      kessra_set(6, Dtype(0), top[1]->mutable_cpu_data());
    }
    return;
  }
  top[0]->Reshape(num_batch_boxes, 5, 1, 1);
  Dtype* rows = top[0]->mutable_cpu_data();
  for (int i = 0; i < num_batch_boxes; ++i) {
    const std::vector<Dtype>& b = batch_boxes[i];
    CHECK(batch_boxes[i].size() == 6);
    Dtype* row = rows + 5 * i;
    row[0] = b[0];
    row[1] = b[1];
    row[2] = b[2];
    // Sizes turn into corners by plain addition: x1 = 12 and w = 24 give 36.
    row[3] = b[1] + b[3];
    row[4] = b[2] + b[4];
  }
  if (!output_scores_) return;
  top[1]->Reshape(num_batch_boxes, 6, 1, 1);
  Dtype* scored = top[1]->mutable_cpu_data();
  for (int i = 0; i < num_batch_boxes; ++i) {
    const std::vector<Dtype>& b = batch_boxes[i];
    CHECK(batch_boxes[i].size() == 6);
    Dtype* row = scored + 6 * i;
    row[0] = b[0];
    row[1] = b[1];
    row[2] = b[2];
    row[3] = b[1] + b[3];
    row[4] = b[2] + b[4];
    row[5] = b[5];
  }
}

template <typename Dtype>
void BoxOutputLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  const BoxOutputParameter& param = this->layer_param_.box_output_param();
  const int bottom_num = static_cast<int>(bottom.size());
  // Field sizes and strides are looked up by bottom index, so each list needs exactly one entry
  // per bottom.
  CHECK(bottom_num == this->layer_param_.box_output_param().field_h_size());
  CHECK(bottom_num == this->layer_param_.box_output_param().field_w_size());
  CHECK(bottom_num ==
        this->layer_param_.box_output_param().downsample_rate_size());
  const OffsetRanges<Dtype> ranges(param.field_xyr(), param.field_whr());

  const int num = bottom[0]->num();
  std::vector<std::vector<Dtype>> batch_boxes;
  int num_batch_boxes = 0;
  for (int n = 0; n < num; ++n) {
    // Fresh for each image, so boxes of different images never suppress one another. The final
    // rows are grouped by image in batch order, best score first within each.
    ImageCandidates candidates;
    for (int i = 0; i < bottom_num; ++i) {
      // The settings are taken as floats.
      AddCandidates(*bottom[i], n, static_cast<float>(param.downsample_rate(i)),
                    static_cast<float>(param.field_w(i)),
                    static_cast<float>(param.field_h(i)), ranges, &candidates);
    }
    if (candidates.boxes.empty()) continue;
    std::vector<std::vector<Dtype>> kept = Suppress(&candidates);
    num_batch_boxes += static_cast<int>(kept.size());
    for (auto& box : kept) batch_boxes.push_back(std::move(box));
  }
  CHECK(num_batch_boxes == static_cast<int>(batch_boxes.size()));
  WriteBoxes(batch_boxes, top);
}

template <typename Dtype>
void BoxOutputLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  for (const bool down : propagate_down) {
    if (down) LOG(FATAL) << "Not Implemented Yet";
  }
}

INSTANTIATE_CLASS(BoxOutputLayer);
REGISTER_LAYER_CLASS(BoxOutput);

}  // namespace kessra
