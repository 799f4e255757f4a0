// Runs an element-wise layer in place behind a bottom and a top of its own,
// so that checks which need distinct blobs (the gradient checker perturbs a
// bottom that an in-place pass would overwrite) see the layer as it runs when
// a net gives it the same blob as bottom and top.
//
// Each forward pass copies the bottom into one work blob, runs the wrapped
// layer with that blob as its bottom and its top, and copies the result out;
// the backward pass copies the top diff into the work blob's diff, runs the
// wrapped backward pass in place and copies the bottom diff out. The wrapped
// layer's learnable blobs are this layer's, so their gradients are checked
// too.
#ifndef KESSRA_TESTS_SUPPORT_IN_PLACE_LAYER_HPP_
#define KESSRA_TESTS_SUPPORT_IN_PLACE_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
class InPlaceLayer : public Layer<Dtype> {
 public:
  explicit InPlaceLayer(shared_ptr<Layer<Dtype>> inner)
      : Layer<Dtype>(LayerParameter()), inner_(inner), work_vec_{&work_} {}

  const char* type() const override { return inner_->type(); }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

  void LayerSetUp(const vector<Blob<Dtype>*>& bottom,
                  const vector<Blob<Dtype>*>& /*top*/) override {
    work_.ReshapeLike(*bottom[0]);
    if (work_.count() > 0) {
      kessra_copy(work_.count(), bottom[0]->cpu_data(),
                  work_.mutable_cpu_data());
    }
    inner_->SetUp(work_vec_, work_vec_);
    this->blobs_ = inner_->blobs();
    for (std::size_t i = 0; i < this->blobs_.size(); ++i) {
      const int id = static_cast<int>(i);
      this->set_param_propagate_down(id, inner_->param_propagate_down(id));
    }
  }

  void Reshape(const vector<Blob<Dtype>*>& bottom,
               const vector<Blob<Dtype>*>& top) override {
    work_.ReshapeLike(*bottom[0]);
    top[0]->ReshapeLike(*bottom[0]);
  }

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    const int n = bottom[0]->count();
    if (n > 0) kessra_copy(n, bottom[0]->cpu_data(), work_.mutable_cpu_data());
    inner_->Forward(work_vec_, work_vec_);
    if (n > 0) kessra_copy(n, work_.cpu_data(), top[0]->mutable_cpu_data());
  }

  void Forward_gpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    const int n = bottom[0]->count();
    if (n > 0) kessra_copy(n, bottom[0]->gpu_data(), work_.mutable_gpu_data());
    inner_->Forward(work_vec_, work_vec_);
    if (n > 0) kessra_copy(n, work_.gpu_data(), top[0]->mutable_gpu_data());
  }

  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& propagate_down,
                    const vector<Blob<Dtype>*>& bottom) override {
    const int n = top[0]->count();
    PassFlagsOn();
    if (n > 0) kessra_copy(n, top[0]->cpu_diff(), work_.mutable_cpu_diff());
    inner_->Backward(work_vec_, propagate_down, work_vec_);
    if (n > 0 && propagate_down[0]) {
      kessra_copy(n, work_.cpu_diff(), bottom[0]->mutable_cpu_diff());
    }
  }

  void Backward_gpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& propagate_down,
                    const vector<Blob<Dtype>*>& bottom) override {
    const int n = top[0]->count();
    PassFlagsOn();
    if (n > 0) kessra_copy(n, top[0]->gpu_diff(), work_.mutable_gpu_diff());
    inner_->Backward(work_vec_, propagate_down, work_vec_);
    if (n > 0 && propagate_down[0]) {
      kessra_copy(n, work_.gpu_diff(), bottom[0]->mutable_gpu_diff());
    }
  }

 private:
  // The wrapped layer reads its own gradient flags; a check sets this one's.
  void PassFlagsOn() {
    for (std::size_t i = 0; i < this->blobs_.size(); ++i) {
      const int id = static_cast<int>(i);
      inner_->set_param_propagate_down(id, this->param_propagate_down(id));
    }
  }

  shared_ptr<Layer<Dtype>> inner_;
  Blob<Dtype> work_;
  vector<Blob<Dtype>*> work_vec_;
};

}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_IN_PLACE_LAYER_HPP_
