/*
 * Finds the top_k greatest values along one axis, or over each whole instance when no axis is set,
 * and outputs their indices, their values or both. Set-up fixes the options and the axis; Reshape
 * repeats the top_k check for the current bottom shape and sizes the top, and the forward pass
 * depends on that check for its division and its sort.
 */
#include "kessra/layers/argmax_layer.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"

namespace kessra {

template <typename Dtype>
void ArgMaxLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const ArgMaxParameter& argmax_param = this->layer_param_.argmax_param();
  out_max_val_ = argmax_param.out_max_val();
  top_k_ = argmax_param.top_k();
  has_axis_ = argmax_param.has_axis();
  CHECK_GE(top_k_, 1) << "top k must not be less than 1.";
  if (has_axis_) {
    axis_ = bottom[0]->CanonicalAxisIndex(argmax_param.axis());
  }
  CheckTopK(bottom);
}

template <typename Dtype>
void ArgMaxLayer<Dtype>::CheckTopK(
    const std::vector<Blob<Dtype>*>& bottom) const {
  // The axis stays as set-up resolved it; reading its size applies the
  // blob's range check to a later bottom of fewer axes.
  if (has_axis_) {
    CHECK_LE(top_k_, bottom[0]->shape(axis_))
        << "top_k must be less than or equal to the dimension of the axis.";
  } else {
    CHECK_LE(top_k_, bottom[0]->count(1))
        << "top_k must be less than or equal to the dimension of the "
           "flattened bottom blob per instance.";
  }
}

template <typename Dtype>
void ArgMaxLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  CheckTopK(bottom);
  // Without an axis the top has at least three axes, as indices and values are laid out along axis
  // 1 and ranks along axis 2: a (8, 10) bottom with top_k 3 gives (8, 1, 3), or (8, 2, 3) with
  // values.
  const int num_top_axes = std::max(bottom[0]->num_axes(), 3);
  std::vector<int> shape(num_top_axes, 1);
  const int top_k = static_cast<int>(top_k_);
  if (has_axis_) {
    shape = bottom[0]->shape();
    shape[axis_] = top_k;
  } else {
    shape[0] = bottom[0]->shape(0);
    shape[2] = top_k;
    if (out_max_val_) shape[1] = 2;
  }
  top[0]->Reshape(shape);
}

template <typename Dtype>
void ArgMaxLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  int dim, axis_dist;
  if (has_axis_) {
    dim = bottom[0]->shape(axis_);
    // The distance between neighbours along the axis: for shape (2, 3, 4) and axis 1 it is 12 / 3
    // = 4, and num is 24 / 3 = 8 slices.
    axis_dist = bottom[0]->count(axis_) / dim;
  } else {
    dim = bottom[0]->count(1);
    axis_dist = 1;
  }
  // Reshape has checked 1 <= top_k_ <= dim, so dim is not 0 here.
  const int num = bottom[0]->count() / dim;
  // Another axis of size 0 can also make axis_dist 0, so this return must come before the loop
  // divides by it.
  if (num == 0) return;
  const int top_k = static_cast<int>(top_k_);
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  // Pairs compare by value and then by index, so among equal values the greater index comes first.
  std::vector<std::pair<Dtype, int>> bottom_data_vector(dim);
  for (int i = 0; i < num; ++i) {
    for (int j = 0; j < dim; ++j) {
      // Slice i splits into an outer block and an offset within it: in the (2, 3, 4) example, i =
      // 5 reads elements 13, 17 and 21.
      bottom_data_vector[j] = std::make_pair(
          bottom_data[(i / axis_dist * dim + j) * axis_dist + i % axis_dist],
          j);
    }
    // A heap selection of the top_k greatest pairs, in descending order.
    std::partial_sort(
        bottom_data_vector.begin(), bottom_data_vector.begin() + top_k,
        bottom_data_vector.end(), std::greater<std::pair<Dtype, int>>());
    for (int j = 0; j < top_k; ++j) {
      if (out_max_val_) {
        if (has_axis_) {
          top_data[(i / axis_dist * top_k + j) * axis_dist + i % axis_dist] =
              bottom_data_vector[j].first;
        } else {
          // Each instance owns 2 * top_k elements, indices before values: with top_k 3, instance 1
          // has indices at 6 to 8 and values at 9 to 11.
          top_data[2 * i * top_k + j] =
              static_cast<Dtype>(bottom_data_vector[j].second);
          top_data[2 * i * top_k + top_k + j] = bottom_data_vector[j].first;
        }
      } else {
        // Without an axis axis_dist is 1, so this reduces to i * top_k + j.
        top_data[(i / axis_dist * top_k + j) * axis_dist + i % axis_dist] =
            static_cast<Dtype>(bottom_data_vector[j].second);
      }
    }
  }
}

INSTANTIATE_CLASS(ArgMaxLayer);
REGISTER_LAYER_CLASS(ArgMax);

}  // namespace kessra
