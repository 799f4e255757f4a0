#include "kessra/layers/proposal_target_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

namespace {

// A box as (item, x1, y1, width, height), widths inclusive of both corners.
template <typename Dtype>
struct Box {
  Dtype item, x, y, w, h;
};

// Attempts allowed per random box before the layer gives up: a box passes
// unless it overlaps a ground-truth box of its image by fg_thr, which most
// draws do not, so running out means no box can pass.
const int kAttemptsPerBox = 1000;

// The boxes of a batch: the candidates (the proposals, then the ground-truth
// boxes, then any random boxes) and the ground truth they are matched with.
template <typename Dtype>
struct BatchBoxes {
  std::vector<Box<Dtype>> candidates, gt_boxes;
  std::vector<Dtype> gt_labels, gt_flags;
};

// Reads the proposals and the ground truth; every box names an image of the
// batch.
template <typename Dtype>
BatchBoxes<Dtype> ReadBoxes(const Blob<Dtype>& proposal_blob,
                            const Blob<Dtype>& gt_blob, const int num_images) {
  BatchBoxes<Dtype> boxes;
  const int P = proposal_blob.num(), G = gt_blob.num();
  const Dtype num_img_per_batch = static_cast<Dtype>(num_images);
  const Dtype* proposals = P > 0 ? proposal_blob.cpu_data() : nullptr;
  for (int p = 0; p < P; ++p) {
    const Dtype* bb = proposals + 5 * p;
    CHECK_LT(bb[0], num_img_per_batch);
    boxes.candidates.push_back(
        Box<Dtype>{bb[0], bb[1], bb[2], bb[3] - bb[1] + 1, bb[4] - bb[2] + 1});
  }
  const Dtype* gts = G > 0 ? gt_blob.cpu_data() : nullptr;
  for (int g = 0; g < G; ++g) {
    const Dtype* bb = gts + 7 * g;
    CHECK_LT(bb[0], num_img_per_batch);
    const Box<Dtype> box{bb[0], bb[1], bb[2], bb[3] - bb[1] + 1,
                         bb[4] - bb[2] + 1};
    boxes.gt_boxes.push_back(box);
    boxes.candidates.push_back(box);
    boxes.gt_labels.push_back(bb[5]);
    boxes.gt_flags.push_back(bb[6]);
  }
  return boxes;
}

// The best overlap of every candidate with the ground truth of its image
// (0 without any) and the index of that ground-truth box (-1 without any).
template <typename Dtype>
void MatchGroundTruth(const BatchBoxes<Dtype>& boxes,
                      std::vector<float>* max_overlaps,
                      std::vector<int>* max_gt_inds) {
  const std::vector<Box<Dtype>>& gt_boxes = boxes.gt_boxes;
  const int G = static_cast<int>(gt_boxes.size());
  for (const Box<Dtype>& c : boxes.candidates) {
    float best = 0;
    int best_index = -1;
    for (int g = 0; g < G; ++g) {
      if (gt_boxes[g].item != c.item) continue;
      const float o = static_cast<float>(
          BoxIOU(c.x, c.y, c.w, c.h, gt_boxes[g].x, gt_boxes[g].y,
                 gt_boxes[g].w, gt_boxes[g].h, "IOU"));
      if (best_index < 0 || o > best) {
        best = o;
        best_index = g;
      }
    }
    max_overlaps->push_back(best_index < 0 ? 0 : best);
    max_gt_inds->push_back(best_index);
  }
}

// (candidate, ground truth) pairs: foreground, background, and the reserve
// of candidates in neither band, which fills up a short background pool.
typedef std::pair<int, int> Pair;
struct Pools {
  std::vector<Pair> fg_pool, bg_pool, reserve;
};

template <typename Dtype>
Pools SortIntoPools(const BatchBoxes<Dtype>& boxes,
                    const std::vector<float>& max_overlaps,
                    const std::vector<int>& max_gt_inds, const float fg_thr,
                    const float bg_thr_lw, const float bg_thr_hg) {
  const std::vector<Dtype>& gt_labels = boxes.gt_labels;
  const std::vector<Dtype>& gt_flags = boxes.gt_flags;
  Pools pools;
  for (int i = 0; i < static_cast<int>(boxes.candidates.size()); ++i) {
    const float o = max_overlaps[i];
    const int g = max_gt_inds[i];
    if (o >= fg_thr) {
      CHECK_GT(gt_labels[max_gt_inds[i]], 0);
      if (gt_flags[g] == 0) pools.fg_pool.push_back(Pair(i, g));
    } else if (o >= bg_thr_lw && o < bg_thr_hg) {
      pools.bg_pool.push_back(Pair(i, g));
    } else {
      pools.reserve.push_back(Pair(i, g));
    }
  }
  return pools;
}

// Cuts the foreground pool to its quota and the background pool to the rows
// left, shuffled (foreground first) where a pool holds more; a short
// background pool takes reserve candidates in their order. Sets the counts
// of foreground and background rows.
void SamplePools(Pools* pools, const int fg_quota, const int R, rng_t* rng,
                 int* n_fg_out, int* n_bg_out) {
  std::vector<Pair>& fg_pool = pools->fg_pool;
  std::vector<Pair>& bg_pool = pools->bg_pool;
  const std::vector<Pair>& reserve = pools->reserve;
  const int n_fg = std::min(fg_quota, static_cast<int>(fg_pool.size()));
  if (static_cast<int>(fg_pool.size()) > n_fg) {
    shuffle(fg_pool.begin(), fg_pool.end(), rng);
    fg_pool.resize(n_fg);
  }
  const int bg_quota = R - n_fg;
  int n_bg = std::min(bg_quota, static_cast<int>(bg_pool.size()));
  if (static_cast<int>(bg_pool.size()) > bg_quota) {
    shuffle(bg_pool.begin(), bg_pool.end(), rng);
    bg_pool.resize(n_bg);
  } else if (!reserve.empty()) {
    const int extra = std::min(static_cast<int>(reserve.size()),
                               bg_quota - static_cast<int>(bg_pool.size()));
    bg_pool.insert(bg_pool.end(), reserve.begin(), reserve.begin() + extra);
    n_bg += extra;
  }
  *n_fg_out = n_fg;
  *n_bg_out = n_bg;
}

// The regression target of a region towards its ground-truth box: centre
// offsets in region sizes and log size ratios, normalized by the means and
// deviations when they are given.
template <typename Dtype>
void RegressionTarget(const Box<Dtype>& r, const Box<Dtype>& g,
                      const ProposalTargetParameter& param,
                      const bool normalize, Dtype t[4]) {
  const Dtype gcx = static_cast<Dtype>(g.x + 0.5 * g.w);
  const Dtype gcy = static_cast<Dtype>(g.y + 0.5 * g.h);
  const Dtype rcx = static_cast<Dtype>(r.x + 0.5 * r.w);
  const Dtype rcy = static_cast<Dtype>(r.y + 0.5 * r.h);
  t[0] = (gcx - rcx) / r.w;
  t[1] = (gcy - rcy) / r.h;
  t[2] = std::log(g.w / r.w);
  t[3] = std::log(g.h / r.h);
  if (normalize) {
    for (int j = 0; j < 4; ++j) {
      t[j] = (t[j] - param.bbox_mean(j)) / param.bbox_std(j);
    }
  }
}

// Draws random background boxes until `missing` more rows are filled: a box
// passes unless it overlaps a ground-truth box of its image by fg_thr. Each
// accepted box is added to the candidates and to the background pool.
template <typename Dtype>
void DrawRandomBackground(const int missing, const int R, const int num_images,
                          const int img_width, const int img_height,
                          const float fg_thr, BatchBoxes<Dtype>* boxes,
                          std::vector<Pair>* pool) {
  // The draws take remainders by these extents, and boxes reach 32 pixels.
  CHECK_GE(num_images, 1)
      << "ProposalTarget needs num_img_per_batch >= 1 to draw random boxes";
  CHECK_GT(img_width, 32)
      << "ProposalTarget needs img_width > 32 to draw random boxes";
  CHECK_GT(img_height, 32)
      << "ProposalTarget needs img_height > 32 to draw random boxes";
  const std::vector<Box<Dtype>>& gt_boxes = boxes->gt_boxes;
  const int G = static_cast<int>(gt_boxes.size());
  const unsigned int width = static_cast<unsigned int>(img_width);
  const unsigned int height = static_cast<unsigned int>(img_height);
  const long long max_attempts =
      static_cast<long long>(kAttemptsPerBox) * missing;
  long long attempts = 0;
  int accepted = 0;
  while (accepted < missing) {
    CHECK_LT(attempts, max_attempts)
        << "ProposalTarget drew no background box below fg_thr in "
        << max_attempts << " attempts; " << missing - accepted << " of the "
        << R << " rows remain unfilled.";
    ++attempts;
    const unsigned int r1 = kessra_rng_rand(), r2 = kessra_rng_rand(),
                       r3 = kessra_rng_rand(), r4 = kessra_rng_rand(),
                       r5 = kessra_rng_rand();
    const unsigned int item = r1 % static_cast<unsigned int>(num_images);
    const unsigned int x = r2 % (width - 32);
    const unsigned int y = r3 % (height - 32);
    const unsigned int w = std::max(r4 % (width - x), 32u);
    const unsigned int h = std::max(r5 % (height - y), 32u);
    const Box<Dtype> bb{static_cast<Dtype>(item), static_cast<Dtype>(x),
                        static_cast<Dtype>(y), static_cast<Dtype>(w),
                        static_cast<Dtype>(h)};
    float best = -FLT_MAX;
    for (int g = 0; g < G; ++g) {
      if (gt_boxes[g].item != bb.item) continue;
      best = std::max(
          best, static_cast<float>(BoxIOU(bb.x, bb.y, bb.w, bb.h, gt_boxes[g].x,
                                          gt_boxes[g].y, gt_boxes[g].w,
                                          gt_boxes[g].h, "IOU")));
    }
    if (!(best < fg_thr)) continue;
    boxes->candidates.push_back(bb);
    pool->push_back(Pair(static_cast<int>(boxes->candidates.size()) - 1, -1));
    ++accepted;
  }
}

// Writes row i's region (top 0), label (top 1) and, for a foreground row,
// its targets and weights in the columns of its class (tops 2 to 4) and its
// matched ground truth with the overlap (top 5). The tops start as zeros.
template <typename Dtype>
void WriteRows(const std::vector<Blob<Dtype>*>& top,
               const BatchBoxes<Dtype>& boxes, const std::vector<Pair>& kept,
               const std::vector<int>& labels,
               const std::vector<float>& max_overlaps, const float fg_thr,
               const ProposalTargetParameter& param, const bool normalize) {
  const int R = static_cast<int>(labels.size());
  const int dim = top[2]->channels();
  Dtype* rois = top[0]->mutable_cpu_data();
  Dtype* label_data = top[1]->mutable_cpu_data();
  Dtype* targets = top[2]->mutable_cpu_data();
  Dtype* inside = top[3]->mutable_cpu_data();
  Dtype* outside = top[4]->mutable_cpu_data();
  Dtype* records = top[5]->mutable_cpu_data();
  for (int i = 0; i < R; ++i) {
    const int c = kept[i].first;
    const Box<Dtype>& r = boxes.candidates[c];
    const int k = labels[i];
    label_data[i] = k;
    Dtype* row = rois + 5 * i;
    row[0] = r.item;
    row[1] = r.x;
    row[2] = r.y;
    row[3] = r.x + r.w - 1;
    row[4] = r.y + r.h - 1;
    if (k == 0) continue;
    const Box<Dtype>& g = boxes.gt_boxes[kept[i].second];
    Dtype t[4];
    RegressionTarget(r, g, param, normalize, t);
    for (int j = 0; j < 4; ++j) {
      targets[i * dim + 4 * k + j] = t[j];
      inside[i * dim + 4 * k + j] = 1;
      outside[i * dim + 4 * k + j] = 1;
    }
    const int bbid = c;
    CHECK_LT(bbid, int(max_overlaps.size()));
    CHECK_GE(max_overlaps[bbid], fg_thr);
    Dtype* record = records + 6 * i;
    record[0] = k;
    record[1] = g.x;
    record[2] = g.y;
    record[3] = g.x + g.w - 1;
    record[4] = g.y + g.h - 1;
    record[5] = max_overlaps[bbid];
  }
}

// The loss weights of the rows (top 6): 1, or the overlap of a foreground row
// under iou_weighted, scaled so that the foreground rows sum to their share
// R x fg_fraction of the rows and the background rows to the rest.
template <typename Dtype>
void WriteLossWeights(Blob<Dtype>* weight_blob, const Dtype* records,
                      const std::vector<int>& labels, const int n_fg,
                      const ProposalTargetParameter& param) {
  const int R = static_cast<int>(labels.size());
  const float fg_fraction = param.fg_fraction();
  weight_blob->Reshape(R, 1, 1, 1);
  Dtype* weights = weight_blob->mutable_cpu_data();
  kessra_set(R, Dtype(1), weights);
  if (param.iou_weighted()) {
    for (int i = 0; i < n_fg; ++i) weights[i] = records[6 * i + 5];
  }
  Dtype fg_sum = 0, bg_sum = 0;
  for (int i = 0; i < R; ++i) {
    if (labels[i] > 0) {
      fg_sum += weights[i];
    } else {
      bg_sum += weights[i];
    }
  }
  if (fg_sum != 0) {
    const float fg_total = R * fg_fraction;
    const float bg_total = R * (1 - fg_fraction);
    for (int i = 0; i < R; ++i) {
      weights[i] *= labels[i] > 0 ? fg_total / fg_sum : bg_total / bg_sum;
    }
  }
}

}  // namespace

