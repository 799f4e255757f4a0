/*
 * Computes the joint classification and box regression loss of a dense detector, and its gradient,
 * for a prediction map in which every cell scores classes and predicts box offsets. The forward
 * pass splits the map into class and coordinate blobs, picks the background cells that count,
 * weighs the cells, runs an inner softmax, then sums a log loss and a squared or smooth box loss.
 * The backward pass recomputes none of this: it reads the probabilities, box differences, keep
 * mask and weights left by the forward pass, so it must follow a forward pass on the same batch.
 * The label map holds the class in channel 0, the box values from channel 1 and the overlap in the
 * last channel. Templates on a math policy let the CPU and GPU passes share the copying and
 * scaling steps.
 */
#include "kessra/layers/detection_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/class_label.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// Marks cell s of an item as a negative, once.
template <typename Dtype>
void MarkNegative(int s, Dtype* item_keep, int* keep_num) {
  // The mask holds only 0 or 1, and the count rises only on the change from 0 to 1. Repeated draws
  // of a cell, or two samplers picking the same one, therefore leave the count equal to the sum of
  // the mask, which the forward pass checks.
  if (item_keep[s] == 0) {
    item_keep[s] = 1;
    ++*keep_num;
  }
}

}  // namespace

// Reads and checks the settings first, because the blob shapes below depend on them, then builds
// the inner softmax on cls_bottom_. The shapes given here are set again in Reshape, which follows
// later changes of batch or map size.
template <typename Dtype>
void DetectionLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  const DetectionParameter& param = this->layer_param_.detection_param();
  cls_num_ = SettingAsInt(param.cls_num(), "detection_param.cls_num");
  coord_num_ = SettingAsInt(param.coord_num(), "detection_param.coord_num");
  lambda_ = param.lambda();
  field_h_ = SettingAsInt(param.field_h(), "detection_param.field_h");
  field_w_ = SettingAsInt(param.field_w(), "detection_param.field_w");
  downsample_rate_ =
      SettingAsInt(param.downsample_rate(), "detection_param.downsample_rate");
  bb_smooth_ = param.bb_smooth();
  field_r_ = param.field_r();
  bg_threshold_ = param.bg_threshold();
  bg_multiple_ =
      SettingAsInt(param.bg_multiple(), "detection_param.bg_multiple");
  sample_mode_ = param.sample_mode();
  objectness_ = param.objectness();
  iou_weighted_ = param.iou_weighted();
  pos_neg_weighted_ = param.pos_neg_weighted();
  // Every count below is a per-cell buffer of at least one class channel,
  // four targets are written per positive cell, and the targets are divided
  // by the reference sizes.
  CHECK_GE(cls_num_, 1) << type() << " Layer needs cls_num of at least 1.";
  CHECK_GE(coord_num_, 4) << type()
                          << " Layer needs coord_num of at least 4 (x, y, "
                             "width and height offsets).";
  CHECK_GT(field_h_, 0) << type() << " Layer needs a positive field_h.";
  CHECK_GT(field_w_, 0) << type() << " Layer needs a positive field_w.";
  // The channel checks add the two counts as ints.
  SizeAsInt(int64_t{cls_num_} + coord_num_,
            "detection_param.cls_num + detection_param.coord_num");

  LossLayer<Dtype>::LayerSetUp(bottom, top);
  // The softmax starts from a copy of this layer's own parameters. Its type is replaced, and the
  // loss weight is cleared because the softmax is an inner step whose output is not itself a loss.
  LayerParameter softmax_param(this->layer_param_);
  softmax_param.set_type("Softmax");
  softmax_param.clear_loss_weight();
  softmax_layer_ = LayerRegistry<Dtype>::CreateLayer(softmax_param);

  const int channels = bottom[0]->channels();
  // clang-format off
  CHECK((cls_num_+coord_num_)==channels)
      << "the channels dimensions don't match";
  // clang-format on
  const int num = bottom[0]->num();
  const int height = bottom[0]->height();
  const int width = bottom[0]->width();
  cls_bottom_.Reshape(num, cls_num_, height, width);
  coord_bottom_.Reshape(num, coord_num_, height, width);
  coord_diff_.Reshape(num, coord_num_, height, width);
  keep_mask_.Reshape(num, 1, height, width);
  weights_.Reshape(num, 1, height, width);
  // The vectors hold the addresses of member blobs, so a later reshape or refill of cls_bottom_
  // reaches the softmax without rewiring. cls_bottom_ needs its shape before SetUp is called on
  // it.
  softmax_bottom_vec_.assign(1, &cls_bottom_);
  softmax_top_vec_.assign(1, &prob_);
  softmax_layer_->SetUp(softmax_bottom_vec_, softmax_top_vec_);

  has_ignore_label_ = this->layer_param_.loss_param().has_ignore_label();
  // Without an ignore label the field is 0, which is also the background class. Each comparison
  // with it must therefore test has_ignore_label_ first, or background cells would be skipped.
  ignore_label_ =
      has_ignore_label_ ? this->layer_param_.loss_param().ignore_label() : 0;
  normalize_ = this->layer_param_.loss_param().normalize();
}

