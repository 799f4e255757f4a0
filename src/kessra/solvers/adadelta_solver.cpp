#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

template <typename Dtype>
void AdaDeltaSolver<Dtype>::AdaDeltaPreSolve() {
  // The running means of the squared steps follow those of the squared
  // gradients, in parameter order, so the state files carry both sets.
  const vector<Blob<Dtype>*>& net_params = this->net_->learnable_params();
  for (size_t i = 0; i < net_params.size(); ++i) {
    this->history_.push_back(
        shared_ptr<Blob<Dtype> >(new Blob<Dtype>(net_params[i]->shape())));
  }
}

// With s and d the running means of the squared gradients and of the squared
// steps: s <- rho * s + (1 - rho) * g^2, the unscaled step is
// g * sqrt((d + eps) / (s + eps)) with the old d, d takes in its square, and
// only then does the rate scale it: d never sees the rate.
template <typename Dtype>
void AdaDeltaSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  const size_t update_history_offset = this->net_->learnable_params().size();
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  Blob<Dtype>* grad_history = this->history_[param_id].get();
  Blob<Dtype>* step_history =
      this->history_[update_history_offset + param_id].get();
  Blob<Dtype>* update = this->update_values_[param_id].get();
  Blob<Dtype>* scratch = this->scratch_[param_id].get();
  const Dtype delta = this->param_.delta();
  const Dtype momentum = this->param_.momentum();
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  const int count = param->count();
  OnModeMath([&](auto math) {
    using M = decltype(math);
    this->template DecaySquareMean<M>(count, momentum, M::diff(*param),
                                      M::mutable_data(*update),
                                      M::mutable_data(*grad_history));
    M::set(count, delta, M::mutable_data(*scratch));
    M::add(count, M::data(*scratch), M::data(*step_history),
           M::mutable_data(*update));
    M::add(count, M::data(*scratch), M::data(*grad_history),
           M::mutable_data(*scratch));
    M::div(count, M::data(*update), M::data(*scratch),
           M::mutable_data(*update));
    M::powx(count, M::data(*update), Dtype(0.5), M::mutable_data(*update));
    M::mul(count, M::diff(*param), M::data(*update), M::mutable_diff(*param));
    this->template DecaySquareMean<M>(count, momentum, M::diff(*param),
                                      M::mutable_data(*update),
                                      M::mutable_data(*step_history));
    // Scaling in place gives the values of a scaled copy onto itself
    // without the copy.
    M::scal(count, local_rate, M::mutable_diff(*param));
  });
}

INSTANTIATE_CLASS(AdaDeltaSolver);
REGISTER_SOLVER_CLASS(AdaDelta);

}  // namespace kessra
