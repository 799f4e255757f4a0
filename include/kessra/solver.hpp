// The training driver: builds the training and test nets from a solver
// description and runs the loop of forward and backward passes, updates,
// tests and snapshots. Concrete solver types supply the update rule and their
// state files.
#ifndef KESSRA_SOLVER_HPP_
#define KESSRA_SOLVER_HPP_

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/net.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/solver_action.hpp"

namespace kessra {

template <typename Dtype>
class Solver {
 public:
  explicit Solver(const SolverParameter& param,
                  const Solver* root_solver = nullptr);
  explicit Solver(const string& param_file,
                  const Solver* root_solver = nullptr);
  void Init(const SolverParameter& param);
  void InitTrainNet();
  void InitTestNets();

  void SetActionFunction(ActionCallback func);
  SolverAction::Enum GetRequestedAction();

  // The whole optimisation up to max_iter, optionally resumed from a solver
  // state file.
  virtual void Solve(const char* resume_file = nullptr);
  inline void Solve(const string resume_file) { Solve(resume_file.c_str()); }
  void Step(int iters);
  // Restores iteration, learning-rate step, history and weights from a solver
  // state file: HDF5 when the name ends in ".h5", binary otherwise.
  void Restore(const char* resume_file);
  virtual ~Solver() {}
  // Writes the weights and the solver state of the current iteration.
  void Snapshot();

  inline const SolverParameter& param() const { return param_; }
  inline shared_ptr<Net<Dtype> > net() const { return net_; }
  inline const vector<shared_ptr<Net<Dtype> > >& test_nets() const {
    return test_nets_;
  }
  int iter() const { return iter_; }

  // Observers of the training loop, called synchronously on the solver's
  // thread; the solver never owns or destroys them.
  class Callback {
   protected:
    virtual void on_start() = 0;
    virtual void on_gradients_ready() = 0;

    template <typename T>
    friend class Solver;
  };
  const vector<Callback*>& callbacks() const { return callbacks_; }
  void add_callback(Callback* value) { callbacks_.push_back(value); }
  // Forgets a callback that is going away before the solver does.
  void remove_callback(Callback* value) {
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), value),
                     callbacks_.end());
  }

  void CheckSnapshotWritePermissions();
  virtual inline const char* type() const { return ""; }

 protected:
  // Updates the parameters of the training net from their gradients.
  virtual void ApplyUpdate() = 0;
  string SnapshotFilename(const string extension);
  string SnapshotToBinaryProto();
  string SnapshotToHDF5();
  void TestAll();
  void Test(const int test_net_id = 0);
  // Writes the solver's own state; `model_filename` names the weights file
  // that the same snapshot has just written.
  virtual void SnapshotSolverState(const string& model_filename) = 0;
  virtual void RestoreSolverStateFromHDF5(const string& state_file) = 0;
  virtual void RestoreSolverStateFromBinaryProto(const string& state_file) = 0;

  SolverParameter param_;
  int iter_;
  int current_step_;
  shared_ptr<Net<Dtype> > net_;
  vector<shared_ptr<Net<Dtype> > > test_nets_;
  vector<Callback*> callbacks_;

  // The root solver of a worker solver of parallel training; null for the
  // root solver itself.
  const Solver* const root_solver_;

  ActionCallback action_function_;
  bool stop_requested_;

  DISABLE_COPY_AND_ASSIGN(Solver);
};

}  // namespace kessra

#endif  // KESSRA_SOLVER_HPP_