// Brings the working blobs to the current batch and map size. Prediction and label map must agree
// in items, height and width, since one cell index s addresses both.
template <typename Dtype>
void DetectionLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  const int height = bottom[0]->height();
  const int width = bottom[0]->width();
  CHECK_EQ(num, bottom[1]->num());
  CHECK_EQ(height, bottom[1]->height());
  CHECK_EQ(width, bottom[1]->width());
  // The overlap channel sits right after the regression channels, and the
  // passes address it there.
  CHECK_EQ(bottom[1]->channels(), coord_num_ + 2)
      << type() << " Layer needs a label map of coord_num + 2 channels.";
  LossLayer<Dtype>::Reshape(bottom, top);
  // Top 0 carries two numbers, the total loss and its weighted localization part. The shape is set
  // after the base class call so that this one stands.
  top[0]->Reshape(1, 1, 1, 2);
  cls_bottom_.Reshape(num, cls_num_, height, width);
  CHECK_EQ(num, softmax_bottom_vec_[0]->num());
  CHECK_EQ(height, softmax_bottom_vec_[0]->height());
  CHECK_EQ(width, softmax_bottom_vec_[0]->width());
  // Objectness folds every foreground class into label 1, so only the channels for labels 0 and 1
  // have a meaning.
  if (objectness_) {
    CHECK_EQ(2, cls_num_);
  }
  // The softmax is reshaped after cls_bottom_, its input, has taken the new size.
  softmax_layer_->Reshape(softmax_bottom_vec_, softmax_top_vec_);
  coord_bottom_.Reshape(num, coord_num_, height, width);
  coord_diff_.Reshape(num, coord_num_, height, width);
  keep_mask_.Reshape(num, 1, height, width);
  weights_.Reshape(num, 1, height, width);
  if (top.size() == 2) {
    top[1]->Reshape(1, 1, 1, 1);
  }
}

// Maps a stored label to the class channel used for scoring. With objectness on, label 7 becomes
// 1, while 0 and negative values pass unchanged; with it off the label is returned as it is.
template <typename Dtype>
int DetectionLayer<Dtype>::CollapsedLabel(Dtype value) const {
  const int label = ClassIndex(value);
  return (objectness_ && label > 0) ? 1 : label;
}

// Checks each label that will later serve as a channel index into the probabilities or the
// gradient. A label equal to the ignore label is exempt, because the loss and gradient loops skip
// such cells before indexing.
template <typename Dtype>
void DetectionLayer<Dtype>::CheckLabels(const Blob<Dtype>& label_map) const {
  const int num = label_map.num();
  const int spatial_dim = label_map.height() * label_map.width();
  // An empty map has no labels to check, and the early return also avoids dividing by an item
  // count of zero below.
  if (num == 0 || spatial_dim == 0) return;
  const int label_dim = label_map.count() / num;
  const Dtype* label = label_map.cpu_data();
  for (int n = 0; n < num; ++n) {
    for (int s = 0; s < spatial_dim; ++s) {
      const int label_value = CollapsedLabel(label[n * label_dim + s]);
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      CheckClassLabel(type(), label_value, cls_num_);
    }
  }
}

// Tells whether the prediction has no elements. Both passes ask this before the helpers that
// divide by the item count or take a random number modulo the cell count.
template <typename Dtype>
bool DetectionLayer<Dtype>::EmptyBatch(
    const std::vector<Blob<Dtype>*>& bottom) const {
  return bottom[0]->count() == 0;
}

// Decides whether a cell may serve as a negative: its stored label is background and its overlap
// lies strictly below bg_threshold_. A background cell with an overlap equal to the threshold is
// therefore left out of the loss.
template <typename Dtype>
bool DetectionLayer<Dtype>::NegativeCandidate(const Dtype* item_label,
                                              int overlap_offset, int s) const {
  // A NaN overlap is no candidate either.
  return ClassIndex(item_label[s]) == 0 &&
         item_label[overlap_offset + s] < bg_threshold_;
}

