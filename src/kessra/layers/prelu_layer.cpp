/*
 * Passes positive inputs through and multiplies the others by a learned slope, either one per
 * channel or one shared by all channels. LayerSetUp creates the slope blob or accepts one already
 * present, and Reshape checks it against each new bottom shape. When top and bottom are the same
 * blob, Forward_cpu saves the input to bottom_copy_, and Backward_cpu relies on that copy, so the
 * forward pass must run first.
 */
#include "kessra/layers/prelu_layer.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "kessra/filler.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/ones_vector.hpp"

namespace kessra {

template <typename Dtype>
void PReLULayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  NeuronLayer<Dtype>::LayerSetUp(bottom, top);
  CHECK_GE(bottom[0]->num_axes(), 2)
      << "Number of axes of bottom blob must be >=2.";
  const PReLUParameter& param = this->layer_param_.prelu_param();
  const int channels = bottom[0]->channels();
  channel_shared_ = param.channel_shared();
  // Slopes already present are kept as they are, but their count must still pass the check below.
  if (this->blobs_.size() > 0) {
    CHECK_EQ(1, this->blobs_.size()) << "Incorrect number of weight blobs.";
    LOG(INFO) << "Skipping parameter initialization";
  } else {
    this->blobs_.resize(1);
    this->blobs_[0].reset(channel_shared_
                              ? new Blob<Dtype>(std::vector<int>())
                              : new Blob<Dtype>(std::vector<int>{channels}));
    FillerParameter filler_param;
    if (param.has_filler()) {
      filler_param = param.filler();
    } else {
      // Without a configured filler every slope starts at 0.25, so an input of -4 gives -1.
      filler_param.set_type("constant");
      filler_param.set_value(0.25);
    }
    std::unique_ptr<Filler<Dtype>> filler(GetFiller<Dtype>(filler_param));
    filler->Fill(this->blobs_[0].get());
  }
  if (channel_shared_) {
    CHECK_EQ(this->blobs_[0]->count(), 1)
        << "Negative slope size is inconsistent with prototxt config";
  } else {
    CHECK_EQ(this->blobs_[0]->count(), channels)
        << "Negative slope size is inconsistent with prototxt config";
  }
  // Resizing fills only new entries with true; flags already set keep their values.
  this->param_propagate_down_.resize(this->blobs_.size(), true);
  // Sized for one item of the batch, that is, all axes after the first.
  GrowBuffers(bottom[0]->count(1));
}

template <typename Dtype>
void PReLULayer<Dtype>::GrowBuffers(int dim) {
  // Blobs never give back memory, so the buffers only ever grow, and a
  // later, smaller bottom reads the first part of them.
  if (ones_.count() >= dim) return;
  // Both buffers are resized together, so the count of ones_ in the test above stands for the two.
  ReshapeOnes(&ones_, {dim});
  slope_grad_buffer_.Reshape(std::vector<int>{dim});
}

template <typename Dtype>
void PReLULayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) {
  CHECK_GE(bottom[0]->num_axes(), 2)
      << "Number of axes of bottom blob must be >=2.";
  // Each channel indexes its own slope, so a later bottom with other
  // channels would read past them.
  if (!channel_shared_) {
    CHECK_EQ(this->blobs_[0]->count(), bottom[0]->channels())
        << "Negative slope size is inconsistent with prototxt config";
  }
  top[0]->ReshapeLike(*bottom[0]);
  // Only an in-place top overwrites the input, so only then is room for a copy needed.
  if (bottom[0] == top[0]) bottom_copy_.ReshapeLike(*bottom[0]);
  GrowBuffers(bottom[0]->count(1));
}

template <typename Dtype>
void PReLULayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const int count = bottom[0]->count();
  // An empty blob has no memory to read.
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = top[0]->mutable_cpu_data();
  const int dim = bottom[0]->count(2);
  const int channels = bottom[0]->channels();
  const Dtype* slope_data = this->blobs_[0]->cpu_data();
  const int div_factor = channel_shared_ ? channels : 1;
  // The copy must be taken before the loop, which replaces the inputs with outputs.
  if (bottom[0] == top[0]) {
    kessra_copy(count, bottom_data, bottom_copy_.mutable_cpu_data());
  }
  for (int i = 0; i < count; ++i) {
    // Dividing by dim numbers the channels across the whole batch, and the remainder drops the
    // item. With 3 channels of 20 elements, element 90 gives 90 / 20 = 4, then 4 % 3 = 1. A shared
    // slope divides once more by 3, so every channel maps to slope 0.
    const int c = (i / dim) % channels / div_factor;
    top_data[i] = std::max(bottom_data[i], Dtype(0)) +
                  slope_data[c] * std::min(bottom_data[i], Dtype(0));
  }
}

template <typename Dtype>
void PReLULayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  const int count = bottom[0]->count();
  // No element adds to a slope or takes a gradient.
  if (count == 0) return;
  // The outputs cannot stand in for the inputs: a negative slope turns a negative input positive,
  // which would select the wrong branch.
  const Dtype* bottom_data =
      bottom[0] == top[0] ? bottom_copy_.cpu_data() : bottom[0]->cpu_data();
  const Dtype* slope_data = this->blobs_[0]->cpu_data();
  const Dtype* top_diff = top[0]->cpu_diff();
  const int dim = bottom[0]->count(2);
  const int channels = bottom[0]->channels();
  const int div_factor = channel_shared_ ? channels : 1;
  // The slope gradient comes first: in place the bottom diff written below
  // is the top diff read here.
  if (this->param_propagate_down(0)) {
    Dtype* slope_diff = this->blobs_[0]->mutable_cpu_diff();
    for (int i = 0; i < count; ++i) {
      const int c = (i / dim) % channels / div_factor;
      // Adds to the gradient already held, unlike the bottom diff below, which is overwritten. An
      // input of -2 with a top gradient of 3 adds -6; positive inputs add nothing.
      slope_diff[c] += top_diff[i] * bottom_data[i] * (bottom_data[i] <= 0);
    }
  }
  if (propagate_down[0]) {
    Dtype* bottom_diff = bottom[0]->mutable_cpu_diff();
    for (int i = 0; i < count; ++i) {
      const int c = (i / dim) % channels / div_factor;
      // An input of exactly zero takes the slope, matching the test in the slope gradient. With
      // slope 0.25, a top gradient of 3 becomes 0.75 for an input of -2 and stays 3 for a positive
      // one. Each step reads only its own element of top_diff before writing, so the loop also
      // works in place.
      bottom_diff[i] = top_diff[i] * ((bottom_data[i] > 0) +
                                      slope_data[c] * (bottom_data[i] <= 0));
    }
  }
}

INSTANTIATE_CLASS(PReLULayer);
REGISTER_LAYER_CLASS(PReLU);

}  // namespace kessra
