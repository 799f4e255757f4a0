#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// h <- h + g^2, and the step is rate * g / (sqrt(h) + delta). The quotient is
// formed in the gradient itself and then scaled there, which gives the same
// values as scaling a separate quotient into it, one pass fewer. The square
// is a product: in single precision the value the power routine gives, in
// double the correctly rounded one, at a fraction of the cost of a power.
template <typename Dtype>
void AdaGradSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  CHECK(Kessra::root_solver());
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  Blob<Dtype>* history = this->history_[param_id].get();
  Blob<Dtype>* update = this->update_values_[param_id].get();
  const Dtype delta = this->param_.delta();
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  const int count = param->count();
  switch (Kessra::mode()) {
    case Kessra::CPU:
      kessra_mul(count, param->cpu_diff(), param->cpu_diff(),
                 update->mutable_cpu_data());
      kessra_add(count, update->cpu_data(), history->cpu_data(),
                 history->mutable_cpu_data());
      kessra_powx(count, history->cpu_data(), Dtype(0.5),
                  update->mutable_cpu_data());
      kessra_add_scalar(count, delta, update->mutable_cpu_data());
      kessra_div(count, param->cpu_diff(), update->cpu_data(),
                 param->mutable_cpu_diff());
      kessra_scal(count, local_rate, param->mutable_cpu_diff());
      break;
    case Kessra::GPU:
      kessra_gpu_mul(count, param->gpu_diff(), param->gpu_diff(),
                     update->mutable_gpu_data());
      kessra_gpu_add(count, update->gpu_data(), history->gpu_data(),
                     history->mutable_gpu_data());
      kessra_gpu_powx(count, history->gpu_data(), Dtype(0.5),
                      update->mutable_gpu_data());
      kessra_gpu_add_scalar(count, delta, update->mutable_gpu_data());
      kessra_gpu_div(count, param->gpu_diff(), update->gpu_data(),
                     param->mutable_gpu_diff());
      kessra_gpu_scal(count, local_rate, param->mutable_gpu_diff());
      break;
    default:
      LOG(FATAL) << "Unknown kessra mode: " << Kessra::mode();
  }
}

INSTANTIATE_CLASS(AdaGradSolver);
REGISTER_SOLVER_CLASS(AdaGrad);

}  // namespace kessra