// Fills keep_mask_ with the chosen negatives of each item and returns how many there are in the
// batch. The positive and negative totals are added to, not set, so the caller starts them at
// zero. The batch must not be empty. CheckNegatives, ComputeWeights and both class loss steps read
// the mask afterwards.
template <typename Dtype>
int DetectionLayer<Dtype>::SelectNegatives(const Blob<Dtype>& prediction,
                                           const Blob<Dtype>& label_map,
                                           bool device_rules,
                                           int* total_positive,
                                           int* total_negative) {
  const int num = prediction.num();
  const int spatial_dim = prediction.height() * prediction.width();
  const int bottom_dim = prediction.count() / num;
  const int label_dim = label_map.count() / num;
  // The class channel and coord_num_ box channels come before the overlap. With 4 coordinates and
  // a 10 by 10 map the offset is 5 x 100 = 500.
  const int overlap_offset = (coord_num_ + 1) * spatial_dim;
  const Dtype* score = prediction.cpu_data();
  const Dtype* label = label_map.cpu_data();
  Dtype* keep = keep_mask_.mutable_cpu_data();
  std::fill(keep, keep + keep_mask_.count(), Dtype(0));

  // Mixture runs both samplers, but only under device_rules. Without them the mode matches neither
  // flag, and the item takes the last branch, which keeps every candidate.
  const bool mixture = device_rules && sample_mode_ == "mixture";
  const bool random = sample_mode_ == "random" || mixture;
  const bool bootstrap = sample_mode_ == "bootstrap" || mixture;
  // In a mixture each sampler aims at half the quota, so that together they come near the full
  // one. Lower limits in the samplers can raise either half.
  const float quota_share = mixture ? 0.5f : 1.0f;
  int keep_num = 0;
  std::vector<int> hist(cls_num_);
  for (int n = 0; n < num; ++n) {
    const Dtype* item_label = label + n * label_dim;
    Dtype* item_keep = keep + n * spatial_dim;
    // Quotas are set per item, so the class counters start again for each one, while keep_num runs
    // on over the batch.
    std::fill(hist.begin(), hist.end(), 0);
    int pos_n = 0;
    int neg_n = 0;
    for (int s = 0; s < spatial_dim; ++s) {
      const int label_value = CollapsedLabel(item_label[s]);
      // An ignore label outside the classes has no counter to raise.
      if (label_value >= 0 && label_value < cls_num_) ++hist[label_value];
      // Anything other than background counts as positive here, including an ignore label that is
      // not 0, and so raises the number of random draws.
      if (label_value != 0) {
        ++pos_n;
      } else {
        ++neg_n;
      }
    }
    if (random) {
      DrawNegatives(item_label, overlap_offset, spatial_dim, pos_n,
                    device_rules, quota_share, item_keep, &keep_num);
    }
    if (bootstrap) {
      TakeBestScoredNegatives(score + n * bottom_dim, item_label,
                              overlap_offset, spatial_dim, hist, device_rules,
                              quota_share, item_keep, &keep_num);
    }
    if (!random && !bootstrap) {
      for (int s = 0; s < spatial_dim; ++s) {
        if (NegativeCandidate(item_label, overlap_offset, s)) {
          MarkNegative(s, item_keep, &keep_num);
        }
      }
    }
    *total_negative += neg_n;
    *total_positive += pos_n;
  }
  return keep_num;
}

// Picks negatives at random, with replacement. A draw that lands on a cell which is no candidate,
// or on one already marked, is spent and not repeated, so the item gains at most as many negatives
// as there are draws. Without device_rules an item with no positives gets no draws.
template <typename Dtype>
void DetectionLayer<Dtype>::DrawNegatives(const Dtype* item_label,
                                          int overlap_offset, int spatial_dim,
                                          int pos_n, bool device_rules,
                                          float quota_share, Dtype* item_keep,
                                          int* keep_num) const {
  // Both draw counts are formed in 64 bits; one that is no int is refused
  // rather than wrapped.
  int64_t draws = int64_t{pos_n} * bg_multiple_;
  if (device_rules) {
    // The product is scaled by the share, cut to a whole number and held to a minimum that grows
    // with the classes. For 3 positives, a multiple of 5 and a share of 0.5, 15 becomes 7. With 2
    // classes the minimum is 4 and 7 stands; with 4 classes it is 12 and wins.
    draws =
        std::max(static_cast<int64_t>(static_cast<float>(draws) * quota_share),
                 4 * int64_t{cls_num_} - 4);
  }
  SizeAsInt(draws, "the count of negative draws, positives x bg_multiple,");
  for (int64_t d = 0; d < draws; ++d) {
    // The modulo needs at least one cell, which the empty batch test in the forward pass ensures.
    const int s = static_cast<int>(kessra_rng_rand() %
                                   static_cast<unsigned>(spatial_dim));
    if (NegativeCandidate(item_label, overlap_offset, s)) {
      MarkNegative(s, item_keep, keep_num);
    }
  }
}

// Takes, for each foreground class in turn, the background candidates that score highest for that
// class, which are the ones most easily mistaken for it. The ranking uses the raw scores of the
// prediction map, not softmax output, so it can run before the softmax. A cell that ranks high for
// several classes is marked once, so the total can be below the sum of the quotas.
template <typename Dtype>
void DetectionLayer<Dtype>::TakeBestScoredNegatives(
    const Dtype* item_score, const Dtype* item_label, int overlap_offset,
    int spatial_dim, const std::vector<int>& hist, bool device_rules,
    float quota_share, Dtype* item_keep, int* keep_num) const {
  std::vector<std::pair<Dtype, int>> candidates;
  for (int c = 1; c < cls_num_; ++c) {
    candidates.clear();
    const Dtype* class_score = item_score + c * spatial_dim;
    for (int s = 0; s < spatial_dim; ++s) {
      if (NegativeCandidate(item_label, overlap_offset, s)) {
        candidates.emplace_back(class_score[s], s);
      }
    }
    // In 64 bits: a quota of at least the candidates takes them all,
    // however large it is.
    int64_t quota = int64_t{hist[c]} * bg_multiple_;
    if (device_rules) {
      quota = static_cast<int64_t>(static_cast<float>(quota) * quota_share);
    }
    // Even a class absent from the item gets a quota of 4. One positive with a multiple of 3 gives
    // 3, which is also raised to 4.
    quota = std::max<int64_t>(quota, 4);
    if (quota >= static_cast<int64_t>(candidates.size())) {
      for (const auto& pair : candidates) {
        MarkNegative(pair.second, item_keep, keep_num);
      }
      // Taking everything needs no sorting, and past this point the quota is below the candidate
      // count, which keeps the partial sort's middle iterator inside the vector.
      continue;
    }
    // Of equal scores the later cell ranks first.
    std::partial_sort(candidates.begin(), candidates.begin() + quota,
                      candidates.end(), std::greater<std::pair<Dtype, int>>());
    for (int k = 0; k < quota; ++k) {
      MarkNegative(candidates[k].second, item_keep, keep_num);
    }
  }
}

