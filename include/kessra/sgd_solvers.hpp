// Stochastic gradient descent and the update rules derived from it.
#ifndef KESSRA_SGD_SOLVERS_HPP_
#define KESSRA_SGD_SOLVERS_HPP_

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/solver.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// Stochastic gradient descent with momentum, and the base of every other
// update rule: it computes the learning rate of the iteration, clips the
// gradients, normalizes and regularizes them, and keeps the history blobs
// that the state files save. A derived rule replaces ComputeUpdateValue only.
template <typename Dtype>
class SGDSolver : public Solver<Dtype> {
 public:
  explicit SGDSolver(const SolverParameter& param) : Solver<Dtype>(param) {
    PreSolve();
  }
  explicit SGDSolver(const string& param_file) : Solver<Dtype>(param_file) {
    PreSolve();
  }
  const char* type() const override { return "SGD"; }

  const vector<shared_ptr<Blob<Dtype> > >& history() { return history_; }

 protected:
  // Makes one zero history, update and scratch blob per learnable parameter.
  void PreSolve();
  // The rate of the current iteration by lr_policy; "step" and "multistep"
  // update current_step_.
  Dtype GetLearningRate();
  void ApplyUpdate() override;
  virtual void Normalize(int param_id);
  virtual void Regularize(int param_id);
  virtual void ComputeUpdateValue(int param_id, Dtype rate);
  virtual void ClipGradients();
  // Regularize, ComputeUpdateValue and the net's Update of plain SGD with L2
  // decay in CPU mode, in one pass over the parameter.
  void FusedCpuUpdate(int param_id, Dtype rate);

  // Steps the adaptive rules share, on the face M (see
  // kessra/util/device_math.hpp). The squares are products: in single
  // precision the values the power routine gives, in double the correctly
  // rounded ones, at a fraction of the cost of a power.
  //
  // mean <- decay * mean + (1 - decay) * x^2, leaving x^2 in square.
  template <typename M>
  static void DecaySquareMean(const int count, const Dtype decay,
                              const Dtype* x, Dtype* square, Dtype* mean) {
    M::mul(count, x, x, square);
    M::axpby(count, Dtype(1) - decay, square, decay, mean);
  }
  // step <- rate * numerator / (sqrt(mean) + delta), leaving the denominator
  // in root. The quotient is formed in the step itself and then scaled
  // there, which gives the values of scaling a separate quotient into it,
  // one pass fewer; numerator may be step.
  template <typename M>
  static void RootMeanStep(const int count, const Dtype rate, const Dtype delta,
                           const Dtype* mean, const Dtype* numerator,
                           Dtype* root, Dtype* step) {
    M::powx(count, mean, Dtype(0.5), root);
    M::add_scalar(count, delta, root);
    M::div(count, numerator, root, step);
    M::scal(count, rate, step);
  }
  void SnapshotSolverState(const string& model_filename) override;
  virtual void SnapshotSolverStateToBinaryProto(const string& model_filename);
  virtual void SnapshotSolverStateToHDF5(const string& model_filename);
  void RestoreSolverStateFromHDF5(const string& state_file) override;
  void RestoreSolverStateFromBinaryProto(const string& state_file) override;

  // One blob per learnable parameter, shaped like it, in the order of
  // Net::learnable_params. history_ is the persistent update state that the
  // state files save (twice the parameter count for rules with two
  // statistics); update_values_ and scratch_ are working storage.
  vector<shared_ptr<Blob<Dtype> > > history_, update_values_, scratch_;

  DISABLE_COPY_AND_ASSIGN(SGDSolver);
};

// Nesterov's accelerated momentum: the step looks ahead along the momentum.
// The history is the momentum, as for plain SGD.
template <typename Dtype>
class NesterovSolver : public SGDSolver<Dtype> {
 public:
  explicit NesterovSolver(const SolverParameter& param)
      : SGDSolver<Dtype>(param) {}
  explicit NesterovSolver(const string& param_file)
      : SGDSolver<Dtype>(param_file) {}
  const char* type() const override { return "Nesterov"; }

