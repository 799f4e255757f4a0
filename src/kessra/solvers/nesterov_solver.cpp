#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/device_math.hpp"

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
  OnModeMath([&](auto math) {
    using M = decltype(math);
    M::copy(count, M::data(*history), M::mutable_data(*update));
    M::axpby(count, local_rate, M::diff(*param), momentum,
             M::mutable_data(*history));
    M::axpby(count, Dtype(1) + momentum, M::data(*history), -momentum,
             M::mutable_data(*update));
    M::copy(count, M::data(*update), M::mutable_diff(*param));
  });
}

INSTANTIATE_CLASS(NesterovSolver);
REGISTER_SOLVER_CLASS(Nesterov);

}  // namespace kessra