// Gives each cell its factor in the class loss. Weights start at 1, positives may take their
// overlap instead, and then positives and negatives may be rebalanced to fixed shares. It needs
// the finished keep mask and the totals from SelectNegatives.
template <typename Dtype>
void DetectionLayer<Dtype>::ComputeWeights(const Blob<Dtype>& label_map,
                                           int keep_num, int total_positive) {
  const int num = weights_.num();
  const int spatial_dim = weights_.count() / num;
  const int label_dim = label_map.count() / num;
  const int overlap_offset = (coord_num_ + 1) * spatial_dim;
  const Dtype* label = label_map.cpu_data();
  const Dtype* keep = keep_mask_.cpu_data();
  Dtype* weight = weights_.mutable_cpu_data();
  std::fill(weight, weight + weights_.count(), Dtype(1));
  // Only cells with a foreground label take their overlap as weight, so a positive with overlap
  // 0.6 counts 0.6. Background cells stay at 1.
  if (iou_weighted_) {
    for (int n = 0; n < num; ++n) {
      for (int s = 0; s < spatial_dim; ++s) {
        const Dtype* cell = label + n * label_dim + s;
        if (ClassIndex(cell[0]) != 0) {
          weight[n * spatial_dim + s] = cell[overlap_offset];
        }
      }
    }
  }
  if (!pos_neg_weighted_) return;
  // The sums run over the whole batch, so the balance holds for the batch and not for each item.
  // Of the background cells only the kept ones are added, since the others do not enter the loss.
  Dtype pos_sum = 0;
  Dtype neg_sum = 0;
  for (int n = 0; n < num; ++n) {
    for (int s = 0; s < spatial_dim; ++s) {
      const int i = n * spatial_dim + s;
      if (ClassIndex(label[n * label_dim + s]) != 0) {
        pos_sum += weight[i];
      } else if (keep[i] == 1) {
        neg_sum += weight[i];
      }
    }
  }
  // The total weight to hand out is the number of kept negatives plus positives, and positives get
  // 1 part against bg_multiple_ parts. With 2 positives, 2 kept negatives, a multiple of 3 and
  // starting weights of 1, the total is 4 and the share 0.25: each positive gets 4 x 0.25 / 2 =
  // 0.5 and each negative 0.75 x 4 / 2 = 1.5.
  const Dtype total =
      static_cast<Dtype>(keep_num) + static_cast<Dtype>(total_positive);
  const Dtype pos_share =
      Dtype(1) / (static_cast<Dtype>(bg_multiple_) + Dtype(1));
  for (int n = 0; n < num; ++n) {
    for (int s = 0; s < spatial_dim; ++s) {
      Dtype& w = weight[n * spatial_dim + s];
      if (ClassIndex(label[n * label_dim + s]) != 0) {
        // A group whose weights sum to zero keeps them as they are, which avoids a division by
        // zero when a batch lacks positives or kept negatives.
        if (pos_sum != 0) w = w * total * pos_share / pos_sum;
      } else if (neg_sum != 0) {
        w = w * (1 - pos_share) * total / neg_sum;
      }
    }
  }
}

// Turns the sums into the reported losses. With normalize_ set, each sum is divided by its own
// count, and a count of zero gives a loss of 0. Otherwise both are divided by the batch size, and
// the localization sum also by coord_num_. ScaleDiff applies the same divisors to the gradient, so
// the two must change together.
template <typename Dtype>
void DetectionLayer<Dtype>::WriteTops(const std::vector<Blob<Dtype>*>& top,
                                      int num, Dtype cls_sum, Dtype cls_count,
                                      Dtype loc_sum, Dtype reg_count) {
  Dtype cls_loss = 0;
  Dtype loc_loss = 0;
  if (normalize_) {
    if (cls_count > 0) cls_loss = cls_sum / cls_count;
    if (reg_count > 0) loc_loss = loc_sum / reg_count;
  } else if (num > 0) {
    cls_loss = cls_sum / num;
    loc_loss = loc_sum / num / coord_num_;
  }
  const Dtype weighted_loc = static_cast<Dtype>(lambda_) * loc_loss;
  Dtype* top_data = top[0]->mutable_cpu_data();
  top_data[0] = cls_loss + weighted_loc;
  top_data[1] = weighted_loc;
  if (top.size() == 2) {
    top[1]->mutable_cpu_data()[0] = weighted_loc;
  }
  // Element 0 already holds the localization part, so element 1 is shown
  // without a weight: the loss the net reports is the one optimised. A
  // weight on top 1 is a loss of its own, which the backward pass follows.
  top[0]->mutable_cpu_diff()[1] = 0;
}

