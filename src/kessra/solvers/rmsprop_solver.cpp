/*
 * Gives the solver a step size per element by dividing each gradient by the root of a decaying
 * mean of its squares. ApplyUpdate calls it once per parameter, after Normalize and Regularize, so
 * the mean includes weight decay. The mean persists in history_, which PreSolve must have filled.
 */
#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// v <- d * v + (1 - d) * g^2, and the step is rate * g / (sqrt(v) + delta),
// formed in the gradient itself.
template <typename Dtype>
void RMSPropSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  Blob<Dtype>* history = this->history_[param_id].get();
  Blob<Dtype>* update = this->update_values_[param_id].get();
  const Dtype rms_decay = this->param_.rms_decay();
  const Dtype delta = this->param_.delta();
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  const int count = param->count();
  OnModeMath([&](auto math) {
    using M = decltype(math);
    // This must run before RootMeanStep, which overwrites the gradient read here. From v = 0 with
    // d = 0.9, a gradient of 2 gives v = 0.4.
    this->template DecaySquareMean<M>(count, rms_decay, M::diff(*param),
                                      M::mutable_data(*update),
                                      M::mutable_data(*history));
    // Divides by the mean just refreshed, so the current gradient already counts in its own
    // divisor.
    this->template RootMeanStep<M>(count, local_rate, delta, M::data(*history),
                                   M::diff(*param), M::mutable_data(*update),
                                   M::mutable_diff(*param));
  });
}

INSTANTIATE_CLASS(RMSPropSolver);
REGISTER_SOLVER_CLASS(RMSProp);

}  // namespace kessra
