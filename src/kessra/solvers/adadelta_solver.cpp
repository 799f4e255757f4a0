#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/math_functions.hpp"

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
// only then does the rate scale it: d never sees the rate. The squares are
// products: in single precision the values the power routine gives, in
// double the correctly rounded ones, at a fraction of the cost of a power.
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
  switch (Kessra::mode()) {
    case Kessra::CPU:
      kessra_mul(count, param->cpu_diff(), param->cpu_diff(),
                 update->mutable_cpu_data());
      kessra_cpu_axpby(count, Dtype(1) - momentum, update->cpu_data(),
                       momentum, grad_history->mutable_cpu_data());
      kessra_set(count, delta, scratch->mutable_cpu_data());
      kessra_add(count, scratch->cpu_data(), step_history->cpu_data(),
                 update->mutable_cpu_data());
      kessra_add(count, scratch->cpu_data(), grad_history->cpu_data(),
                 scratch->mutable_cpu_data());
      kessra_div(count, update->cpu_data(), scratch->cpu_data(),
                 update->mutable_cpu_data());
      kessra_powx(count, update->cpu_data(), Dtype(0.5),
                  update->mutable_cpu_data());
      kessra_mul(count, param->cpu_diff(), update->cpu_data(),
                 param->mutable_cpu_diff());
      kessra_mul(count, param->cpu_diff(), param->cpu_diff(),
                 update->mutable_cpu_data());
      kessra_cpu_axpby(count, Dtype(1) - momentum, update->cpu_data(),
                       momentum, step_history->mutable_cpu_data());
      // Scaling in place gives the values of a scaled copy onto itself
      // without the copy.
      kessra_scal(count, local_rate, param->mutable_cpu_diff());
      break;
    case Kessra::GPU:
      kessra_gpu_mul(count, param->gpu_diff(), param->gpu_diff(),
                     update->mutable_gpu_data());
      kessra_gpu_axpby(count, Dtype(1) - momentum, update->gpu_data(),
                       momentum, grad_history->mutable_gpu_data());
      kessra_gpu_set(count, delta, scratch->mutable_gpu_data());
      kessra_gpu_add(count, scratch->gpu_data(), step_history->gpu_data(),
                     update->mutable_gpu_data());
      kessra_gpu_add(count, scratch->gpu_data(), grad_history->gpu_data(),
                     scratch->mutable_gpu_data());
      kessra_gpu_div(count, update->gpu_data(), scratch->gpu_data(),
                     update->mutable_gpu_data());
      kessra_gpu_powx(count, update->gpu_data(), Dtype(0.5),
                      update->mutable_gpu_data());
      kessra_gpu_mul(count, param->gpu_diff(), update->gpu_data(),
                     param->mutable_gpu_diff());
      kessra_gpu_mul(count, param->gpu_diff(), param->gpu_diff(),
                     update->mutable_gpu_data());
      kessra_gpu_axpby(count, Dtype(1) - momentum, update->gpu_data(),
                       momentum, step_history->mutable_gpu_data());
      kessra_gpu_scal(count, local_rate, param->mutable_gpu_diff());
      break;
    default:
      LOG(FATAL) << "Unknown kessra mode: " << Kessra::mode();
  }
}

INSTANTIATE_CLASS(AdaDeltaSolver);
REGISTER_SOLVER_CLASS(AdaDelta);

}  // namespace kessra