// The class loss appears only in element 0 of top 0, so the weight of that element alone drives
// its gradient.
template <typename Dtype>
Dtype DetectionLayer<Dtype>::ClassificationWeight(
    const std::vector<Blob<Dtype>*>& top) const {
  return top[0]->cpu_diff()[0];
}

// Adds the weights of every output that contains the localization loss. With 1 on element 0, 0 on
// element 1 and 0.5 on a second top, the result is 1.5. Lambda is not included here; ScaleDiff
// multiplies it in.
template <typename Dtype>
Dtype DetectionLayer<Dtype>::LocalizationWeight(
    const std::vector<Blob<Dtype>*>& top) const {
  // Element 1 of top 0 carries no weight after a forward pass; a caller that
  // gives it one counts the localization part once more.
  const Dtype* diff = top[0]->cpu_diff();
  Dtype weight = diff[0] + diff[1];
  if (top.size() == 2) weight += top[1]->cpu_diff()[0];
  return weight;
}

// Collects the per-item sizes the backward steps use as strides. They come partly from prob_ and
// coord_diff_, so those blobs must have their shapes, and the batch must hold at least one item.
template <typename Dtype>
typename DetectionLayer<Dtype>::Extents DetectionLayer<Dtype>::ExtentsOf(
    const std::vector<Blob<Dtype>*>& bottom) const {
  Extents e;
  e.num = prob_.num();
  e.spatial_dim = prob_.height() * prob_.width();
  e.cls_dim = prob_.count() / e.num;
  e.coord_dim = coord_diff_.count() / e.num;
  e.bottom_dim = bottom[0]->count() / e.num;
  e.label_dim = bottom[1]->count() / e.num;
  return e;
}

// Copies each item's class channels to cls_bottom_ and the coordinate channels after them to
// coord_bottom_. Both parts are contiguous within an item but not across the batch, hence one pair
// of copies per item. With 2 classes, 4 coordinates and a 3 by 3 map, an item of 54 values splits
// into 18 and 36.
template <typename Dtype>
template <typename M>
void DetectionLayer<Dtype>::SplitPrediction(const Blob<Dtype>& prediction) {
  const int num = prediction.num();
  const int bottom_dim = prediction.count() / num;
  const int cls_dim = cls_bottom_.count() / num;
  const int coord_dim = coord_bottom_.count() / num;
  const Dtype* bottom_data = M::data(prediction);
  Dtype* cls_data = M::mutable_data(cls_bottom_);
  Dtype* coord_data = M::mutable_data(coord_bottom_);
  for (int n = 0; n < num; ++n) {
    M::copy(cls_dim, bottom_data + n * bottom_dim, cls_data + n * cls_dim);
    M::copy(coord_dim, bottom_data + n * bottom_dim + cls_dim,
            coord_data + n * coord_dim);
  }
}

// Starts the gradient by overwriting the whole of it with the forward results: the probabilities
// for the class channels and the box differences for the rest. ClassDiff and BoxDiff then correct
// it in place.
template <typename Dtype>
template <typename M>
void DetectionLayer<Dtype>::GatherDiffs(const Extents& e,
                                        Blob<Dtype>* prediction) {
  // The offsets follow the classes in each item of the prediction map.
  const int bottom_dim = e.bottom_dim;
  const int cls_dim = e.cls_dim;
  const int coord_dim = e.coord_dim;
  // clang-format off
  CHECK(bottom_dim == cls_dim+coord_dim);
  // clang-format on
  const Dtype* prob = M::data(prob_);
  const Dtype* coord_diff = M::data(coord_diff_);
  Dtype* bottom_diff = M::mutable_diff(*prediction);
  for (int n = 0; n < e.num; ++n) {
    M::copy(cls_dim, prob + n * cls_dim, bottom_diff + n * bottom_dim);
    M::copy(coord_dim, coord_diff + n * coord_dim,
            bottom_diff + n * bottom_dim + cls_dim);
  }
}

// Multiplies each class channel of an item by the same per-cell weights. This must follow
// ClassDiff: the gradient is weight x (p - 1) at the true class, and weighing first would leave
// the 1 unweighted.
template <typename Dtype>
template <typename M>
void DetectionLayer<Dtype>::WeighClassDiff(const Extents& e,
                                           Blob<Dtype>* prediction) {
  const Dtype* weight = M::data(weights_);
  Dtype* bottom_diff = M::mutable_diff(*prediction);
  for (int n = 0; n < e.num; ++n) {
    for (int c = 0; c < cls_num_; ++c) {
      Dtype* channel = bottom_diff + n * e.bottom_dim + c * e.spatial_dim;
      M::mul(e.spatial_dim, channel, weight + n * e.spatial_dim, channel);
    }
  }
}

