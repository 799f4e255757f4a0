#include "kessra/layers/flatten_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"

namespace kessra {

template <typename Dtype>
void FlattenLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  const FlattenParameter& flatten_param = this->layer_param_.flatten_param();
  const int start_axis = bottom[0]->CanonicalAxisIndex(flatten_param.axis());
  const int end_axis = bottom[0]->CanonicalAxisIndex(flatten_param.end_axis());
  std::vector<int> top_shape;
  for (int i = 0; i < start_axis; ++i) {
    top_shape.push_back(bottom[0]->shape(i));
  }
  // An end axis just before the start axis merges nothing: a new axis of 1.
  top_shape.push_back(bottom[0]->count(start_axis, end_axis + 1));
  for (int i = end_axis + 1; i < bottom[0]->num_axes(); ++i) {
    top_shape.push_back(bottom[0]->shape(i));
  }
  top[0]->Reshape(top_shape);
  CHECK_EQ(top[0]->count(), bottom[0]->count());
}

// Sharing again at every pass follows a bottom whose buffers were replaced
// since the last one. An empty blob has no buffers to share.
template <typename Dtype>
void FlattenLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  if (bottom[0]->count() == 0) return;
  top[0]->ShareData(*bottom[0]);
}

template <typename Dtype>
void FlattenLayer<Dtype>::Backward_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (top[0]->count() == 0) return;
  bottom[0]->ShareDiff(*top[0]);
}

INSTANTIATE_CLASS(FlattenLayer);
REGISTER_LAYER_CLASS(Flatten);

}  // namespace kessra
