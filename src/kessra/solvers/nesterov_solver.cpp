#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// With v the momentum and g the gradient: v' = momentum * v + rate * g, and
// the step is (1 + momentum) * v' - momentum * v, which update_values_ forms
// from a copy of the old momentum.
template <typename Dtype>
void NesterovSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  CHECK(Kessra::root_solver());
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  Blob<Dtype>* history = this->history_[param_id].get();
  Blob<Dtype>* update = this->update_values_[param_id].get();
  const Dtype momentum = this->param_.momentum();
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  const int count = param->count();
  switch (Kessra::mode()) {
    case Kessra::CPU:
      kessra_copy(count, history->cpu_data(), update->mutable_cpu_data());
      kessra_cpu_axpby(count, local_rate, param->cpu_diff(), momentum,
                       history->mutable_cpu_data());
      kessra_cpu_axpby(count, Dtype(1) + momentum, history->cpu_data(),
                       -momentum, update->mutable_cpu_data());
      kessra_copy(count, update->cpu_data(), param->mutable_cpu_diff());
      break;
    case Kessra::GPU:
      kessra_copy(count, history->gpu_data(), update->mutable_gpu_data());
      kessra_gpu_axpby(count, local_rate, param->gpu_diff(), momentum,
                       history->mutable_gpu_data());
      kessra_gpu_axpby(count, Dtype(1) + momentum, history->gpu_data(),
                       -momentum, update->mutable_gpu_data());
      kessra_copy(count, update->gpu_data(), param->mutable_gpu_diff());
      break;
    default:
      LOG(FATAL) << "Unknown kessra mode: " << Kessra::mode();
  }
}

INSTANTIATE_CLASS(NesterovSolver);
REGISTER_SOLVER_CLASS(Nesterov);

}  // namespace kessra