// Applies the loss weights and the divisors used by WriteTops. The class and coordinate blocks of
// an item are scaled apart, because their weights and counts differ.
template <typename Dtype>
template <typename M>
void DetectionLayer<Dtype>::ScaleDiff(const std::vector<Blob<Dtype>*>& top,
                                      const Extents& e, Dtype cls_count,
                                      Dtype reg_count,
                                      Blob<Dtype>* prediction) {
  const Dtype loss_weight = ClassificationWeight(top);
  const Dtype loc_weight = LocalizationWeight(top);
  const int num = e.num;
  Dtype* bottom_diff = M::mutable_diff(*prediction);
  for (int n = 0; n < num; ++n) {
    Dtype* item_diff = bottom_diff + n * e.bottom_dim;
    if (normalize_) {
      // With a count of zero the earlier steps have already set the block to zero, so leaving it
      // unscaled is right and avoids a division by zero.
      if (cls_count > 0) {
        M::scal(e.cls_dim, loss_weight / cls_count, item_diff);
      }
      if (reg_count > 0) {
        M::scal(e.coord_dim, loc_weight * lambda_ / reg_count,
                item_diff + e.cls_dim);
      }
    } else {
      M::scal(e.cls_dim, loss_weight / num, item_diff);
      M::scal(e.coord_dim, loc_weight * lambda_ / num / coord_num_,
              item_diff + e.cls_dim);
    }
  }
}

// Verifies the result of SelectNegatives: each marked cell must be background with an overlap
// below the threshold. The comparison also fails for a NaN overlap.
template <typename Dtype>
void DetectionLayer<Dtype>::CheckNegatives(const Blob<Dtype>& label_map) const {
  const int num = label_map.num();
  const int spatial_dim = label_map.height() * label_map.width();
  const int label_dim = label_map.count() / num;
  const int coord_dim = coord_num_ * spatial_dim;
  const Dtype* label = label_map.cpu_data();
  const Dtype* keep = keep_mask_.cpu_data();
  for (int n = 0; n < num; ++n) {
    for (int s = 0; s < spatial_dim; ++s) {
      if (keep[n * spatial_dim + s] == 0) continue;
      const int base_index = n * label_dim + s;
      const int label_value = ClassIndex(label[base_index]);
      CHECK(label_value == 0);
      // clang-format off
      CHECK(label[base_index+spatial_dim+coord_dim] < bg_threshold_);
      // clang-format on
    }
  }
}

template <typename Dtype>
Dtype DetectionLayer<Dtype>::ClassificationLossSum(const Blob<Dtype>& label_map,
                                                   int* cls_count) const {
  const int num = prob_.num();
  const int spatial_dim = prob_.height() * prob_.width();
  const int cls_dim = cls_num_ * spatial_dim;
  const int label_dim = label_map.count() / num;
  const Dtype* label = label_map.cpu_data();
  const Dtype* keep = keep_mask_.cpu_data();
  const Dtype* prob = prob_.cpu_data();
  const Dtype* weight = weights_.cpu_data();
  Dtype cls_sum = 0;
  for (int n = 0; n < num; ++n) {
    for (int s = 0; s < spatial_dim; ++s) {
      const int label_value = CollapsedLabel(label[n * label_dim + s]);
      // This test comes before the probability lookup because an ignore label may lie outside the
      // class channels and would index past them.
      if (has_ignore_label_ && label_value == ignore_label_) continue;
      const int keep_flag = static_cast<int>(keep[n * spatial_dim + s]);
      if (label_value != 0) {
        CHECK_EQ(keep_flag, 0);
      }
      if (label_value == 0 && keep_flag == 0) continue;
      const Dtype p = prob[n * cls_dim + label_value * spatial_dim + s];
      // The logarithm runs in double precision.
      cls_sum -= std::log(static_cast<double>(std::max(p, Dtype(FLT_MIN)))) *
                 weight[n * spatial_dim + s];
      ++*cls_count;
    }
  }
  return cls_sum;
}

// Writes prediction minus target into coord_diff_ for each foreground cell that is not ignored,
// and returns the number of coordinate values counted. LocalizationLossSum must run after it.
template <typename Dtype>
int DetectionLayer<Dtype>::BoxDifferences(const Blob<Dtype>& label_map) {
  const int num = label_map.num();
  const int label_height = label_map.height();
  const int label_width = label_map.width();
  const int spatial_dim = label_height * label_width;
  const int label_dim = label_map.count() / num;
  const int coord_dim = coord_num_ * spatial_dim;
  const Dtype* label = label_map.cpu_data();
  const Dtype* coord_data = coord_bottom_.cpu_data();
  Dtype* diff = coord_diff_.mutable_cpu_data();
  // Cells without a box keep these zeros and add nothing to the loss. So do coordinate channels
  // past the fourth, although they are part of the count.
  kessra_set(coord_diff_.count(), Dtype(0), diff);
  const Dtype rate = static_cast<Dtype>(downsample_rate_);
  const Dtype field_w = static_cast<Dtype>(field_w_);
  const Dtype field_h = static_cast<Dtype>(field_h_);
  int reg_count = 0;
  for (int n = 0; n < num; ++n) {
    for (int row = 0; row < label_height; ++row) {
      for (int col = 0; col < label_width; ++col) {
        const int s = row * label_width + col;
        const Dtype* cell = label + n * label_dim + s;
        const int raw_label = ClassIndex(cell[0]);
        if (raw_label == 0) continue;
        if (has_ignore_label_ && raw_label == ignore_label_) continue;
        Dtype target[4];
        // The centre target is the distance from the cell's centre in input pixels, as a fraction
        // of the field size. With a rate of 4, column 2 has its centre at 10; a box centre at 14
        // and a field width of 50 give (14 - 10) / 50 = 0.08.
        target[0] = (cell[spatial_dim] - (col + Dtype(0.5)) * rate) / field_w;
        target[1] =
            (cell[2 * spatial_dim] - (row + Dtype(0.5)) * rate) / field_h;
        // The size target is the log of the ratio to the field, so 100 against 50 gives about
        // 0.69. Sizes under 2 are raised to 2 first, which keeps zero or negative values out of
        // the logarithm.
        target[2] = static_cast<Dtype>(std::log(static_cast<double>(
            std::max(cell[3 * spatial_dim], Dtype(2)) / field_w)));
        target[3] = static_cast<Dtype>(std::log(static_cast<double>(
            std::max(cell[4 * spatial_dim], Dtype(2)) / field_h)));
        for (int k = 0; k < 4; ++k) {
          const int i = n * coord_dim + k * spatial_dim + s;
          diff[i] = coord_data[i] - target[k];
        }
        reg_count += coord_num_;
      }
    }
  }
  return reg_count;
}

