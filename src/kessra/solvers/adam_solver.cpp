#include <cmath>
#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

template <typename Dtype>
void AdamSolver<Dtype>::AdamPreSolve() {
  // The second moments follow the first moments, in parameter order, so the
  // state files carry both sets.
  const vector<Blob<Dtype>*>& net_params = this->net_->learnable_params();
  for (size_t i = 0; i < net_params.size(); ++i) {
    this->history_.push_back(
        shared_ptr<Blob<Dtype> >(new Blob<Dtype>(net_params[i]->shape())));
  }
}

// m <- b1 * m + (1 - b1) * g, v <- b2 * v + (1 - b2) * g^2, and the step is
// rate * sqrt(1 - b2^t) / (1 - b1^t) * m / (sqrt(v) + eps) with t the number
// of the update. The bias correction goes into the rate, and eps is added to
// sqrt(v) itself.
template <typename Dtype>
void AdamSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  const vector<Blob<Dtype>*>& net_params = this->net_->learnable_params();
  const size_t update_history_offset = net_params.size();
  Blob<Dtype>* param = net_params[param_id];
  Blob<Dtype>* val_m = this->history_[param_id].get();
  Blob<Dtype>* val_v = this->history_[update_history_offset + param_id].get();
  Blob<Dtype>* val_t = this->scratch_[param_id].get();
  const Dtype beta1 = this->param_.momentum();
  const Dtype beta2 = this->param_.momentum2();
  const Dtype eps_hat = this->param_.delta();
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  // Counted in double, so that the last iteration an int holds still has
  // its successor.
  const double t = static_cast<double>(this->iter_) + 1;
  const Dtype correction = static_cast<Dtype>(
      std::sqrt(1.0 -
                std::pow(static_cast<double>(this->param_.momentum2()), t)) /
      (1.0 - std::pow(static_cast<double>(this->param_.momentum()), t)));
  const Dtype step_rate = local_rate * correction;
  const int count = param->count();
  OnModeMath([&](auto math) {
    using M = decltype(math);
    M::axpby(count, Dtype(1) - beta1, M::diff(*param), beta1,
             M::mutable_data(*val_m));
    this->template DecaySquareMean<M>(count, beta2, M::diff(*param),
                                      M::mutable_data(*val_t),
                                      M::mutable_data(*val_v));
    // The quotient lands in the gradient.
    this->template RootMeanStep<M>(count, step_rate, eps_hat, M::data(*val_v),
                                   M::data(*val_m), M::mutable_data(*val_t),
                                   M::mutable_diff(*param));
  });
}

INSTANTIATE_CLASS(AdamSolver);
REGISTER_SOLVER_CLASS(Adam);

}  // namespace kessra
