/*
 * Drives training from a SolverParameter: builds the train net and, in the root solver, the test
 * nets, then repeats forward, backward, gradient exchange and update, with tests and snapshots in
 * between. Init has to finish before Step or Solve, and Solve wraps Step with the optional
 * restore, the closing snapshot and the last test. iter_ counts finished updates and is shared by
 * loop bounds, intervals and snapshot names. Worker solvers run the same Step on their own
 * threads, meeting the root through the callbacks, while testing and interval snapshots stay with
 * the root. A stop request travels through stop_requested_, which ends testing, Step and Solve in
 * turn.
 */
#include "kessra/solver.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kessra/util/files.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/upgrade_proto.hpp"

namespace kessra {

// Replaces any earlier function. Step polls it once per iteration and Test before every batch, so
// a request takes effect at those points and never in the middle of a pass.
template <typename Dtype>
void Solver<Dtype>::SetActionFunction(ActionCallback func) {
  action_function_ = func;
}

// Without an action function the answer is NONE, so callers need no test of their own.
template <typename Dtype>
SolverAction::Enum Solver<Dtype>::GetRequestedAction() {
  if (action_function_) {
    return action_function_();
  }
  return SolverAction::NONE;
}

// root_solver_ is set before Init runs, because Init requires it in a worker and InitTrainNet
// takes the root's net through it. iter_ must be 0 by then as well, since the write probe in Init
// builds its file name from it.
template <typename Dtype>
Solver<Dtype>::Solver(const SolverParameter& param, const Solver* root_solver)
    : iter_(0),
      current_step_(0),
      net_(),
      callbacks_(),
      root_solver_(root_solver),
      action_function_(),
      stop_requested_(false) {
  Init(param);
}

template <typename Dtype>
Solver<Dtype>::Solver(const string& param_file, const Solver* root_solver)
    : iter_(0),
      current_step_(0),
      net_(),
      callbacks_(),
      root_solver_(root_solver),
      action_function_(),
      stop_requested_(false) {
  SolverParameter param;
  ReadSolverParamsFromTextFileOrDie(param_file, &param);
  Init(param);
}

// The order matters: param_ is copied first because the later steps read it instead of the
// argument, the write probe runs before any net is built so that a bad path shows early, and the
// seed is set before the nets can draw random numbers.
template <typename Dtype>
void Solver<Dtype>::Init(const SolverParameter& param) {
  CHECK(Kessra::root_solver() || root_solver_)
      << "root_solver_ needs to be set for all non-root solvers";
  LOG_IF(INFO, Kessra::root_solver())
      << "Initializing solver from parameters: " << std::endl
      << param.DebugString();
  param_ = param;
  CHECK_GE(param_.average_loss(), 1) << "average_loss should be non-negative.";
  // Each iteration divides its summed loss by iter_size.
  CHECK_GE(param_.iter_size(), 1) << "iter_size must be at least 1.";
  CheckSnapshotWritePermissions();
  // Only the root seeds here, and a negative seed leaves the generator alone. Workers seed in
  // their own thread with random_seed plus device id, so seed 7 on device 2 gives 9.
  if (Kessra::root_solver() && param_.random_seed() >= 0) {
    Kessra::set_random_seed(static_cast<unsigned int>(param_.random_seed()));
  }
  InitTrainNet();
  // Refused now rather than at the first snapshot, after the training.
  if (Kessra::root_solver() &&
      param_.snapshot_format() == SolverParameter_SnapshotFormat_HDF5) {
    hdf5_check_layer_names(net_->layer_names());
  }
  iter_ = 0;
  current_step_ = 0;
  // Workers keep an empty test_nets_, as testing is the root's task.
  if (Kessra::root_solver()) {
    InitTestNets();
    LOG(INFO) << "Solver scaffolding done.";
  }
}

// Builds net_ from exactly one of four sources. A worker hands the root's net to its own, so the
// root's net_ must exist before any worker is made.
template <typename Dtype>
void Solver<Dtype>::InitTrainNet() {
  // Each has_ flag counts as 0 or 1: net together with train_net gives 2 and is refused, none
  // gives 0 and is refused too. The branches below therefore never fill net_param twice.
  const int num_train_nets = param_.has_net() + param_.has_net_param() +
                             param_.has_train_net() +
                             param_.has_train_net_param();
  const string field_names = "net, net_param, train_net, train_net_param";
  CHECK_GE(num_train_nets, 1) << "SolverParameter must specify a train net "
                              << "using one of these fields: " << field_names;
  CHECK_LE(num_train_nets, 1)
      << "SolverParameter must not contain more than "
      << "one of these fields specifying a train_net: " << field_names;
  NetParameter net_param;
  if (param_.has_train_net_param()) {
    LOG_IF(INFO, Kessra::root_solver())
        << "Creating training net specified in train_net_param.";
    net_param.CopyFrom(param_.train_net_param());
  } else if (param_.has_train_net()) {
    LOG_IF(INFO, Kessra::root_solver())
        << "Creating training net from train_net file: " << param_.train_net();
    ReadNetParamsFromTextFileOrDie(param_.train_net(), &net_param);
  }
  if (param_.has_net_param()) {
    LOG_IF(INFO, Kessra::root_solver())
        << "Creating training net specified in net_param.";
    net_param.CopyFrom(param_.net_param());
  }
  if (param_.has_net()) {
    LOG_IF(INFO, Kessra::root_solver())
        << "Creating training net from net file: " << param_.net();
    ReadNetParamsFromTextFileOrDie(param_.net(), &net_param);
  }
  // Lowest precedence first: the TRAIN default, the description's own
  // state, then the solver's train_state.
  NetState net_state;
  // MergeFrom overwrites a single field only where the source has it set, and appends repeated
  // fields, so the phase stays TRAIN unless a later state names another.
  net_state.set_phase(TRAIN);
  net_state.MergeFrom(net_param.state());
  net_state.MergeFrom(param_.train_state());
  net_param.mutable_state()->CopyFrom(net_state);
  if (Kessra::root_solver()) {
    net_.reset(new Net<Dtype>(net_param));
  } else {
    net_.reset(new Net<Dtype>(net_param, root_solver_->net_.get()));
  }
}

// Fills the test nets in a fixed order: test_net_param entries, test_net files, then copies of the
// generic net. test_iter and test_state are matched to the nets by this position, so reordering
// the loops would pair them wrongly.
template <typename Dtype>
void Solver<Dtype>::InitTestNets() {
  CHECK(Kessra::root_solver());
  const bool has_net_param = param_.has_net_param();
  const bool has_net_file = param_.has_net();
  const int num_generic_nets = has_net_param + has_net_file;
  CHECK_LE(num_generic_nets, 1)
      << "Both net_param and net_file may not be specified.";
  const int num_test_net_params = param_.test_net_param_size();
  const int num_test_net_files = param_.test_net_size();
  const int num_test_nets = num_test_net_params + num_test_net_files;
  // A generic net can absorb surplus test_iter entries; without one, each entry needs a specific
  // test net.
  if (num_generic_nets) {
    CHECK_GE(param_.test_iter_size(), num_test_nets)
        << "test_iter must be specified for each test network.";
  } else {
    CHECK_EQ(param_.test_iter_size(), num_test_nets)
        << "test_iter must be specified for each test network.";
  }
  // Every test_iter entry beyond the specific test nets is one more instance
  // of the generic net.
  const int num_generic_net_instances = param_.test_iter_size() - num_test_nets;
  // With net set, one test_net file and three test_iter entries, two generic instances are added:
  // slot 0 is the file, slots 1 and 2 are the net.
  const int num_test_net_instances = num_test_nets + num_generic_net_instances;
  if (param_.test_state_size()) {
    CHECK_EQ(param_.test_state_size(), num_test_net_instances)
        << "test_state must be unspecified or specified once per test net.";
  }
  if (num_test_net_instances) {
    CHECK_GT(param_.test_interval(), 0);
  }
  int test_net_id = 0;
  vector<string> sources(num_test_net_instances);
  vector<NetParameter> net_params(num_test_net_instances);
  for (int i = 0; i < num_test_net_params; ++i, ++test_net_id) {
    sources[test_net_id] = "test_net_param";
    net_params[test_net_id].CopyFrom(param_.test_net_param(i));
  }
  for (int i = 0; i < num_test_net_files; ++i, ++test_net_id) {
    sources[test_net_id] = "test_net file: " + param_.test_net(i);
    ReadNetParamsFromTextFileOrDie(param_.test_net(i),
                                   &net_params[test_net_id]);
  }
  // test_net_id now equals num_test_nets, so this is the number of generic instances. At most one
  // of the two branches below runs, since both generic sources together were refused above.
  const int remaining_test_nets = param_.test_iter_size() - test_net_id;
  if (has_net_param) {
    for (int i = 0; i < remaining_test_nets; ++i, ++test_net_id) {
      sources[test_net_id] = "net_param";
      net_params[test_net_id].CopyFrom(param_.net_param());
    }
  }
  if (has_net_file) {
    for (int i = 0; i < remaining_test_nets; ++i, ++test_net_id) {
      sources[test_net_id] = "net file: " + param_.net();
      ReadNetParamsFromTextFileOrDie(param_.net(), &net_params[test_net_id]);
    }
  }
  test_nets_.resize(num_test_net_instances);
  for (int i = 0; i < num_test_net_instances; ++i) {
    NetState net_state;
    // Same precedence as for the train net: TEST, then the description's state, then the solver's
    // test_state for this slot.
    net_state.set_phase(TEST);
    net_state.MergeFrom(net_params[i].state());
    if (param_.test_state_size()) {
      net_state.MergeFrom(param_.test_state(i));
    }
    net_params[i].mutable_state()->CopyFrom(net_state);
    LOG(INFO) << "Creating test net (#" << i << ") specified by " << sources[i];
    test_nets_[i].reset(new Net<Dtype>(net_params[i]));
    test_nets_[i]->set_debug_info(param_.debug_info());
  }
}

// Runs up to iters more iterations from the current iter_, and fewer on a stop. With iters at 0 or
// below the loop is not entered.
template <typename Dtype>
void Solver<Dtype>::Step(int iters) {
  const int start_iter = iter_;
  const int stop_iter = iter_ + iters;
  const int average_loss = param_.average_loss();
  // The losses of the most recent iterations of this call; once full, the
  // slot of the current iteration holds the oldest loss.
  vector<Dtype> losses;
  Dtype smoothed_loss = 0;

  while (iter_ < stop_iter) {
    // Backward adds to the parameter diffs, so what the previous iteration left has to go first.
    net_->ClearParamDiffs();
    // Tests run before the iteration, on weights that have had iter_ updates. With an interval of
    // 500 they fall at 500, 1000 and so on, and at 0 only with test_initialization.
    if (param_.test_interval() && iter_ % param_.test_interval() == 0 &&
        (iter_ > 0 || param_.test_initialization()) && Kessra::root_solver()) {
      TestAll();
      // Leaving here skips the callbacks and the update, so iter_ still counts only finished
      // iterations.
      if (stop_requested_) {
        break;
      }
    }

    // Has to come before the forward pass: in synchronous training a worker blocks here until its
    // parent's weights are in its buffer, then passes them on to its children.
    for (size_t i = 0; i < callbacks_.size(); ++i) {
      callbacks_[i]->on_start();
    }
    const bool display = param_.display() && iter_ % param_.display() == 0;
    net_->set_debug_info(display && param_.debug_info());
    // The gradients of the passes accumulate in the parameter diffs; the
    // solver type's Normalize divides them by iter_size.
    Dtype loss = 0;
    for (int i = 0; i < param_.iter_size(); ++i) {
      Dtype pass_loss = 0;
      net_->ForwardPrefilled(&pass_loss);
      net_->Backward();
      loss += pass_loss;
    }
    // Only the reported loss is averaged here; the diffs still hold the sum of the passes.
    loss /= param_.iter_size();
    // With average_loss 3 and losses 6, 4, 2 the running mean goes 6, 5, 4. A fourth loss of 1
    // takes slot 3 % 3 = 0 and replaces the 6: 4 + (1 - 6) / 3 = 2.33, the mean of 4, 2 and 1.
    if (losses.size() < static_cast<size_t>(average_loss)) {
      losses.push_back(loss);
      const int size = static_cast<int>(losses.size());
      smoothed_loss = (smoothed_loss * static_cast<Dtype>(size - 1) + loss) /
                      static_cast<Dtype>(size);
    } else {
      const int idx = (iter_ - start_iter) % average_loss;
      smoothed_loss += (loss - losses[idx]) / static_cast<Dtype>(average_loss);
      losses[idx] = loss;
    }
    if (display) {
      LOG_IF(INFO, Kessra::root_solver())
          << "Iteration " << iter_ << ", loss = " << smoothed_loss;
      const vector<Blob<Dtype>*>& result = net_->output_blobs();
      // Numbers elements across all output blobs, not blobs: after an output of three elements the
      // next one starts at #3.
      int score_index = 0;
      for (size_t j = 0; j < result.size(); ++j) {
        const Dtype* result_vec = result[j]->cpu_data();
        const int blob_index = net_->output_blob_indices()[j];
        const string& output_name = net_->blob_names()[blob_index];
        const Dtype loss_weight = net_->blob_loss_weights()[blob_index];
        for (int k = 0; k < result[j]->count(); ++k) {
          ostringstream loss_msg_stream;
          if (loss_weight) {
            loss_msg_stream << " (* " << loss_weight << " = "
                            << loss_weight * result_vec[k] << " loss)";
          }
          LOG_IF(INFO, Kessra::root_solver())
              << "    Train net output #" << score_index++ << ": "
              << output_name << " = " << result_vec[k] << loss_msg_stream.str();
        }
      }
    }
    // Must stand between Backward and ApplyUpdate: in synchronous training the root's diffs become
    // the average over the devices here, and the update has to use that average.
    for (size_t i = 0; i < callbacks_.size(); ++i) {
      callbacks_[i]->on_gradients_ready();
    }
    ApplyUpdate();

    // Raised before the snapshot so that its name counts finished updates: with an interval of
    // 1000, the iteration numbered 999 writes _iter_1000.
    ++iter_;

    // Asked once, so a SNAPSHOT request that meets the interval writes one snapshot, not two. A
    // STOP at the interval still gets its snapshot before the loop ends.
    const SolverAction::Enum request = GetRequestedAction();
    if ((param_.snapshot() && iter_ % param_.snapshot() == 0 &&
         Kessra::root_solver()) ||
        request == SolverAction::SNAPSHOT) {
      Snapshot();
    }
    if (request == SolverAction::STOP) {
      stop_requested_ = true;
      break;
    }
  }
}

// Trains up to max_iter in total, not for max_iter more iterations.
template <typename Dtype>
void Solver<Dtype>::Solve(const char* resume_file) {
  CHECK(Kessra::root_solver());
  LOG(INFO) << "Solving " << net_->name();
  LOG(INFO) << "Learning Rate Policy: " << param_.lr_policy();

  // The flag stays set after a stop, and would otherwise make TestAll skip every net in a second
  // call.
  stop_requested_ = false;

  if (resume_file) {
    LOG(INFO) << "Restoring previous solver status from " << resume_file;
    // Restoring comes before the remaining iterations are worked out, because that count depends
    // on iter_.
    Restore(resume_file);
  }

  // The difference is formed in 64 bits: a negative max_iter must not wrap.
  const int64_t remaining = static_cast<int64_t>(param_.max_iter()) - iter_;
  Step(remaining > 0 ? static_cast<int>(remaining) : 0);
  // When the interval divides iter_, Step has just written this snapshot.
  if (param_.snapshot_after_train() &&
      (!param_.snapshot() || iter_ % param_.snapshot() != 0)) {
    Snapshot();
  }
  // Checked after the snapshot, so a run stopped early still saves its state if
  // snapshot_after_train asks for it.
  if (stop_requested_) {
    LOG(INFO) << "Optimization stopped early.";
    return;
  }
  // Step reports the loss before each update, so the final weights have not been shown yet. With
  // max_iter 1000 and display 100, Step ends with 900 and this forward pass adds 1000, without
  // changing any weight.
  if (param_.display() && iter_ % param_.display() == 0) {
    Dtype loss = 0;
    net_->ForwardPrefilled(&loss);
    LOG(INFO) << "Iteration " << iter_ << ", loss = " << loss;
  }
  // Step tests only at the start of an iteration and so never at max_iter itself; this adds that
  // last test.
  if (param_.test_interval() && iter_ % param_.test_interval() == 0) {
    TestAll();
  }
  LOG(INFO) << "Optimization Done.";
}

// A stop seen inside one test also skips the nets after it.
template <typename Dtype>
void Solver<Dtype>::TestAll() {
  for (int test_net_id = 0;
       test_net_id < static_cast<int>(test_nets_.size()) && !stop_requested_;
       ++test_net_id) {
    Test(test_net_id);
  }
}

// Runs test_iter batches through one test net and logs the mean of each output element. A stop
// request ends it without results.
template <typename Dtype>
void Solver<Dtype>::Test(const int test_net_id) {
  CHECK(Kessra::root_solver());
  LOG(INFO) << "Iteration " << iter_ << ", Testing net (#" << test_net_id
            << ")";
  // The test net uses the train net's trained layers, and sharing anew at each test picks up
  // whichever memory holds them now.
  CHECK_NOTNULL(test_nets_[test_net_id].get())
      ->ShareTrainedLayersWith(net_.get());
  const shared_ptr<Net<Dtype> >& test_net = test_nets_[test_net_id];
  // One entry per output element, laid out by the first batch.
  vector<Dtype> test_score;
  vector<int> test_score_output_id;
  vector<int> test_skip_count;
  vector<int> output_counts;
  Dtype loss = 0;
  const int test_iter = param_.test_iter(test_net_id);
  for (int i = 0; i < test_iter; ++i) {
    SolverAction::Enum request = GetRequestedAction();
    // Drains the waiting requests until NONE, so the action function has to report each request
    // once. A STOP does not cut this short: a snapshot requested behind it is still written.
    while (request != SolverAction::NONE) {
      if (request == SolverAction::SNAPSHOT) {
        Snapshot();
      } else if (request == SolverAction::STOP) {
        stop_requested_ = true;
      }
      request = GetRequestedAction();
    }
    if (stop_requested_) {
      break;
    }

    Dtype iter_loss = 0;
    const vector<Blob<Dtype>*>& result = test_net->ForwardPrefilled(&iter_loss);
    if (param_.test_compute_loss()) {
      loss += iter_loss;
    }
    // Flattens the outputs: two blobs of 1 and 3 elements give four scores with output ids 0, 1,
    // 1, 1 and output_counts 1, 3.
    if (i == 0) {
      for (size_t j = 0; j < result.size(); ++j) {
        const Dtype* result_vec = result[j]->cpu_data();
        for (int k = 0; k < result[j]->count(); ++k) {
          // A negative value marks a batch without a value for this element.
          if (result_vec[k] < 0) {
            test_score.push_back(0);
            test_skip_count.push_back(1);
          } else {
            test_score.push_back(result_vec[k]);
            test_skip_count.push_back(0);
          }
          test_score_output_id.push_back(static_cast<int>(j));
        }
        output_counts.push_back(result[j]->count());
      }
    } else {
      // Later batches are added by flat position alone, so a changed layout would mix the scores
      // of different outputs.
      CHECK_EQ(result.size(), output_counts.size());
      int idx = 0;
      for (size_t j = 0; j < result.size(); ++j) {
        CHECK_EQ(result[j]->count(), output_counts[j])
            << "Output '"
            << test_net->blob_names()[test_net->output_blob_indices()[j]]
            << "' of test net #" << test_net_id
            << " changed its element count between batches.";
        const Dtype* result_vec = result[j]->cpu_data();
        for (int k = 0; k < result[j]->count(); ++k, ++idx) {
          if (result_vec[k] < 0) {
            ++test_skip_count[idx];
          } else {
            test_score[idx] += result_vec[k];
          }
        }
      }
    }
  }
  // The sums cover only part of the batches here, so they are dropped instead of being logged as
  // means.
  if (stop_requested_) {
    LOG(INFO) << "Test interrupted.";
    return;
  }
  if (param_.test_compute_loss()) {
    loss /= static_cast<Dtype>(test_iter);
    LOG(INFO) << "Test loss: " << loss;
  }
  for (size_t i = 0; i < test_score.size(); ++i) {
    const int output_blob_index =
        test_net->output_blob_indices()[test_score_output_id[i]];
    const string& output_name = test_net->blob_names()[output_blob_index];
    const Dtype loss_weight = test_net->blob_loss_weights()[output_blob_index];
    // Skipped batches do not count in the divisor. Values 0.5, -1, 0.7 and 0.6 over four batches
    // sum to 1.8 with one skip, giving 1.8 / 3 = 0.6.
    const Dtype mean_score =
        test_score[i] / static_cast<Dtype>(test_iter - test_skip_count[i]);
    ostringstream loss_msg_stream;
    if (loss_weight) {
      loss_msg_stream << " (* " << loss_weight << " = "
                      << loss_weight * mean_score << " loss)";
    }
    LOG(INFO) << "    Test net output #" << i << ": " << output_name << " = "
              << mean_score << loss_msg_stream.str();
  }
}

// Writes the model first and hands its file name to the solver state, so the state is written only
// after the model file it is given.
template <typename Dtype>
void Solver<Dtype>::Snapshot() {
  CHECK(Kessra::root_solver());
  string model_filename;
  switch (param_.snapshot_format()) {
    case SolverParameter_SnapshotFormat_BINARYPROTO:
      model_filename = SnapshotToBinaryProto();
      break;
    case SolverParameter_SnapshotFormat_HDF5:
      model_filename = SnapshotToHDF5();
      break;
    default: LOG(FATAL) << "Unsupported snapshot format.";
  }
  SnapshotSolverState(model_filename);
}

// Makes an unwritable prefix fail in Init instead of at the first interval, which could be hours
// into training. Nothing is probed when snapshot is 0.
template <typename Dtype>
void Solver<Dtype>::CheckSnapshotWritePermissions() {
  if (Kessra::root_solver() && param_.snapshot()) {
    CHECK(param_.has_snapshot_prefix())
        << "In solver params, snapshot is specified but snapshot_prefix is not";
    // The probe is a temporary file of the kind every snapshot writes
    // first, under a name of its own: a file that the user keeps under the
    // probe's name stays untouched. It goes when the probe does.
    const PendingFile probe(SnapshotFilename(".tempfile"));
    if (!probe.ok()) {
      LOG(FATAL) << "Cannot write to snapshot prefix '"
                 << param_.snapshot_prefix() << "'.  Make sure "
                 << "that the directory exists and is writeable. ("
                 << probe.reason() << ")";
    }
  }
}

// The prefix is used as it stands, with no separator added: "out/run" at iteration 5000 with
// ".kessramodel" gives "out/run_iter_5000.kessramodel".
template <typename Dtype>
string Solver<Dtype>::SnapshotFilename(const string extension) {
  return param_.snapshot_prefix() + "_iter_" + std::to_string(iter_) +
         extension;
}

// Both writers replace an older file of the name whole, and a write that
// fails leaves the older file as it was.
template <typename Dtype>
string Solver<Dtype>::SnapshotToBinaryProto() {
  const string model_filename = SnapshotFilename(".kessramodel");
  LOG(INFO) << "Snapshotting to binary proto file " << model_filename;
  NetParameter net_param;
  // The gradients go into the file only when snapshot_diff is set.
  net_->ToProto(&net_param, param_.snapshot_diff());
  WriteProtoToBinaryFile(net_param, model_filename);
  return model_filename;
}

// The net writes itself to the file directly, without the NetParameter that the binary writer
// fills first.
template <typename Dtype>
string Solver<Dtype>::SnapshotToHDF5() {
  const string model_filename = SnapshotFilename(".kessramodel.h5");
  LOG(INFO) << "Snapshotting to HDF5 file " << model_filename;
  net_->ToHDF5(model_filename, param_.snapshot_diff());
  return model_filename;
}

// The reader is chosen by the end of the file name, not by snapshot_format, so a run can resume
// from a state of either format whatever it writes itself.
template <typename Dtype>
void Solver<Dtype>::Restore(const char* state_file) {
  CHECK(Kessra::root_solver());
  const string state_filename(state_file);
  if (EndsWith(state_filename, ".h5")) {
    RestoreSolverStateFromHDF5(state_filename);
  } else {
    RestoreSolverStateFromBinaryProto(state_filename);
  }
}

// The member templates are defined in a source file, so they must be instantiated here for other
// sources to link against them.
INSTANTIATE_CLASS(Solver);

}  // namespace kessra