// Sums the box loss, and in smooth mode also turns coord_diff_ into the derivative that the
// backward pass copies. In the plain mode half the squared difference has the difference itself as
// derivative, so nothing needs changing.
template <typename Dtype>
Dtype DetectionLayer<Dtype>::LocalizationLossSum() {
  Dtype* diff = coord_diff_.mutable_cpu_data();
  if (!bb_smooth_) {
    return Dtype(0.5) * kessra_cpu_dot(coord_diff_.count(), diff, diff);
  }
  Dtype loc_sum = 0;
  for (int i = 0; i < coord_diff_.count(); ++i) {
    Dtype& d = diff[i];
    // Beyond 1 in size the loss is linear with slope 1 or -1, and the stored value is clamped to
    // that slope. A difference of -3 adds 2.5 and becomes -1, while 0.5 adds 0.125 and stays. The
    // value must be added before it is clamped.
    if (d <= -1) {
      loc_sum += std::fabs(d) - Dtype(0.5);
      d = -1;
    } else if (d < 1) {
      loc_sum += Dtype(0.5) * d * d;
    } else {
      loc_sum += std::fabs(d) - Dtype(0.5);
      d = 1;
    }
  }
  return loc_sum;
}

// Runs the loss steps in the order their shared blobs require: labels are checked before they
// index anything, negatives are chosen before cells are weighed, and the softmax runs before the
// class loss reads prob_.
template <typename Dtype>
void DetectionLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  const int height = bottom[0]->height();
  const int width = bottom[0]->width();
  const int spatial_dim = height * width;
  // clang-format off
  CHECK((cls_num_+coord_num_)==channels)
      << "the channels dimensions don't fit";
  // clang-format on
  // clang-format off
  CHECK(cls_bottom_.count() == num*cls_num_*spatial_dim);
  // clang-format on
  if (EmptyBatch(bottom)) {
    // No cell: both losses are 0, and an empty blob has no memory to read.
    WriteTops(top, num, 0, 0, 0, 0);
    return;
  }
  CheckLabels(*bottom[1]);
  SplitPrediction<CpuMath>(*bottom[0]);

  int total_positive = 0;
  int total_negative = 0;
  const int keep_num = SelectNegatives(*bottom[0], *bottom[1], false,
                                       &total_positive, &total_negative);
  // Mask entries are 0 or 1, so their absolute sum is a second count of the negatives, and it must
  // agree with the running one.
  const int keep_num2 = static_cast<int>(
      kessra_cpu_asum(keep_mask_.count(), keep_mask_.cpu_data()));
  CHECK_EQ(keep_num, keep_num2);
  LOG(INFO) << "total positive = " << total_positive
            << ", total negative = " << total_negative
            << ", keep = " << keep_num;
  CheckNegatives(*bottom[1]);
  ComputeWeights(*bottom[1], keep_num, total_positive);

  CHECK_EQ(num, softmax_bottom_vec_[0]->num());
  CHECK_EQ(height, softmax_bottom_vec_[0]->height());
  CHECK_EQ(width, softmax_bottom_vec_[0]->width());
  softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);
  CHECK_EQ(num, prob_.num());
  CHECK_EQ(spatial_dim, prob_.height() * prob_.width());

  int cls_count = 0;
  const Dtype cls_sum = ClassificationLossSum(*bottom[1], &cls_count);
  const int reg_count = BoxDifferences(*bottom[1]);
  const Dtype loc_sum = LocalizationLossSum();
  WriteTops(top, num, cls_sum, static_cast<Dtype>(cls_count), loc_sum,
            static_cast<Dtype>(reg_count));
}