 protected:
  void ComputeUpdateValue(int param_id, Dtype rate) override;

  DISABLE_COPY_AND_ASSIGN(NesterovSolver);
};

// Divides each gradient element by the root of the sum of all its squares
// so far. The history is that sum; momentum is refused.
template <typename Dtype>
class AdaGradSolver : public SGDSolver<Dtype> {
 public:
  explicit AdaGradSolver(const SolverParameter& param)
      : SGDSolver<Dtype>(param) {
    constructor_sanity_check();
  }
  explicit AdaGradSolver(const string& param_file)
      : SGDSolver<Dtype>(param_file) {
    constructor_sanity_check();
  }
  const char* type() const override { return "AdaGrad"; }

 protected:
  void ComputeUpdateValue(int param_id, Dtype rate) override;
  void constructor_sanity_check() {
    CHECK_EQ(0, this->param_.momentum())
        << "Momentum cannot be used with AdaGrad.";
  }

  DISABLE_COPY_AND_ASSIGN(AdaGradSolver);
};

// Scales each gradient element by the ratio of the running root mean squares
// of its recent steps and of its recent gradients. The history holds both
// running means: the gradients' for every parameter first, then the steps'.
template <typename Dtype>
class AdaDeltaSolver : public SGDSolver<Dtype> {
 public:
  explicit AdaDeltaSolver(const SolverParameter& param)
      : SGDSolver<Dtype>(param) {
    AdaDeltaPreSolve();
  }
  explicit AdaDeltaSolver(const string& param_file)
      : SGDSolver<Dtype>(param_file) {
    AdaDeltaPreSolve();
  }
  const char* type() const override { return "AdaDelta"; }

 protected:
  // Appends the second history set, one zero blob per learnable parameter.
  void AdaDeltaPreSolve();
  void ComputeUpdateValue(int param_id, Dtype rate) override;

  DISABLE_COPY_AND_ASSIGN(AdaDeltaSolver);
};

// Divides each gradient element by a running root mean square of its past
// values. The history is the running mean of the squares; momentum is
// refused and rms_decay must lie in [0, 1).
template <typename Dtype>
class RMSPropSolver : public SGDSolver<Dtype> {
 public:
  explicit RMSPropSolver(const SolverParameter& param)
      : SGDSolver<Dtype>(param) {
    constructor_sanity_check();
  }
  explicit RMSPropSolver(const string& param_file)
      : SGDSolver<Dtype>(param_file) {
    constructor_sanity_check();
  }
  const char* type() const override { return "RMSProp"; }

 protected:
  void constructor_sanity_check() {
    CHECK_EQ(0, this->param_.momentum())
        << "Momentum cannot be used with RMSProp.";
    CHECK_GE(this->param_.rms_decay(), 0)
        << "rms_decay should lie between 0 and 1.";
    CHECK_LT(this->param_.rms_decay(), 1)
        << "rms_decay should lie between 0 and 1.";
  }
  void ComputeUpdateValue(int param_id, Dtype rate) override;

  DISABLE_COPY_AND_ASSIGN(RMSPropSolver);
};

// Steps by the ratio of running means of the gradient and of its square,
// with the bias correction of the iteration folded into the rate. The
// history holds the first moments of every parameter, then the second
// moments.
template <typename Dtype>
class AdamSolver : public SGDSolver<Dtype> {
 public:
  explicit AdamSolver(const SolverParameter& param) : SGDSolver<Dtype>(param) {
    AdamPreSolve();
  }
  explicit AdamSolver(const string& param_file) : SGDSolver<Dtype>(param_file) {
    AdamPreSolve();
  }
  const char* type() const override { return "Adam"; }

 protected:
  // Appends the second-moment set, one zero blob per learnable parameter.
  void AdamPreSolve();
  void ComputeUpdateValue(int param_id, Dtype rate) override;

  DISABLE_COPY_AND_ASSIGN(AdamSolver);
};

}  // namespace kessra

#endif  // KESSRA_SGD_SOLVERS_HPP_
