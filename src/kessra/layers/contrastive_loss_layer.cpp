/*
 * Computes the contrastive loss of paired feature rows: similar pairs are charged for their
 * distance, dissimilar ones for lying closer than a margin. The forward pass stores the row
 * differences in diff_ and their squared lengths in sq_dist_, then sums the loss on the host. The
 * backward pass reuses both, so it must follow a forward pass on the same shapes. ForwardOn and
 * BackwardOn are written once for host and device, with M choosing where the work runs.
 */
#include "kessra/layers/contrastive_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/contrastive_pair.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

// Height and width of 1 make each feature row exactly channels values long, which the row offsets
// i * channels depend on, and leave one label value per item.
template <typename Dtype>
void ContrastiveLossLayer<Dtype>::CheckShapes(
    const std::vector<Blob<Dtype>*>& bottom) const {
  CHECK_EQ(bottom[0]->channels(), bottom[1]->channels());
  CHECK_EQ(bottom[0]->height(), 1);
  CHECK_EQ(bottom[0]->width(), 1);
  CHECK_EQ(bottom[1]->height(), 1);
  CHECK_EQ(bottom[1]->width(), 1);
  CHECK_EQ(bottom[2]->channels(), 1);
  CHECK_EQ(bottom[2]->height(), 1);
  CHECK_EQ(bottom[2]->width(), 1);
}

// CheckShapes does not compare the number of labels with the number of pairs, so this guards the
// reads of label[i]. Surplus labels are accepted.
template <typename Dtype>
void ContrastiveLossLayer<Dtype>::CheckLabels(
    const std::vector<Blob<Dtype>*>& bottom, const int num) const {
  CHECK_GE(bottom[2]->count(), num)
      << type() << " Layer needs a label for every pair.";
}

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::LayerSetUp(bottom, top);
  CheckShapes(bottom);
}

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  // A reshaped net may hand over other shapes than set-up saw.
  CheckShapes(bottom);
  LossLayer<Dtype>::Reshape(bottom, top);
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  CheckLabels(bottom, num);
  diff_.Reshape(num, channels, 1, 1);
  sq_diff_.Reshape(num, channels, 1, 1);
  sq_dist_.Reshape(num, 1, 1, 1);
  ReshapeOnes(&channel_ones_, {channels, 1, 1, 1});
}

template <typename Dtype>
template <typename Root>
Dtype ContrastiveLossLayer<Dtype>::SummedPairLoss(
    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype margin = Margin();
  const bool legacy_version = LegacyVersion();
  const int num = bottom[0]->num();
  const Dtype* label = bottom[2]->cpu_data();
  const Dtype* sq_dist = sq_dist_.cpu_data();
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    if (IsSimilarPair(label[i])) {
      loss += sq_dist[i];
    } else if (legacy_version) {
      loss += std::max(margin - sq_dist[i], Dtype(0));
    } else {
      // The clamped difference is squared in the element type.
      const Dtype dist = static_cast<Dtype>(std::max(
          static_cast<Root>(margin) - std::sqrt(static_cast<Root>(sq_dist[i])),
          Root(0)));
      loss += dist * dist;
    }
  }
  return loss;
}

template <typename Dtype>
template <typename M>
void ContrastiveLossLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  // The mean below divides by num, so a batch of no pairs has to leave first.
  if (ZeroLossIfEmpty(num, top)) return;
  if (count == 0) {
    // Pairs of no channels lie at distance 0.
    M::set(num, Dtype(0), M::mutable_data(sq_dist_));
  } else {
    // The sign convention is bottom 0 minus bottom 1; the backward pass relies on it when it flips
    // the sign for bottom 1.
    M::sub(count, M::data(*bottom[0]), M::data(*bottom[1]),
           M::mutable_data(diff_));
    if constexpr (M::kGpu) {
      SquaredDistances_gpu(num, channels);
    } else {
      SquaredDistances_cpu(num, channels);
    }
  }
  // The root runs in double precision on the host, in the element type on
  // the device.
  using Root = std::conditional_t<M::kGpu, Dtype, double>;
  // The sum runs on the host even after a device pass, reading the distances through cpu_data.
  // Dividing by 2 as well as by num cancels the factor 2 that differentiating a square brings.
  top[0]->mutable_cpu_data()[0] =
      SummedPairLoss<Root>(bottom) / static_cast<Dtype>(num) / Dtype(2);
}

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::SquaredDistances_cpu(const int num,
                                                       const int channels) {
  const Dtype* diff = diff_.cpu_data();
  Dtype* sq_dist = sq_dist_.mutable_cpu_data();
  for (int i = 0; i < num; ++i) {
    sq_dist[i] =
        kessra_cpu_dot(channels, diff + i * channels, diff + i * channels);
  }
}