// Completes the softmax gradient in place and counts cells by the same rule as
// ClassificationLossSum, so the loss and its gradient are divided by the same number.
template <typename Dtype>
int DetectionLayer<Dtype>::ClassDiff(const Extents& e,
                                     const Blob<Dtype>& label_map,
                                     Blob<Dtype>* prediction) const {
  const Dtype* label = label_map.cpu_data();
  const Dtype* keep = keep_mask_.cpu_data();
  Dtype* bottom_diff = prediction->mutable_cpu_diff();
  const int spatial_dim = e.spatial_dim;
  int cls_count = 0;
  for (int n = 0; n < e.num; ++n) {
    Dtype* item_diff = bottom_diff + n * e.bottom_dim;
    for (int s = 0; s < spatial_dim; ++s) {
      const int label_value = CollapsedLabel(label[n * e.label_dim + s]);
      const bool ignored = has_ignore_label_ && label_value == ignore_label_;
      const bool counted =
          !ignored && (label_value != 0 ||
                       static_cast<int>(keep[n * spatial_dim + s]) != 0);
      if (counted) {
        // The gradient of a log loss through a softmax is the probability, less 1 at the true
        // class. A probability of 0.7 there leaves -0.3.
        item_diff[label_value * spatial_dim + s] -= 1;
        ++cls_count;
      } else {
        // GatherDiffs put probabilities here, and a cell outside the loss would pass them on as a
        // gradient unless every class channel is cleared.
        for (int c = 0; c < cls_num_; ++c) item_diff[c * spatial_dim + s] = 0;
      }
    }
  }
  return cls_count;
}

// Clears the coordinate gradient of background and ignored cells and recounts the others as
// BoxDifferences does. The raw label is used, since box regression does not depend on the
// collapsed class.
template <typename Dtype>
int DetectionLayer<Dtype>::BoxDiff(const Extents& e,
                                   const Blob<Dtype>& label_map,
                                   Blob<Dtype>* prediction) const {
  const Dtype* label = label_map.cpu_data();
  Dtype* bottom_diff = prediction->mutable_cpu_diff();
  const int spatial_dim = e.spatial_dim;
  int reg_count = 0;
  for (int n = 0; n < e.num; ++n) {
    Dtype* item_diff = bottom_diff + n * e.bottom_dim + e.cls_dim;
    for (int s = 0; s < spatial_dim; ++s) {
      const int raw_label = ClassIndex(label[n * e.label_dim + s]);
      if (raw_label == 0 || (has_ignore_label_ && raw_label == ignore_label_)) {
        for (int k = 0; k < coord_num_; ++k) {
          item_diff[k * spatial_dim + s] = 0;
        }
      } else {
        reg_count += coord_num_;
      }
    }
  }
  return reg_count;
}

// Holds the tests that come before any gradient is written, and returns false when there is
// nothing to do. The labels are checked again because ClassDiff uses them as write offsets, where
// one out of range would reach outside the class channels.
template <typename Dtype>
bool DetectionLayer<Dtype>::StartBackward(
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) const {
  RefuseLabelGradient(type(), propagate_down);
  if (!propagate_down[0]) return false;
  // An empty bottom has no gradient to write.
  if (EmptyBatch(bottom)) return false;
  CheckLabels(*bottom[1]);
  return true;
}

// Builds the gradient inside the prediction blob: copy, subtract at the true class, weigh, clear
// cells without a box, then scale. Scaling comes last because it needs the counts from both diff
// steps.
template <typename Dtype>
void DetectionLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!StartBackward(propagate_down, bottom)) return;
  const Extents e = ExtentsOf(bottom);
  GatherDiffs<CpuMath>(e, bottom[0]);
  const int cls_count = ClassDiff(e, *bottom[1], bottom[0]);
  WeighClassDiff<CpuMath>(e, bottom[0]);
  const int reg_count = BoxDiff(e, *bottom[1], bottom[0]);
  ScaleDiff<CpuMath>(top, e, static_cast<Dtype>(cls_count),
                     static_cast<Dtype>(reg_count), bottom[0]);
}

// The GPU passes share these steps with the CPU passes.
#define INSTANTIATE_DETECTION_GPU_STEPS(Dtype)                                 \
  template void DetectionLayer<Dtype>::SplitPrediction<GpuMath>(               \
      const Blob<Dtype>& prediction);                                          \
  template void DetectionLayer<Dtype>::GatherDiffs<GpuMath>(                   \
      const Extents& e, Blob<Dtype>* prediction);                              \
  template void DetectionLayer<Dtype>::WeighClassDiff<GpuMath>(                \
      const Extents& e, Blob<Dtype>* prediction);                              \
  template void DetectionLayer<Dtype>::ScaleDiff<GpuMath>(                     \
      const std::vector<Blob<Dtype>*>& top, const Extents& e, Dtype cls_count, \
      Dtype reg_count, Blob<Dtype>* prediction)
// The bodies of these member templates are defined in this source file, so the GpuMath versions
// must be instantiated here for code in other source files to link against them.
INSTANTIATE_DETECTION_GPU_STEPS(float);
INSTANTIATE_DETECTION_GPU_STEPS(double);
#undef INSTANTIATE_DETECTION_GPU_STEPS

INSTANTIATE_CLASS(DetectionLayer);
REGISTER_LAYER_CLASS(Detection);

}  // namespace kessra
