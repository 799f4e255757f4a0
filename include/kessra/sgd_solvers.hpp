// Stochastic gradient descent and the update rules derived from it.
#ifndef KESSRA_SGD_SOLVERS_HPP_
#define KESSRA_SGD_SOLVERS_HPP_

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/solver.hpp"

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
  inline const char* type() const override { return "SGD"; }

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

}  // namespace kessra

#endif  // KESSRA_SGD_SOLVERS_HPP_