template <typename Dtype>
void ProposalTargetLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const ProposalTargetParameter& param =
      this->layer_param_.proposal_target_param();
  cls_num_ = SettingAsInt(param.cls_num(), "proposal_target_param.cls_num");
  batch_size_ =
      SettingAsInt(param.batch_size(), "proposal_target_param.batch_size");
  // The regression tops have 4 x cls_num columns.
  SizeAsInt(4 * int64_t{cls_num_}, "4 x proposal_target_param.cls_num");
  SettingAsInt(param.num_img_per_batch(),
               "proposal_target_param.num_img_per_batch");
  SettingAsInt(param.img_width(), "proposal_target_param.img_width");
  SettingAsInt(param.img_height(), "proposal_target_param.img_height");
  // The foreground quota is the rounded share of the rows, an int in
  // [0, batch_size] only for a share in [0, 1].
  const float fg_fraction = param.fg_fraction();
  CHECK(fg_fraction >= 0 && fg_fraction <= 1)
      << "proposal_target_param.fg_fraction must lie between 0 and 1, not "
      << fg_fraction;
  output_weights_ = top.size() >= 7;
  rng_.reset(new Kessra::RNG(kessra_rng_rand()));
}

template <typename Dtype>
void ProposalTargetLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int rows = batch_size_;
  top[0]->Reshape(rows, 5, 1, 1);
  top[1]->Reshape(rows, 1, 1, 1);
  for (int i = 2; i <= 4; ++i) top[i]->Reshape(rows, 4 * cls_num_, 1, 1);
  top[5]->Reshape(rows, 6, 1, 1);
  if (output_weights_) top[6]->Reshape(rows, 1, 1, 1);
  CHECK_EQ(bottom[0]->channels(), 5);
  CHECK_EQ(bottom[1]->channels(), 7);
}

