#include <cmath>
#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/math_functions.hpp"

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
      std::sqrt(1.0 - std::pow(static_cast<double>(this->param_.momentum2()),
                               t)) /
      (1.0 - std::pow(static_cast<double>(this->param_.momentum()), t)));
  const Dtype step_rate = local_rate * correction;
  const int count = param->count();
  switch (Kessra::mode()) {
    case Kessra::CPU:
      kessra_cpu_axpby(count, Dtype(1) - beta1, param->cpu_diff(), beta1,
                       val_m->mutable_cpu_data());
      kessra_mul(count, param->cpu_diff(), param->cpu_diff(),
                 val_t->mutable_cpu_data());
      kessra_cpu_axpby(count, Dtype(1) - beta2, val_t->cpu_data(), beta2,
                       val_v->mutable_cpu_data());
      kessra_powx(count, val_v->cpu_data(), Dtype(0.5),
                  val_t->mutable_cpu_data());
      kessra_add_scalar(count, eps_hat, val_t->mutable_cpu_data());
      // The quotient lands in the gradient and is scaled there: the values
      // of a scaled copy of it, one pass fewer.
      kessra_div(count, val_m->cpu_data(), val_t->cpu_data(),
                 param->mutable_cpu_diff());
      kessra_scal(count, step_rate, param->mutable_cpu_diff());
      break;
    case Kessra::GPU:
      kessra_gpu_axpby(count, Dtype(1) - beta1, param->gpu_diff(), beta1,
                       val_m->mutable_gpu_data());
      kessra_gpu_mul(count, param->gpu_diff(), param->gpu_diff(),
                     val_t->mutable_gpu_data());
      kessra_gpu_axpby(count, Dtype(1) - beta2, val_t->gpu_data(), beta2,
                       val_v->mutable_gpu_data());
      kessra_gpu_powx(count, val_v->gpu_data(), Dtype(0.5),
                      val_t->mutable_gpu_data());
      kessra_gpu_add_scalar(count, eps_hat, val_t->mutable_gpu_data());
      kessra_gpu_div(count, val_m->gpu_data(), val_t->gpu_data(),
                     param->mutable_gpu_diff());
      kessra_gpu_scal(count, step_rate, param->mutable_gpu_diff());
      break;
    default:
      LOG(FATAL) << "Unknown kessra mode: " << Kessra::mode();
  }
}

INSTANTIATE_CLASS(AdamSolver);
REGISTER_SOLVER_CLASS(Adam);

}  // namespace kessra
