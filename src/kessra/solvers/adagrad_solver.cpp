#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// h <- h + g^2, and the step is rate * g / (sqrt(h) + delta), formed in the
// gradient itself. The square is a product, as in DecaySquareMean.
template <typename Dtype>
void AdaGradSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  CHECK(Kessra::root_solver());
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  Blob<Dtype>* history = this->history_[param_id].get();
  Blob<Dtype>* update = this->update_values_[param_id].get();
  const Dtype delta = this->param_.delta();
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  const int count = param->count();
  OnModeMath([&](auto math) {
    using M = decltype(math);
    M::mul(count, M::diff(*param), M::diff(*param), M::mutable_data(*update));
    M::add(count, M::data(*update), M::data(*history),
           M::mutable_data(*history));
    this->template RootMeanStep<M>(count, local_rate, delta, M::data(*history),
                                   M::diff(*param), M::mutable_data(*update),
                                   M::mutable_diff(*param));
  });
}

INSTANTIATE_CLASS(AdaGradSolver);
REGISTER_SOLVER_CLASS(AdaGrad);

}  // namespace kessra
