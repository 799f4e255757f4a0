#include "kessra/layers/contrastive_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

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
  CHECK_GE(bottom[2]->count(), num)
      << type() << " Layer needs a label for every pair.";
  diff_.Reshape(num, channels, 1, 1);
  sq_diff_.Reshape(num, channels, 1, 1);
  sq_dist_.Reshape(num, 1, 1, 1);
  if (channel_ones_.num_axes() == 0 || channel_ones_.count() != channels) {
    channel_ones_.Reshape(channels, 1, 1, 1);
    if (channels > 0) {
      kessra_set(channels, Dtype(1), channel_ones_.mutable_cpu_data());
    }
  }
}

template <typename Dtype>
template <typename Root>
Dtype ContrastiveLossLayer<Dtype>::SummedPairLoss(
    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype margin =
      static_cast<Dtype>(this->layer_param_.contrastive_loss_param().margin());
  const bool legacy_version =
      this->layer_param_.contrastive_loss_param().legacy_version();
  const int num = bottom[0]->num();
  const Dtype* label = bottom[2]->cpu_data();
  const Dtype* sq_dist = sq_dist_.cpu_data();
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    if (static_cast<int>(label[i])) {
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
void ContrastiveLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  if (num == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  if (count > 0) {
    kessra_sub(count, bottom[0]->cpu_data(), bottom[1]->cpu_data(),
               diff_.mutable_cpu_data());
  }
  const Dtype* diff = diff_.cpu_data();
  Dtype* sq_dist = sq_dist_.mutable_cpu_data();
  for (int i = 0; i < num; ++i) {
    sq_dist[i] = channels > 0 ? kessra_cpu_dot(channels, diff + i * channels,
                                               diff + i * channels)
                              : Dtype(0);
  }
  // The root runs in double precision.
  top[0]->mutable_cpu_data()[0] =
      SummedPairLoss<double>(bottom) / static_cast<Dtype>(num) / Dtype(2);
}

template <typename Dtype>
void ContrastiveLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  const Dtype margin =
      static_cast<Dtype>(this->layer_param_.contrastive_loss_param().margin());
  const bool legacy_version =
      this->layer_param_.contrastive_loss_param().legacy_version();
  for (int i = 0; i < 2; ++i) {
    if (!propagate_down[i]) continue;
    const int num = bottom[i]->num();
    const int channels = bottom[i]->channels();
    if (num == 0 || channels == 0) continue;
    const Dtype sign = (i == 0) ? 1 : -1;
    const Dtype alpha = sign * top[0]->cpu_diff()[0] / static_cast<Dtype>(num);
    const Dtype* label = bottom[2]->cpu_data();
    const Dtype* diff = diff_.cpu_data();
    const Dtype* sq_dist = sq_dist_.cpu_data();
    Dtype* bottom_diff = bottom[i]->mutable_cpu_diff();
    for (int j = 0; j < num; ++j) {
      Dtype* row = bottom_diff + j * channels;
      const Dtype* diff_row = diff + j * channels;
      if (static_cast<int>(label[j])) {
        kessra_cpu_axpby(channels, alpha, diff_row, Dtype(0), row);
      } else if (legacy_version) {
        if (margin - sq_dist[j] > Dtype(0)) {
          kessra_cpu_axpby(channels, -alpha, diff_row, Dtype(0), row);
        } else {
          kessra_set(channels, Dtype(0), row);
        }
      } else {
        const Dtype dist = std::sqrt(sq_dist[j]);
        const Dtype mdist = margin - dist;
        // The 1e-4 keeps a pair of identical members finite.
        const Dtype beta = -alpha * mdist / (dist + Dtype(1e-4));
        if (mdist > Dtype(0)) {
          kessra_cpu_axpby(channels, beta, diff_row, Dtype(0), row);
        } else {
          kessra_set(channels, Dtype(0), row);
        }
      }
    }
  }
}

// The sums both passes use; the GPU pass, in the device source, takes the
// root in the element type.
template float ContrastiveLossLayer<float>::SummedPairLoss<float>(
    const std::vector<Blob<float>*>& bottom);
template float ContrastiveLossLayer<float>::SummedPairLoss<double>(
    const std::vector<Blob<float>*>& bottom);
template double ContrastiveLossLayer<double>::SummedPairLoss<double>(
    const std::vector<Blob<double>*>& bottom);

INSTANTIATE_CLASS(ContrastiveLossLayer);
REGISTER_LAYER_CLASS(ContrastiveLoss);

}  // namespace kessra