// A row's squares are summed by its product with ones.
template <typename Dtype>
void ContrastiveLossLayer<Dtype>::SquaredDistances_gpu(const int num,
                                                       const int channels) {
  // Squares the differences element by element into sq_diff_, then multiplies by a vector of ones:
  // a row (3, 4) becomes (9, 16) and sums to 25.
  kessra_gpu_powx(diff_.count(), diff_.gpu_data(), Dtype(2),
                  sq_diff_.mutable_gpu_data());
  kessra_gpu_gemv(CblasNoTrans, num, channels, Dtype(1), sq_diff_.gpu_data(),
                  channel_ones_.gpu_data(), Dtype(0),
                  sq_dist_.mutable_gpu_data());
}

template <typename Dtype>
template <typename M>
void ContrastiveLossLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  // Only the two feature bottoms can receive a gradient; a request for the labels is ignored.
  for (int i = 0; i < 2; ++i) {
    if (!propagate_down[i]) continue;
    // The bottoms may have been reshaped since the forward pass; the
    // difference and the distances have the pairs it saw.
    const int num = bottom[i]->num();
    const int channels = bottom[i]->channels();
    CHECK(num == diff_.num() && channels == diff_.channels())
        << type() << " backward: bottom " << i << " of shape "
        << bottom[i]->shape_string() << " does not fit the difference of shape "
        << diff_.shape_string()
        << " its last forward pass formed; run forward before backward.";
    // The labels are read afresh from bottom 2 and may have been reshaped too, so their count is
    // checked again.
    CheckLabels(bottom, num);
    // An empty blob has no gradient, and a grid of no blocks is a launch
    // error.
    if (num == 0 || channels == 0) continue;
    // The difference falls as bottom 1 grows, so its gradient is the negative of bottom 0's.
    const Dtype sign = (i == 0) ? 1 : -1;
    // The top's diff holds the weight of this loss: with weight 1 and 4 pairs, alpha is 0.25 for
    // bottom 0 and -0.25 for bottom 1.
    const Dtype alpha = sign * top[0]->cpu_diff()[0] / static_cast<Dtype>(num);
    if constexpr (M::kGpu) {
      PairGradient_gpu(num, channels, alpha, *bottom[2], bottom[i]);
    } else {
      PairGradient_cpu(num, channels, alpha, *bottom[2], bottom[i]);
    }
  }
}

// Fills the gradient of one member of the pairs, each row being the stored difference times a
// factor for that pair. The sign in alpha is all that tells the two members apart.
template <typename Dtype>
void ContrastiveLossLayer<Dtype>::PairGradient_cpu(const int num,
                                                   const int channels,
                                                   const Dtype alpha,
                                                   const Blob<Dtype>& labels,
                                                   Blob<Dtype>* member) {
  const Dtype margin = Margin();
  const bool legacy_version = LegacyVersion();
  const Dtype* label = labels.cpu_data();
  const Dtype* diff = diff_.cpu_data();
  const Dtype* sq_dist = sq_dist_.cpu_data();
  Dtype* bottom_diff = member->mutable_cpu_diff();
  for (int j = 0; j < num; ++j) {
    Dtype* row = bottom_diff + j * channels;
    Dtype factor;
    if (PairGradientFactor(IsSimilarPair(label[j]), legacy_version, margin,
                           alpha, sq_dist[j], &factor)) {
      // A beta of 0 makes this overwrite the row instead of adding to what it held.
      kessra_cpu_axpby(channels, factor, diff + j * channels, Dtype(0), row);
    } else {
      // Pairs without a factor still need their row written, or values from an earlier pass would
      // remain as gradient.
      kessra_set(channels, Dtype(0), row);
    }
  }
}

KESSRA_DEFINE_DEVICE_PASSES(ContrastiveLossLayer);

INSTANTIATE_CLASS(ContrastiveLossLayer);
REGISTER_LAYER_CLASS(ContrastiveLoss);

}  // namespace kessra
