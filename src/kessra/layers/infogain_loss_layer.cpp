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
  const Blob<Dtype>* infogain = &Infogain(bottom);
  CHECK_EQ(bottom[1]->channels(), 1);
  CHECK_EQ(bottom[1]->height(), 1);
  CHECK_EQ(bottom[1]->width(), 1);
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
  const int num = bottom[0]->num();
  const int dim = ProbabilityClasses(*bottom[0]);
  if (num == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  const Dtype* prob = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  const Dtype* infogain = Infogain(bottom).cpu_data();
  CheckEveryClassLabel(type(), label, num, dim);
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    const int l = ClassIndex(label[i]);
    for (int j = 0; j < dim; ++j) {
      const Dtype p = std::max(prob[i * dim + j], ProbabilityFloor<Dtype>());
      // The logarithm runs in double precision; the sum keeps the element
      // type after every term.
      loss -= infogain[l * dim + j] * std::log(static_cast<double>(p));
    }
  }
  top[0]->mutable_cpu_data()[0] = loss / num;
}

template <typename Dtype>
void InfogainLossLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[1]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to label inputs.";
  }
  if (propagate_down.size() >= 3 && propagate_down[2]) {
    LOG(FATAL) << type() << " Layer cannot backpropagate to infogain inputs.";
  }
  if (!propagate_down[0]) return;
  const int num = bottom[0]->num();
  const int dim = ProbabilityClasses(*bottom[0]);
  if (num == 0) return;
  const Dtype* prob = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  const Dtype* infogain = Infogain(bottom).cpu_data();
  Dtype* diff = bottom[0]->mutable_cpu_diff();
  CheckEveryClassLabel(type(), label, num, dim);
  const Dtype scale = -top[0]->cpu_diff()[0] / num;
  for (int i = 0; i < num; ++i) {
    const int l = ClassIndex(label[i]);
    for (int j = 0; j < dim; ++j) {
      const Dtype p = std::max(prob[i * dim + j], ProbabilityFloor<Dtype>());
      diff[i * dim + j] = scale * infogain[l * dim + j] / p;
    }
  }
}

INSTANTIATE_CLASS(InfogainLossLayer);
REGISTER_LAYER_CLASS(InfogainLoss);

}  // namespace kessra
