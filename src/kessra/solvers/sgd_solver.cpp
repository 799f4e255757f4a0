#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <typeinfo>
#include <vector>

#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/files.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/upgrade_proto.hpp"

namespace kessra {

namespace {

// A history blob read from a state file must fit the parameter it belongs
// to: the update rules walk the parameter's elements through it.
template <typename Dtype>
void CheckHistoryShape(const Blob<Dtype>& stored, const Blob<Dtype>& history,
                       int index, const string& state_file) {
  CHECK(stored.shape() == history.shape())
      << "History blob " << index << " of " << state_file << " has shape "
      << stored.shape_string() << " but its parameter has shape "
      << history.shape_string() << ".";
}

// The counters of a state file are trusted only as far as the solver's
// description allows: iterations count up from 0, and "multistep" reads its
// step values at the step.
void CheckRestoredCounters(const SolverParameter& param, int iter,
                           int current_step, const string& state_file) {
  CHECK_GE(iter, 0) << "Solver state " << state_file
                    << " holds a negative iteration.";
  CHECK_GE(current_step, 0) << "Solver state " << state_file
                            << " holds a negative learning rate step.";
  if (param.lr_policy() == "multistep") {
    CHECK_LE(current_step, param.stepvalue_size())
        << "Solver state " << state_file << " holds learning rate step "
        << current_step << " but the solver has " << param.stepvalue_size()
        << " step values.";
  }
}

// Where a learnable parameter lives, for messages: "blob j of layer 'name'".
template <typename Dtype>
string ParamName(const Net<Dtype>& net, const Blob<Dtype>* param) {
  for (size_t l = 0; l < net.layers().size(); ++l) {
    const vector<shared_ptr<Blob<Dtype> > >& blobs = net.layers()[l]->blobs();
    for (size_t j = 0; j < blobs.size(); ++j) {
      if (blobs[j].get() == param) {
        return "blob " + std::to_string(j) + " of layer '" +
               net.layer_names()[l] + "'";
      }
    }
  }
  return "a shared blob";
}

// The update walks each parameter's elements through the buffers the solver
// shaped after it once, buffer k belonging to parameter k modulo their count.
// A parameter reshaped since (from MATLAB, say) stops the update before it
// changes anything.
template <typename Dtype>
void CheckBuffersFitParams(const Net<Dtype>& net,
                           const vector<shared_ptr<Blob<Dtype> > >& buffers,
                           const char* kind) {
  const vector<Blob<Dtype>*>& params = net.learnable_params();
  if (params.empty()) return;
  for (size_t k = 0; k < buffers.size(); ++k) {
    const Blob<Dtype>* param = params[k % params.size()];
    CHECK(param->shape() == buffers[k]->shape())
        << "Learnable parameter " << k % params.size() << " ("
        << ParamName(net, param) << ") has shape " << param->shape_string()
        << " but its solver " << kind << " has shape "
        << buffers[k]->shape_string()
        << ": a parameter must keep its shape while a solver trains it.";
  }
}

// Copies restored history blobs, checked to fit, into the solver's own.
template <typename Dtype>
void CopyHistory(const vector<shared_ptr<Blob<Dtype> > >& stored,
                 vector<shared_ptr<Blob<Dtype> > >* history) {
  for (size_t i = 0; i < history->size(); ++i) {
    const Dtype* values = stored[i]->cpu_data();
    std::copy(values, values + stored[i]->count(),
              (*history)[i]->mutable_cpu_data());
  }
}

}  // namespace

template <typename Dtype>
void SGDSolver<Dtype>::PreSolve() {
  // Policies that would divide by zero are refused before training starts.
  const string& lr_policy = this->param_.lr_policy();
  if (lr_policy == "step") {
    CHECK_GT(this->param_.stepsize(), 0)
        << "The \"step\" learning rate policy needs a positive stepsize.";
  } else if (lr_policy == "poly") {
    CHECK_GT(this->param_.max_iter(), 0)
        << "The \"poly\" learning rate policy needs a positive max_iter.";
  }

  const vector<Blob<Dtype>*>& net_params = this->net_->learnable_params();
  history_.clear();
  update_values_.clear();
  scratch_.clear();
  for (size_t i = 0; i < net_params.size(); ++i) {
    const vector<int>& shape = net_params[i]->shape();
    history_.push_back(shared_ptr<Blob<Dtype> >(new Blob<Dtype>(shape)));
    update_values_.push_back(shared_ptr<Blob<Dtype> >(new Blob<Dtype>(shape)));
    scratch_.push_back(shared_ptr<Blob<Dtype> >(new Blob<Dtype>(shape)));
  }
}

// The settings are single precision. The sums, differences and quotients of
// the formulas are formed in the element type (the product gamma * iter of
// "inv" in single precision), powers and exponentials in double precision,
// and the product with base_lr in double precision before it is rounded to
// the element type.
template <typename Dtype>
Dtype SGDSolver<Dtype>::GetLearningRate() {
  const SolverParameter& param = this->param_;
  const string& lr_policy = param.lr_policy();
  const double base_lr = param.base_lr();
  const double gamma = param.gamma();
  const double power = param.power();
  double rate = 0;
  if (lr_policy == "fixed") {
    rate = base_lr;
  } else if (lr_policy == "step") {
    this->current_step_ = this->iter_ / param.stepsize();
    rate = base_lr * std::pow(gamma, static_cast<double>(this->current_step_));
  } else if (lr_policy == "exp") {
    rate = base_lr * std::pow(gamma, static_cast<double>(this->iter_));
  } else if (lr_policy == "inv") {
    const float gamma_iter = param.gamma() * static_cast<float>(this->iter_);
    const Dtype base = Dtype(1) + static_cast<Dtype>(gamma_iter);
    rate = base_lr * std::pow(static_cast<double>(base), -power);
  } else if (lr_policy == "multistep") {
    if (this->current_step_ < param.stepvalue_size() &&
        this->iter_ >= param.stepvalue(this->current_step_)) {
      this->current_step_++;
      LOG(INFO) << "MultiStep Status: Iteration " << this->iter_
                << ", step = " << this->current_step_;
    }
    rate = base_lr * std::pow(gamma, static_cast<double>(this->current_step_));
  } else if (lr_policy == "poly") {
    const Dtype base = Dtype(1) - static_cast<Dtype>(this->iter_) /
                                      static_cast<Dtype>(param.max_iter());
    rate = base_lr * std::pow(static_cast<double>(base), power);
  } else if (lr_policy == "sigmoid") {
    const Dtype offset =
        static_cast<Dtype>(this->iter_) - static_cast<Dtype>(param.stepsize());
    const Dtype exponent = -static_cast<Dtype>(param.gamma()) * offset;
    rate = base_lr * (1.0 / (1.0 + std::exp(static_cast<double>(exponent))));
  } else {
    LOG(FATAL) << "Unknown learning rate policy: " << lr_policy;
  }
  return static_cast<Dtype>(rate);
}

template <typename Dtype>
void SGDSolver<Dtype>::ApplyUpdate() {
  CHECK(Kessra::root_solver());
  CheckBuffersFitParams(*this->net_, history_, "history");
  CheckBuffersFitParams(*this->net_, update_values_, "update buffer");
  CheckBuffersFitParams(*this->net_, scratch_, "scratch buffer");
  const Dtype rate = GetLearningRate();
  if (this->param_.display() && this->iter_ % this->param_.display() == 0) {
    LOG(INFO) << "Iteration " << this->iter_ << ", lr = " << rate;
  }
  ClipGradients();
  // Plain SGD on the CPU with L2 decay takes one pass over each parameter
  // instead of one per step of its formula; a derived rule, which replaces
  // ComputeUpdateValue, keeps the steps apart.
  const bool fused = Kessra::mode() == Kessra::CPU &&
                     typeid(*this) == typeid(SGDSolver<Dtype>) &&
                     this->param_.regularization_type() == "L2";
  for (int param_id = 0;
       param_id < static_cast<int>(this->net_->learnable_params().size());
       ++param_id) {
    Normalize(param_id);
    if (fused) {
      FusedCpuUpdate(param_id, rate);
    } else {
      Regularize(param_id);
      ComputeUpdateValue(param_id, rate);
    }
  }
  if (!fused) this->net_->Update();
}

namespace {

// One momentum step over n elements of three distinct arrays, in a loop the
// compiler vectorizes. A decay of 0 leaves the decay term out, as the
// separate steps do.
template <typename Dtype>
void MomentumStep(const int n, const Dtype decay, const Dtype rate,
                  const Dtype momentum, Dtype* __restrict data,
                  Dtype* __restrict diff, Dtype* __restrict history) {
  if (decay) {
    for (int i = 0; i < n; ++i) {
      const Dtype gradient = diff[i] + decay * data[i];
      const Dtype value = momentum * history[i] + rate * gradient;
      history[i] = value;
      diff[i] = value;
      data[i] -= value;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const Dtype value = momentum * history[i] + rate * diff[i];
      history[i] = value;
      diff[i] = value;
      data[i] -= value;
    }
  }
}

}  // namespace

template <typename Dtype>
void SGDSolver<Dtype>::FusedCpuUpdate(int param_id, Dtype rate) {
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  const int count = param->count();
  if (count == 0) return;
  const Dtype local_decay =
      this->param_.weight_decay() * this->net_->params_weight_decay()[param_id];
  const Dtype local_rate = rate * this->net_->params_lr()[param_id];
  const Dtype momentum = this->param_.momentum();
  Dtype* data = param->mutable_cpu_data();
  Dtype* diff = param->mutable_cpu_diff();
  Dtype* history = history_[param_id]->mutable_cpu_data();
  // The diff keeps the update value, as the separate steps leave it. A decay
  // that is not a number counts as non-zero, as in Regularize. Every
  // element is updated on its own, so a split across the workers gives the
  // same values.
  SplitElementwise(count, [&](int begin, int end) {
    MomentumStep(end - begin, local_decay, local_rate, momentum, data + begin,
                 diff + begin, history + begin);
  });
}

template <typename Dtype>
void SGDSolver<Dtype>::ClipGradients() {
  const Dtype clip_gradients = this->param_.clip_gradients();
  if (clip_gradients < 0) {
    return;
  }
  const vector<Blob<Dtype>*>& net_params = this->net_->learnable_params();
  Dtype sumsq_diff = 0;
  for (size_t i = 0; i < net_params.size(); ++i) {
    sumsq_diff += net_params[i]->sumsq_diff();
  }
  const Dtype l2norm_diff = std::sqrt(sumsq_diff);
  // A norm that is not a number fails the comparison and leaves the
  // gradients alone.
  if (l2norm_diff > clip_gradients) {
    const Dtype scale_factor = clip_gradients / l2norm_diff;
    LOG(INFO) << "Gradient clipping: scaling down gradients (L2 norm "
              << l2norm_diff << " > " << clip_gradients << ") "
              << "by scale factor " << scale_factor;
    for (size_t i = 0; i < net_params.size(); ++i) {
      net_params[i]->scale_diff(scale_factor);
    }
  }
}

template <typename Dtype>
void SGDSolver<Dtype>::Normalize(int param_id) {
  if (this->param_.iter_size() == 1) {
    return;
  }
  // The diffs hold the sum over the iter_size passes of one iteration.
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  const Dtype accum_normalization = Dtype(1) / this->param_.iter_size();
  OnModeMath([&](auto math) {
    using M = decltype(math);
    M::scal(param->count(), accum_normalization, M::mutable_diff(*param));
  });
}

template <typename Dtype>
void SGDSolver<Dtype>::Regularize(int param_id) {
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  const vector<float>& net_params_weight_decay =
      this->net_->params_weight_decay();
  const Dtype weight_decay = this->param_.weight_decay();
  const string& regularization_type = this->param_.regularization_type();
  const Dtype local_decay = weight_decay * net_params_weight_decay[param_id];
  // A decay that is not a number counts as non-zero.
  if (!local_decay) {
    return;
  }
  OnModeMath([&](auto math) {
    using M = decltype(math);
    if (regularization_type == "L2") {
      M::axpy(param->count(), local_decay, M::data(*param),
              M::mutable_diff(*param));
    } else if (regularization_type == "L1") {
      M::sign(param->count(), M::data(*param),
              M::mutable_data(*scratch_[param_id]));
      M::axpy(param->count(), local_decay, M::data(*scratch_[param_id]),
              M::mutable_diff(*param));
    } else {
      LOG(FATAL) << "Unknown regularization type: " << regularization_type;
    }
  });
}

template <typename Dtype>
void SGDSolver<Dtype>::ComputeUpdateValue(int param_id, Dtype rate) {
  Blob<Dtype>* param = this->net_->learnable_params()[param_id];
  const vector<float>& net_params_lr = this->net_->params_lr();
  const Dtype momentum = this->param_.momentum();
  // The multiplier scales the new gradient only; the momentum term keeps the
  // rates of earlier iterations.
  const Dtype local_rate = rate * net_params_lr[param_id];
  OnModeMath([&](auto math) {
    using M = decltype(math);
    M::axpby(param->count(), local_rate, M::diff(*param), momentum,
             M::mutable_data(*history_[param_id]));
    M::copy(param->count(), M::data(*history_[param_id]),
            M::mutable_diff(*param));
  });
}

template <typename Dtype>
void SGDSolver<Dtype>::SnapshotSolverState(const string& model_filename) {
  switch (this->param_.snapshot_format()) {
    case SolverParameter_SnapshotFormat_BINARYPROTO:
      SnapshotSolverStateToBinaryProto(model_filename);
      break;
    case SolverParameter_SnapshotFormat_HDF5:
      SnapshotSolverStateToHDF5(model_filename);
      break;
    default: LOG(FATAL) << "Unsupported snapshot format.";
  }
}

template <typename Dtype>
void SGDSolver<Dtype>::SnapshotSolverStateToBinaryProto(
    const string& model_filename) {
  SolverState state;
  state.set_iter(this->iter_);
  state.set_learned_net(model_filename);
  state.set_current_step(this->current_step_);
  state.clear_history();
  for (size_t i = 0; i < history_.size(); ++i) {
    history_[i]->ToProto(state.add_history());
  }
  const string snapshot_filename = this->SnapshotFilename(".solverstate");
  LOG(INFO) << "Snapshotting solver state to binary proto file "
            << snapshot_filename;
  WriteProtoToBinaryFile(state, snapshot_filename);
}

template <typename Dtype>
void SGDSolver<Dtype>::SnapshotSolverStateToHDF5(const string& model_filename) {
  const string snapshot_filename = this->SnapshotFilename(".solverstate.h5");
  LOG(INFO) << "Snapshotting solver state to HDF5 file " << snapshot_filename;
  hdf5_save_file(snapshot_filename, "solver state", [&](const hid_t file_hid) {
    hdf5_save_int(file_hid, "iter", this->iter_);
    hdf5_save_string(file_hid, "learned_net", model_filename);
    hdf5_save_int(file_hid, "current_step", this->current_step_);
    const hid_t history_hid =
        H5Gcreate2(file_hid, "history", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    CHECK_GE(history_hid, 0)
        << "Error saving solver state to " << snapshot_filename << ": "
        << hdf5_failure_reason();
    const Hdf5Closer history(history_hid, H5Gclose);
    for (size_t i = 0; i < history_.size(); ++i) {
      hdf5_save_nd_dataset<Dtype>(history_hid, std::to_string(i), *history_[i]);
    }
  });
}

// Both restores read and check everything they need before they change the
// solver, so a state file that does not fit leaves the solver as it was. The
// weights go first among the changes: their copy is the one step that can
// still refuse (a layer that does not fit), and it changes nothing when it
// does; the counters and the history follow, which cannot fail.
template <typename Dtype>
void SGDSolver<Dtype>::RestoreSolverStateFromBinaryProto(
    const string& state_file) {
  // An empty file parses as a state at iteration 0 without history.
  CHECK(!IsEmptyRegularFile(state_file))
      << "Failed to parse SolverState file: " << state_file
      << ": the file is empty";
  SolverState state;
  CHECK(ReadProtoFromBinaryFile(state_file, &state))
      << "Failed to parse SolverState file: " << state_file;
  CheckRestoredCounters(this->param_, state.iter(), state.current_step(),
                        state_file);
  CHECK_EQ(state.history_size(), history_.size())
      << "Incorrect length of history blobs.";
  vector<shared_ptr<Blob<Dtype> > > stored;
  for (size_t i = 0; i < history_.size(); ++i) {
    stored.push_back(shared_ptr<Blob<Dtype> >(new Blob<Dtype>()));
    stored[i]->FromProto(state.history(static_cast<int>(i)));
    CheckHistoryShape(*stored[i], *history_[i], static_cast<int>(i),
                      state_file);
  }
  NetParameter net_param;
  if (state.has_learned_net()) {
    ReadNetParamsFromBinaryFileOrDie(state.learned_net(), &net_param);
    this->net_->CopyTrainedLayersFrom(net_param);
  }
  this->iter_ = state.iter();
  this->current_step_ = state.current_step();
  LOG(INFO) << "SGDSolver: restoring history";
  CopyHistory(stored, &history_);
}

template <typename Dtype>
void SGDSolver<Dtype>::RestoreSolverStateFromHDF5(const string& state_file) {
  CheckRegularFileIfPresent(state_file);
  hdf5_check_root_heap(state_file);
  const hid_t file_hid =
      H5Fopen(state_file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  CHECK_GE(file_hid, 0) << "Couldn't open solver state file " << state_file;
  const Hdf5Closer file(file_hid, H5Fclose);
  const int iter = hdf5_load_int(file_hid, "iter");
  string learned_net;
  const bool has_learned_net = H5LTfind_dataset(file_hid, "learned_net");
  if (has_learned_net) {
    learned_net = hdf5_load_string(file_hid, "learned_net");
  }
  const int current_step = hdf5_load_int(file_hid, "current_step");
  CheckRestoredCounters(this->param_, iter, current_step, state_file);
  const hid_t history_hid = H5Gopen2(file_hid, "history", H5P_DEFAULT);
  CHECK_GE(history_hid, 0) << "Error reading history from " << state_file;
  const Hdf5Closer history(history_hid, H5Gclose);
  const int state_history_size = hdf5_get_num_links(history_hid);
  CHECK_EQ(state_history_size, history_.size())
      << "Incorrect length of history blobs.";
  vector<shared_ptr<Blob<Dtype> > > stored;
  for (size_t i = 0; i < history_.size(); ++i) {
    stored.push_back(shared_ptr<Blob<Dtype> >(new Blob<Dtype>()));
    hdf5_load_nd_dataset<Dtype>(
        history_hid, std::to_string(i).c_str(), 0, kMaxBlobAxes,
        stored[i].get(), [&](const Blob<Dtype>& dataset_shape) {
          CheckHistoryShape(dataset_shape, *history_[i], static_cast<int>(i),
                            state_file);
        });
  }
  if (has_learned_net) {
    this->net_->CopyTrainedLayersFrom(learned_net);
  }
  this->iter_ = iter;
  this->current_step_ = current_step;
  CopyHistory(stored, &history_);
}

INSTANTIATE_CLASS(SGDSolver);
REGISTER_SOLVER_CLASS(SGD);

}  // namespace kessra