template <typename Dtype>
std::vector<int> ProposalTargetLayer<Dtype>::RowLabels(
    const std::vector<std::pair<int, int>>& kept, const int n_fg,
    const std::vector<Dtype>& gt_labels) const {
  std::vector<int> labels(kept.size(), 0);
  for (int i = 0; i < n_fg; ++i) {
    const int tmplabel = TruncatedInt(gt_labels[kept[i].second]);
    CHECK_GT(tmplabel, 0);
    CHECK_LT(tmplabel, cls_num_)
        << "ProposalTarget got label " << tmplabel << ", outside the "
        << cls_num_ << " classes of cls_num.";
    labels[i] = tmplabel;
  }
  return labels;
}

template <typename Dtype>
void ProposalTargetLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const ProposalTargetParameter& param =
      this->layer_param_.proposal_target_param();
  const int R = batch_size_;
  const float fg_fraction = param.fg_fraction();
  const int fg_quota = static_cast<int>(roundf(R * fg_fraction));
  const float fg_thr = param.fg_thr();
  const float bg_thr_hg = param.bg_thr_hg();
  const float bg_thr_lw = param.bg_thr_lw();
  // Set-up has bounded the three by INT_MAX.
  const int num_images = static_cast<int>(param.num_img_per_batch());
  const int img_width = static_cast<int>(param.img_width());
  const int img_height = static_cast<int>(param.img_height());
  // Equal thresholds still keep the pools apart: foreground takes o >= fg_thr
  // and background o < bg_thr_hg.
  CHECK_GE(fg_thr, bg_thr_hg);
  // With fg_thr <= 0 a candidate of an image without ground truth would reach
  // the foreground test with no box to take its label from.
  CHECK_GT(fg_thr, 0);
  const bool normalize =
      param.bbox_mean_size() > 0 && param.bbox_std_size() > 0;
  if (normalize) {
    const int num_bbox_means = param.bbox_mean_size();
    const int num_bbox_stds = param.bbox_std_size();
    CHECK_EQ(num_bbox_means, 4);
    CHECK_EQ(num_bbox_stds, 4);
  }

  BatchBoxes<Dtype> boxes = ReadBoxes(*bottom[0], *bottom[1], num_images);
  std::vector<float> max_overlaps;
  std::vector<int> max_gt_inds;
  MatchGroundTruth(boxes, &max_overlaps, &max_gt_inds);
  Pools pools = SortIntoPools(boxes, max_overlaps, max_gt_inds, fg_thr,
                              bg_thr_lw, bg_thr_hg);
  int n_fg = 0;
  int n_bg = 0;
  SamplePools(&pools, fg_quota, R, static_cast<rng_t*>(rng_->generator()),
              &n_fg, &n_bg);
  // Random background boxes for what the pools leave unfilled.
  if (n_fg + n_bg < R) {
    const int missing = R - (n_fg + n_bg);
    LOG(INFO) << "sampled rois: " << n_fg + n_bg
              << ", random rois: " << missing;
    DrawRandomBackground(missing, R, num_images, img_width, img_height, fg_thr,
                         &boxes, &pools.bg_pool);
    n_bg += missing;
  }
  const int num_keep_rois = n_fg + n_bg;
  CHECK_EQ(num_keep_rois, batch_size_);

  // Labels: checked against the classes before they index the targets.
  std::vector<Pair> kept(pools.fg_pool.begin(), pools.fg_pool.end());
  kept.insert(kept.end(), pools.bg_pool.begin(), pools.bg_pool.end());
  const std::vector<int> labels = RowLabels(kept, n_fg, boxes.gt_labels);

  top[0]->Reshape(num_keep_rois, 5, 1, 1);
  top[1]->Reshape(num_keep_rois, 1, 1, 1);
  for (int i = 2; i <= 4; ++i) {
    top[i]->Reshape(num_keep_rois, 4 * cls_num_, 1, 1);
  }
  top[5]->Reshape(num_keep_rois, 6, 1, 1);
  if (R == 0) return;  // no rows: empty tops have no memory to write
  for (int i = 2; i <= 5; ++i) {
    if (top[i]->count() > 0) {
      kessra_set(top[i]->count(), Dtype(0), top[i]->mutable_cpu_data());
    }
  }
  WriteRows(top, boxes, kept, labels, max_overlaps, fg_thr, param, normalize);
  if (output_weights_) {
    WriteLossWeights(top[6], top[5]->cpu_data(), labels, n_fg, param);
  }
}

template <typename Dtype>
void ProposalTargetLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {
  for (bool down : propagate_down) {
    if (down) NOT_IMPLEMENTED;
  }
}

INSTANTIATE_CLASS(ProposalTargetLayer);
REGISTER_LAYER_CLASS(ProposalTarget);

}  // namespace kessra
