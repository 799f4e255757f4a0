/*
 * Computes a loss from class probabilities in which a matrix weighs every pairing of true label
 * and predicted class: a row with label l adds minus the sum over classes j of gain[l][j] *
 * log(p[j]). The matrix is bottom 2 when there are three bottoms, and otherwise a blob read from a
 * file during set-up; the shape check and both passes fetch it through one accessor, so they agree
 * on the source. Shared helpers drive the passes and call the lambdas given here for the
 * arithmetic of one row.
 */
#include "kessra/layers/infogain_loss_layer.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/layers/probability_loss.hpp"
#include "kessra/util/io.hpp"

namespace kessra {

template <typename Dtype>
void InfogainLossLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::LayerSetUp(bottom, top);
  // With a third bottom no source setting is needed and infogain_ is left unfilled, by the same
  // size test that Infogain() applies.
  if (bottom.size() >= 3) return;
  CHECK(this->layer_param_.infogain_loss_param().has_source())
      << "Infogain matrix source must be specified.";
  const std::string& source = this->layer_param_.infogain_loss_param().source();
  BlobProto blob_proto;
  // A file that does not parse could still pass the count and shape checks
  // with part of its values.
  CHECK(ReadProtoFromBinaryFile(source, &blob_proto))
      << "Cannot parse the infogain matrix file " << source;
  infogain_.FromProto(blob_proto);
}

template <typename Dtype>
const Blob<Dtype>& InfogainLossLayer<Dtype>::Infogain(
    const std::vector<Blob<Dtype>*>& bottom) const {
  return bottom.size() >= 3 ? *bottom[2] : infogain_;
}

template <typename Dtype>
void InfogainLossLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  LossLayer<Dtype>::Reshape(bottom, top);
  CHECK_EQ(bottom[1]->channels(), 1);
  CHECK_EQ(bottom[1]->height(), 1);
  CHECK_EQ(bottom[1]->width(), 1);
  CheckInfogainShape(bottom);
}

template <typename Dtype>
void InfogainLossLayer<Dtype>::CheckInfogainShape(
    const std::vector<Blob<Dtype>*>& bottom) const {
  const Blob<Dtype>* infogain = &Infogain(bottom);
  // The lambdas index the matrix as label * classes + j, so it has to be square with one row and
  // one column per class.
  const int dim = ProbabilityClasses(*bottom[0]);
  CHECK_EQ(infogain->num(), 1);
  CHECK_EQ(infogain->channels(), 1);
  CHECK_EQ(infogain->height(), dim);
  CHECK_EQ(infogain->width(), dim);
}

template <typename Dtype>
void InfogainLossLayer<Dtype>::Forward_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const Blob<Dtype>& infogain = Infogain(bottom);
  ProbabilityLossForward(
      type(), bottom, top,
      [&infogain](const Dtype* prob, int classes, int label, Dtype* loss) {
        // Start of the label's row: with 3 classes, label 2 reads elements 6 to 8.
        const Dtype* gain = infogain.cpu_data() + label * classes;
        for (int j = 0; j < classes; ++j) {
          // The floor keeps a probability of 0 from giving an infinite logarithm.
          const Dtype p = std::max(prob[j], ProbabilityFloor<Dtype>());
          // The logarithm runs in double precision.
          *loss -= gain[j] * std::log(static_cast<double>(p));
        }
      });
}

template <typename Dtype>
void InfogainLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  RefuseLabelGradient(type(), propagate_down);
  // The size test comes first because with two bottoms there may be no entry 2 to read.
  if (propagate_down.size() >= 3 && propagate_down[2]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to infogain inputs.";
  }
  // The bottoms may have been reshaped since the forward pass.
  if (propagate_down[0]) CheckInfogainShape(bottom);
  const Blob<Dtype>& infogain = Infogain(bottom);
  ProbabilityLossBackward(
      type(), top, propagate_down, bottom,
      [&infogain](const Dtype* prob, int classes, int label, Dtype scale,
                  Dtype* diff) {
        const Dtype* gain = infogain.cpu_data() + label * classes;
        for (int j = 0; j < classes; ++j) {
          // The same floor as in the forward pass, here bounding the divisor.
          const Dtype p = std::max(prob[j], ProbabilityFloor<Dtype>());
          diff[j] = scale * gain[j] / p;
        }
      });
}

INSTANTIATE_CLASS(InfogainLossLayer);
REGISTER_LAYER_CLASS(InfogainLoss);

}  // namespace kessra
