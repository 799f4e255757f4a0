/*
 * Drives the solver base class through construction, training, testing, snapshots and restore,
 * using layers that play back scripted numbers so that each expected mean, log line or file can be
 * worked out by hand. A test typically fills the script table, builds a RecordingSolver from
 * parsed text, runs Step, Solve or TestAll, and compares captured log lines, recorded calls and
 * the files in a temporary folder. The script table is shared by the whole process and keyed by
 * layer name, so the fixture empties it before each test. The root solver flag is process-wide
 * too, and a test that clears it outside a death test sets it back.
 */
#include "kessra/solver.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/signal_handler.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// ---- A layer that plays back values ---------------------------------------

// The values each scripted layer writes into its one top, by layer name: one
// list per forward pass, used in turn and from the start again when all are
// used. A layer without a script writes a single 0.
struct Script {
  vector<vector<double> > batches;
  // Counts finished forward passes and is not wrapped here; Batch() takes it modulo the number of
  // lists, so with three lists pass 3 plays list 0 again. Layers of the same name share one
  // counter, even across nets and solvers.
  size_t next = 0;
};

// A static inside the function is built on first use, so the table exists no matter how early a
// caller asks. The reference lets callers change the table in place.
std::map<string, Script>& Scripts() {
  static std::map<string, Script> scripts;
  return scripts;
}

// Replaces the whole entry, so the counter goes back to 0 and playback starts at the first list
// even if the name was scripted before.
void SetScript(const string& layer_name, vector<vector<double> > batches) {
  Script script;
  script.batches = batches;
  Scripts()[layer_name] = script;
}

template <typename Dtype>
class ScriptedLayer : public Layer<Dtype> {
 public:
  explicit ScriptedLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Shapes the top for the coming pass, so a script can change its count.
  void Reshape(const vector<Blob<Dtype>*>& /*bottom*/,
               const vector<Blob<Dtype>*>& top) override {
    // Takes the size of the list that the next pass will write. Batch() does not advance the
    // counter, so the forward pass still sees the same list: for {{1, 2}, {1, 2, 3}} the top has 2
    // elements, then 3.
    top[0]->Reshape(vector<int>{static_cast<int>(Batch().size())});
  }
  const char* type() const override { return "SolverTestScript"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& /*bottom*/,
                   const vector<Blob<Dtype>*>& top) override {
    // This must be the list that Reshape measured, or the copy below would not fit the top. That
    // holds because the counter moves only after the copy.
    const vector<double>& batch = Batch();
    Dtype* data = top[0]->mutable_cpu_data();
    for (size_t i = 0; i < batch.size(); ++i) {
      data[i] = static_cast<Dtype>(batch[i]);
    }
    // A lookup with find, not operator[], keeps a layer without a script from gaining an entry in
    // the table.
    auto it = Scripts().find(this->layer_param_.name());
    if (it != Scripts().end()) ++it->second.next;
  }
  // The layer has neither bottoms nor weights, so there is no gradient to pass on or store.
  void Backward_cpu(const vector<Blob<Dtype>*>& /*top*/,
                    const vector<bool>& /*propagate_down*/,
                    const vector<Blob<Dtype>*>& /*bottom*/) override {}

 private:
  const vector<double>& Batch() const {
    // Static because the method returns a reference, which must stay valid after the call.
    static const vector<double> kDefault{0};
    auto it = Scripts().find(this->layer_param_.name());
    // An empty script has to leave here as well, because the modulo below would divide by zero.
    if (it == Scripts().end() || it->second.batches.empty()) return kDefault;
    const Script& script = it->second;
    return script.batches[script.next % script.batches.size()];
  }
};

template <typename Dtype>
shared_ptr<Layer<Dtype> > CreateScriptedLayer(const LayerParameter& param) {
  return shared_ptr<Layer<Dtype> >(new ScriptedLayer<Dtype>(param));
}

// Makes the type name usable in net text. Each net description below spells it out, so a change
// here must be repeated there.
REGISTER_LAYER_CREATOR(SolverTestScript, CreateScriptedLayer);

// ---- A solver that records what the loop asks of its type ------------------

template <typename Dtype>
class RecordingSolver : public Solver<Dtype> {
 public:
  // The root solver is handed on to the base class. Null suits a root solver; a worker must name
  // one or construction stops.
  explicit RecordingSolver(const SolverParameter& param,
                           const Solver<Dtype>* root_solver = nullptr)
      : Solver<Dtype>(param, root_solver) {}
  explicit RecordingSolver(const string& param_file)
      : Solver<Dtype>(param_file) {}
  const char* type() const override { return "Recording"; }

  using Solver<Dtype>::TestAll;

  // Counts iterations, not passes: with iter_size 2, four forward passes give two updates.
  int updates = 0;
  // The iteration of every state snapshot and the weights file it names.
  vector<int> snapshot_iters;
  vector<string> model_files;
  // One entry per restore, made of the reader that was chosen and the file name, for example "hdf5
  // a.h5".
  vector<string> restores;

 protected:
  // Leaves the weights alone, so nothing a test computes depends on an update rule.
  void ApplyUpdate() override { ++updates; }
  void SnapshotSolverState(const string& model_filename) override {
    // Recorded when the state is asked for, so a snapshot that fails while writing its weights
    // leaves no entry here.
    snapshot_iters.push_back(this->iter_);
    model_files.push_back(model_filename);
    // The state file follows the format of the weights. With prefix "run" at iteration 2 it is
    // run_iter_2.solverstate, or run_iter_2.solverstate.h5 for HDF5.
    const bool hdf5 =
        this->param_.snapshot_format() == SolverParameter_SnapshotFormat_HDF5;
    std::ofstream state(
        this->SnapshotFilename(hdf5 ? ".solverstate.h5" : ".solverstate"));
    // A real file is written because the tests compare the full listing of the folder; its content
    // only has to be something.
    state << model_filename;
  }
  // Both readers merely note the call and open nothing, so restore tests can use names of files
  // that do not exist.
  void RestoreSolverStateFromHDF5(const string& state_file) override {
    restores.push_back("hdf5 " + state_file);
  }
  void RestoreSolverStateFromBinaryProto(const string& state_file) override {
    restores.push_back("binary " + state_file);
  }
};

// Raises a signal at the start of chosen iterations.
template <typename Dtype>
class RaisingCallback : public Solver<Dtype>::Callback {
 public:
  // The map goes from iteration number to signal number. The solver is only borrowed and must be
  // alive whenever on_start runs.
  RaisingCallback(const Solver<Dtype>* solver, std::map<int, int> signals)
      : solver_(solver), signals_(signals) {}
  int starts = 0;
  int gradients_ready = 0;

 protected:
  void on_start() override {
    ++starts;
    // The current iteration is not yet counted when this runs, so a key of 1 fires in the second
    // iteration. raise() returns after the handler has run, so the request is already pending when
    // this iteration reaches its update.
    auto it = signals_.find(solver_->iter());
    if (it != signals_.end()) raise(it->second);
  }
  void on_gradients_ready() override { ++gradients_ready; }

 private:
  const Solver<Dtype>* solver_;
  // Entries are not removed once used: a solver that passed the same iteration again would get the
  // same signal again.
  std::map<int, int> signals_;
};

// ---- Fixtures and helpers ---------------------------------------------------

using test::TempDir;

SolverParameter ParseSolver(const string& text) {
  SolverParameter param;
  // The text is added to the message because callers join it from several pieces, and a parse
  // error is hard to place without the result.
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

void WriteText(const string& filename, const string& text) {
  std::ofstream out(filename);
  out << text;
  CHECK(out.good()) << filename;
}

string ReadText(const string& filename) {
  std::ifstream in(filename);
  // Stream buffer iterators copy the raw characters, spaces and line ends included. A file that
  // cannot be opened reads as an empty string.
  return string(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
}

// A training net whose loss is the scripted layer "loss".
const char kTrainNet[] =
    "train_net_param { name: 'train' "
    "  layer { name: 'loss' type: 'SolverTestScript' top: 'loss' "
    "          loss_weight: 1 } } "
    "base_lr: 0.1 lr_policy: 'fixed' ";

// A net with one layer per rule, for the state tests.
const char kRuleNet[] =
    "name: 'rules' "
    "layer { name: 'always' type: 'SolverTestScript' top: 'always' } "
    "layer { name: 'train_only' type: 'SolverTestScript' top: 'train_only' "
    "        include { phase: TRAIN } } "
    "layer { name: 'test_only' type: 'SolverTestScript' top: 'test_only' "
    "        include { phase: TEST } } "
    "layer { name: 'stage_a' type: 'SolverTestScript' top: 'stage_a' "
    "        include { stage: 'a' } } "
    "layer { name: 'stage_ab' type: 'SolverTestScript' top: 'stage_ab' "
    "        include { stage: 'a' stage: 'b' } } "
    "layer { name: 'level_2' type: 'SolverTestScript' top: 'level_2' "
    "        include { min_level: 2 } } ";

class SolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripts outlive the test that set them, so a leftover "loss" or "a" would otherwise feed the
    // next test's layers.
    Scripts().clear();
    Kessra::set_mode(Kessra::CPU);
  }
  // The test framework makes a new fixture object for each test, so no test sees files that
  // another left here.
  TempDir dir_;
};

// ---- Construction -----------------------------------------------------------

TEST_F(SolverTest, RefusesInvalidDescriptions) {
  // The message is a regular expression looked for in the child's error output, hence the escaped
  // parentheses. It may be just a part of the whole text.
  struct Case {
    const char* description;
    string solver;
    const char* message;
  };
  // A string object, so that the cases can append literals with +.
  const string train = kTrainNet;
  // This net can serve for training and as the source of test nets. Added to the other training
  // net it makes two, which is the "2 vs. 1" below; used alone with three test_iter entries it
  // makes three test instances, which two test_state entries do not match.
  const string net_param =
      "net_param { layer { name: 'x' type: 'SolverTestScript' top: 'x' } } ";
  const vector<Case> cases = {
      {"no training net", "base_lr: 0.1",
       "Check failed: num_train_nets >= 1 \\(0 vs. 1\\) SolverParameter must "
       "specify a train net using one of these fields: net, net_param, "
       "train_net, train_net_param"},
      {"two training nets", train + net_param,
       "Check failed: num_train_nets <= 1 \\(2 vs. 1\\) SolverParameter must "
       "not contain more than one of these fields specifying a train_net: "
       "net, net_param, train_net, train_net_param"},
      {"too few test_iter entries",
       train + "test_net_param { } test_net_param { } test_iter: 1 "
               "test_interval: 1",
       "Check failed: param_.test_iter_size\\(\\) == num_test_nets \\(1 vs. "
       "2\\) test_iter must be specified for each test network."},
      {"too many test_iter entries without a generic net",
       train + "test_net_param { } test_iter: 1 test_iter: 1 "
               "test_interval: 1",
       "test_iter must be specified for each test network."},
      {"test_state not once per instance",
       net_param + "test_iter: 1 test_iter: 1 test_iter: 1 test_interval: 1 "
                   "test_state { } test_state { }",
       "Check failed: param_.test_state_size\\(\\) == num_test_net_instances "
       "\\(2 vs. 3\\) test_state must be unspecified or specified once per "
       "test net."},
      {"test net without test_interval", net_param + "test_iter: 1",
       "Check failed: param_.test_interval\\(\\) > 0 \\(0 vs. 0\\)"},
      {"average_loss 0", train + "average_loss: 0",
       "Check failed: param_.average_loss\\(\\) >= 1 \\(0 vs. 1\\) "
       "average_loss should be non-negative."},
      {"iter_size 0", train + "iter_size: 0",
       "Check failed: param_.iter_size\\(\\) >= 1 \\(0 vs. 1\\) iter_size "
       "must be at least 1."},
      {"iter_size negative", train + "iter_size: -2",
       "iter_size must be at least 1."},
      {"snapshot without prefix", train + "snapshot: 10",
       "Check failed: param_.has_snapshot_prefix\\(\\) In solver params, "
       "snapshot is specified but snapshot_prefix is not"},
      {"snapshot prefix in a missing folder",
       train + "snapshot: 10 snapshot_prefix: '/nonexistent/folder/run'",
       "Cannot write to snapshot prefix '/nonexistent/folder/run'.  Make sure "
       "that the directory exists and is writeable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Parsed outside the death test, so a typing error in a case stops the test program instead of
    // passing for the expected death.
    const SolverParameter param = ParseSolver(c.solver);
    EXPECT_DEATH(RecordingSolver<float> solver(param), c.message);
  }
}

TEST_F(SolverTest, WorkerSolverNeedsItsRootSolver) {
  const SolverParameter param = ParseSolver(kTrainNet);
  // The flag is cleared inside the statement, which runs in the child process. The parent keeps
  // its root setting and has nothing to put back.
  EXPECT_DEATH(
      {
        Kessra::set_root_solver(false);
        RecordingSolver<float> solver(param);
      },
      "Check failed: Kessra::root_solver\\(\\) \\|\\| root_solver_ "
      "root_solver_ needs to be set for all non-root solvers");
}

TEST_F(SolverTest, WorkerSolverBuildsOnlyItsTrainingNetQuietly) {
  const SolverParameter param = ParseSolver(
      string(kTrainNet) +
      "test_net_param { } test_iter: 1 test_interval: 1 snapshot: 1 "
      "snapshot_prefix: '/nonexistent/folder/run'");
  // The root solver has no snapshot interval, so its probe passes.
  SolverParameter root_param = param;
  // The worker keeps both the interval and the missing folder. Its construction would stop if it
  // probed the folder, so getting past it shows that a worker does not.
  root_param.clear_snapshot();
  RecordingSolver<float> root(root_param);
  // Starts after the root solver is built, so the messages captured here can come only from the
  // worker.
  LogCapture log;
  // Cleared just around the construction of the worker, because the root above must be built as a
  // root and later tests expect the flag to be set.
  Kessra::set_root_solver(false);
  RecordingSolver<float> worker(param, &root);
  Kessra::set_root_solver(true);
  EXPECT_TRUE(worker.test_nets().empty());
  EXPECT_EQ(worker.net()->name(), "train");
  EXPECT_TRUE(log.Messages("Initializing solver").empty());
  EXPECT_TRUE(log.Messages("Solver scaffolding done.").empty());
}

TEST_F(SolverTest, ReadsItsDescriptionFromAFile) {
  const string file = dir_.path("solver.prototxt");
  // The iteration limit is written only to the file, so finding 7 later shows that the description
  // came from there.
  WriteText(file, string(kTrainNet) + "max_iter: 7");
  RecordingSolver<float> solver(file);
  EXPECT_EQ(solver.param().max_iter(), 7);
  EXPECT_EQ(solver.net()->name(), "train");
  EXPECT_EQ(solver.iter(), 0);
}

TEST_F(SolverTest, TestNetInstancesFollowTestIter) {
  const string net_file = dir_.path("net.prototxt");
  const string test_file_a = dir_.path("test_a.prototxt");
  const string test_file_b = dir_.path("test_b.prototxt");
  WriteText(net_file, kRuleNet);
  // A net without layers is enough, because its name alone tells which source an instance was
  // built from.
  WriteText(test_file_a, "name: 'file_a'");
  WriteText(test_file_b, "name: 'file_b'");
  // The sources and names run in parallel, one entry for each test net expected, in order of
  // creation.
  struct Case {
    const char* description;
    string solver;
    vector<string> sources;
    vector<string> names;
  };
  // Each test_iter entry asks for one instance. Embedded specific nets come first, then those from
  // files, and the generic net fills what is left: three entries with two test_net files leave 3 -
  // 2 = 1 for it, and three entries with one test_net_param leave two.
  const vector<Case> cases = {
      {"net file only",
       "net: '" + net_file + "' test_iter: 2 test_iter: 3 test_interval: 1",
       {"net file: " + net_file, "net file: " + net_file},
       {"rules", "rules"}},
      {"no test_iter, no test_interval", "net: '" + net_file + "'", {}, {}},
      {"specific nets first, then the generic one",
       "net: '" + net_file + "' test_net: '" + test_file_a + "' test_net: '" +
           test_file_b +
           "' test_iter: 1 test_iter: 1 test_iter: 1 test_interval: 1",
       {"test_net file: " + test_file_a, "test_net file: " + test_file_b,
        "net file: " + net_file},
       {"file_a", "file_b", "rules"}},
      {"embedded nets",
       "net_param { name: 'embedded' } "
       "test_net_param { name: 'own' } "
       "test_iter: 1 test_iter: 1 test_iter: 1 "
       "test_interval: 1",
       {"test_net_param", "net_param", "net_param"},
       {"own", "embedded", "embedded"}},
      {"specific nets only",
       string(kTrainNet) + "test_net: '" + test_file_b +
           "' test_net_param { name: 'own' } test_iter: 1 test_iter: 1 "
           "test_interval: 1",
       {"test_net_param", "test_net file: " + test_file_b},
       {"own", "file_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The capture must be in place before the solver is built, since the lines it looks for are
    // logged during construction.
    LogCapture log;
    RecordingSolver<float> solver(ParseSolver(c.solver));
    // Stops the test on a mismatch, because the loop below indexes the nets, lines and names by
    // the same number.
    ASSERT_EQ(solver.test_nets().size(), c.sources.size());
    const vector<string> lines = log.Messages("Creating test net");
    ASSERT_EQ(lines.size(), c.sources.size());
    for (size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_EQ(lines[i], "Creating test net (#" + std::to_string(i) +
                              ") specified by " + c.sources[i]);
      EXPECT_EQ(solver.test_nets()[i]->name(), c.names[i]);
      EXPECT_EQ(solver.test_nets()[i]->phase(), TEST);
    }
  }
}

// The layers that the net state lets into a net built from kRuleNet.
vector<string> LayerNames(const Net<float>& net) { return net.layer_names(); }

TEST_F(SolverTest, MergesNetStatesInOrderOfPrecedence) {
  // Both states are the inside of a state block, so an empty string means a block that sets
  // nothing.
  struct Case {
    const char* description;
    string net_state;    // the description's own state
    string train_state;  // the solver's train_state
    Phase phase;
    vector<string> layers;
  };
  // A layer is let in when its whole rule is met, so the layer list shows the merged state. Stages
  // 'a' and 'b' together admit stage_a and stage_ab; if the later stage replaced the earlier one,
  // both would be missing. Level 2 meets min_level 2, while the description's own level 1 would
  // not.
  const vector<Case> cases = {
      {"TRAIN by default", "", "", TRAIN, {"always", "train_only"}},
      {"the description's state overrides the default",
       "phase: TEST",
       "",
       TEST,
       {"always", "test_only"}},
      {"train_state overrides the description",
       "phase: TEST",
       "phase: TRAIN",
       TRAIN,
       {"always", "train_only"}},
      {"stages are appended",
       "stage: 'a'",
       "stage: 'b'",
       TRAIN,
       {"always", "train_only", "stage_a", "stage_ab"}},
      {"a stage of train_state alone",
       "",
       "stage: 'b'",
       TRAIN,
       {"always", "train_only"}},
      {"level from train_state",
       "level: 1",
       "level: 2",
       TRAIN,
       {"always", "train_only", "level_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The description's state goes inside the net and train_state beside it, so that the two can
    // disagree.
    const SolverParameter param =
        ParseSolver("train_net_param { " + string(kRuleNet) + " state { " +
                    c.net_state + " } } train_state { " + c.train_state + " }");
    RecordingSolver<float> solver(param);
    EXPECT_EQ(solver.net()->phase(), c.phase);
    EXPECT_EQ(LayerNames(*solver.net()), c.layers);
  }
}

TEST_F(SolverTest, TestNetStatesStartFromTest) {
  // Each instance starts from phase TEST, adds the net's stage 'a', and then its own test_state.
  // The third overrides the phase and sets level 2, so train_only and level_2 get in. It lacks
  // stage_ab, which shows that the second instance's stage 'b' does not carry over.
  const SolverParameter param = ParseSolver(
      "net_param { " + string(kRuleNet) + " state { stage: 'a' } } " +
      "test_iter: 1 test_iter: 1 test_iter: 1 test_interval: 1 "
      "test_state { } test_state { stage: 'b' } "
      "test_state { phase: TRAIN level: 2 }");
  RecordingSolver<float> solver(param);
  ASSERT_EQ(solver.test_nets().size(), 3u);
  EXPECT_EQ(LayerNames(*solver.test_nets()[0]),
            (vector<string>{"always", "test_only", "stage_a"}));
  EXPECT_EQ(LayerNames(*solver.test_nets()[1]),
            (vector<string>{"always", "test_only", "stage_a", "stage_ab"}));
  EXPECT_EQ(LayerNames(*solver.test_nets()[2]),
            (vector<string>{"always", "train_only", "stage_a", "level_2"}));
  EXPECT_EQ(solver.test_nets()[2]->phase(), TRAIN);
  // The training net has the description's stage too.
  EXPECT_EQ(LayerNames(*solver.net()),
            (vector<string>{"always", "train_only", "stage_a"}));
}

TEST_F(SolverTest, SeedsTheThreadOnlyForANonNegativeSeed) {
  // A seed of 2^32 + 1 seeds with its low 32 bits.
  Kessra::set_random_seed(1);
  const unsigned int seeded_first = kessra_rng_rand();
  RecordingSolver<float> seeded(
      ParseSolver(string(kTrainNet) + "random_seed: 4294967297"));
  EXPECT_EQ(kessra_rng_rand(), seeded_first);

  // Takes the second number after seed 5 as the reference, then draws one number, builds a solver
  // without a seed and draws again. The match shows that construction neither reseeded the
  // generator nor drew from it.
  Kessra::set_random_seed(5);
  kessra_rng_rand();
  const unsigned int second = kessra_rng_rand();
  Kessra::set_random_seed(5);
  kessra_rng_rand();
  RecordingSolver<float> unseeded(ParseSolver(kTrainNet));
  EXPECT_EQ(kessra_rng_rand(), second);
}

// ---- The training loop ------------------------------------------------------

template <typename Dtype>
class SolverLoopTest : public SolverTest {};
// The loop test runs once for each of these types, with the type available as TypeParam.
typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(SolverLoopTest, Dtypes);

TYPED_TEST(SolverLoopTest, SmoothsTheDisplayedLoss) {
  // There is one loss per forward pass, so a case needs as many losses as its total steps times
  // iter_size, and one displayed value per step.
  struct Case {
    const char* description;
    int average_loss;
    int iter_size;
    vector<double> pass_losses;
    vector<int> steps;  // the counts of successive Step calls
    vector<string> displayed;
  };
  // With window 3 the means are 3, (3+6)/2 = 4.5, (3+6+9)/3 = 6, (6+9+12)/3 = 9 and (9+12+3)/3 =
  // 8. After the second Step call the display shows 5 and then (5+7)/2 = 6; a window kept from the
  // first call would give (1+3+5)/3 = 3. With iter_size 2 it shows (1+3)/2 = 2 and (5+9)/2 = 7.
  const vector<Case> cases = {
      {"window 1 shows each loss", 1, 1, {2, 5, 1}, {3}, {"2", "5", "1"}},
      {"window 3: running mean, then mean of the last three",
       3,
       1,
       {3, 6, 9, 12, 3},
       {5},
       {"3", "4.5", "6", "9", "8"}},
      {"every Step call starts a new window",
       20,
       1,
       {1, 3, 5, 7},
       {2, 2},
       {"1", "2", "5", "6"}},
      {"iter_size averages the passes of one iteration",
       1,
       2,
       {1, 3, 5, 9},
       {2},
       {"2", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    vector<vector<double> > batches;
    // Each loss becomes a list of its own, since a list is what one pass consumes; a single list
    // would make a top with several elements.
    for (double loss : c.pass_losses) batches.push_back({loss});
    SetScript("loss", batches);
    RecordingSolver<TypeParam> solver(ParseSolver(
        string(kTrainNet) +
        "display: 1 average_loss: " + std::to_string(c.average_loss) +
        " iter_size: " + std::to_string(c.iter_size)));
    LogCapture log;
    // Called in turn on the same solver, so iterations count on across the calls while the loss
    // window starts again.
    for (int steps : c.steps) solver.Step(steps);
    const vector<string> lines = log.Messages("Iteration ");
    ASSERT_EQ(lines.size(), c.displayed.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // With display 1 every iteration logs one line, so the line's index is also its iteration
      // number.
      EXPECT_EQ(lines[i], "Iteration " + std::to_string(i) +
                              ", loss = " + c.displayed[i]);
    }
    int total_steps = 0;
    for (int steps : c.steps) total_steps += steps;
    EXPECT_EQ(solver.iter(), total_steps);
    // Updates follow iterations, so the case with iter_size 2 expects two updates for its four
    // passes.
    EXPECT_EQ(solver.updates, total_steps);
  }
}

TEST_F(SolverTest, DisplaysEveryTrainingOutputElement) {
  SetScript("loss", {{0.25}});
  // This layer comes first in the net but sorts after "loss", so the expected order can come only
  // from the names. It has no loss weight, so its lines carry no weighted part, unlike 0.25 * 2 =
  // 0.5 for the loss.
  SetScript("scores", {{1, 2.5, -3}});
  RecordingSolver<float> solver(ParseSolver(
      "train_net_param { name: 'train' "
      "  layer { name: 'scores' type: 'SolverTestScript' top: 'scores' } "
      "  layer { name: 'loss' type: 'SolverTestScript' top: 'loss' "
      "          loss_weight: 2 } } "
      "display: 2 base_lr: 0.1 lr_policy: 'fixed'"));
  LogCapture log;
  // With display 2, three steps cover iterations 0, 1 and 2, and the first and last of them are
  // shown.
  solver.Step(3);
  EXPECT_EQ(
      log.Messages("Iteration "),
      (vector<string>{"Iteration 0, loss = 0.5", "Iteration 2, loss = 0.5"}));
  // Outputs come in the order of their names.
  const vector<string> expected = {
      "    Train net output #0: loss = 0.25 (* 2 = 0.5 loss)",
      "    Train net output #1: scores = 1",
      "    Train net output #2: scores = 2.5",
      "    Train net output #3: scores = -3",
  };
  // The whole block of outputs appears once for each of the two displayed iterations, with
  // numbering from 0 again.
  vector<string> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(log.Messages("    Train net output"), twice);
}

TEST_F(SolverTest, StepZeroDoesNothing) {
  // Testing and snapshots are both set to every iteration, so a loop body entered even once would
  // leave a trace in the log, the counters or the folder.
  RecordingSolver<float> solver(
      ParseSolver(string(kTrainNet) +
                  "test_net_param { } test_iter: 1 "
                  "test_interval: 1 snapshot: 1 snapshot_prefix: '" +
                  dir_.path("run") + "'"));
  RaisingCallback<float> callback(&solver, {});
  solver.add_callback(&callback);
  LogCapture log;
  solver.Step(0);
  // A negative count is accepted and acts like 0.
  solver.Step(-3);
  EXPECT_EQ(solver.iter(), 0);
  EXPECT_EQ(solver.updates, 0);
  EXPECT_EQ(callback.starts, 0);
  EXPECT_TRUE(log.Messages("Iteration").empty());
  // The snapshot interval made the constructor probe this folder, so the empty listing also needs
  // the probe to have cleaned up.
  EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(SolverTest, CallsEveryCallbackOncePerIteration) {
  RecordingSolver<float> solver(ParseSolver(kTrainNet));
  RaisingCallback<float> first(&solver, {});
  RaisingCallback<float> second(&solver, {});
  solver.add_callback(&first);
  solver.add_callback(&second);
  // Added twice on purpose: callbacks are kept as a list with repeats, so this one runs 2 * 4 = 8
  // times in four steps.
  solver.add_callback(&second);
  EXPECT_EQ(solver.callbacks().size(), 3u);
  solver.Step(4);
  EXPECT_EQ(first.starts, 4);
  EXPECT_EQ(first.gradients_ready, 4);
  EXPECT_EQ(second.starts, 8);
  EXPECT_EQ(second.gradients_ready, 8);
}

// ---- Testing ----------------------------------------------------------------

// A solver whose one test net "test" has the scripted outputs "a" (loss
// weight `weight_a`) and, when `with_b`, "b".
SolverParameter TestingSolver(int test_iter, const string& extra,
                              double weight_a = 0, bool with_b = false) {
  // The test interval is set because a solver with test nets must have a positive one. The extra
  // text lands at the top level of the description, so it can add settings or even another test
  // net with its own test_iter.
  return ParseSolver(
      string(kTrainNet) +
      "test_net_param { name: 'test' "
      "  layer { name: 'a' type: 'SolverTestScript' top: 'a' loss_weight: " +
      std::to_string(weight_a) + " } " +
      (with_b ? "layer { name: 'b' type: 'SolverTestScript' top: 'b' } " : "") +
      "} test_iter: " + std::to_string(test_iter) + " test_interval: 1 " +
      extra);
}

TEST_F(SolverTest, LogsTheMeanOfEveryTestOutput) {
  // The expected lines hold the loss line first, if there is one, and then the outputs.
  struct Case {
    const char* description;
    int test_iter;
    vector<vector<double> > a;
    vector<vector<double> > b;  // empty: no output "b"
    double weight_a;
    bool compute_loss;
    vector<string> lines;
  };
  // A negative value leaves both the sum and the count, so 0.5, -1, 0.7 give 1.2 / 2 = 0.6, while
  // a zero counts and 0, 1, 2 give 3 / 3 = 1. Means are taken per element: a = (1+3)/2 = 2 and
  // (2+4)/2 = 3, then b = (5+7)/2 = 6 under the next number. The weighted case gives 0.5 / 2 =
  // 0.25, times 2 is 0.5.
  const vector<Case> cases = {
      {"negative values are left out",
       3,
       {{0.5}, {-1}, {0.7}},
       {},
       0,
       false,
       {"    Test net output #0: a = 0.6"}},
      {"zero is counted",
       3,
       {{0}, {1}, {2}},
       {},
       0,
       false,
       {"    Test net output #0: a = 1"}},
      {"numbering runs across the outputs",
       2,
       {{1, 2}, {3, 4}},
       {{5}, {7}},
       0,
       false,
       {"    Test net output #0: a = 2", "    Test net output #1: a = 3",
        "    Test net output #2: b = 6"}},
      {"loss weight part",
       2,
       {{0.5}, {0}},
       {},
       2,
       false,
       {"    Test net output #0: a = 0.25 (* 2 = 0.5 loss)"}},
      {"mean loss",
       4,
       {{1}, {2}, {3}, {4}},
       {},
       1,
       true,
       {"Test loss: 2.5", "    Test net output #0: a = 2.5 (* 1 = 2.5 loss)"}},
      {"no batches", 0, {{1}}, {}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Removes the "b" script that an earlier case may have left.
    Scripts().clear();
    SetScript("a", c.a);
    if (!c.b.empty()) SetScript("b", c.b);
    RecordingSolver<float> solver(TestingSolver(
        c.test_iter, c.compute_loss ? "test_compute_loss: true" : "",
        c.weight_a, !c.b.empty()));
    LogCapture log;
    solver.TestAll();
    // The two kinds of lines are fetched apart and joined with the loss first, so the test does
    // not depend on which of them is logged first.
    vector<string> lines = log.Messages("Test loss");
    const vector<string> outputs = log.Messages("    Test net output");
    lines.insert(lines.end(), outputs.begin(), outputs.end());
    EXPECT_EQ(lines, c.lines);
    // The heading is expected even with test_iter 0, where no batch runs and no output line
    // follows.
    EXPECT_EQ(log.Messages("Iteration 0, Testing net (#0)").size(), 1u);
  }
}

TEST_F(SolverTest, OutputNegativeInEveryBatchHasNoMean) {
  SetScript("a", {{-1}});
  // Every value is negative, so the mean has nothing to count and becomes 0 / 0, which is not a
  // number.
  RecordingSolver<float> solver(TestingSolver(3, "test_compute_loss: true"));
  LogCapture log;
  solver.TestAll();
  const vector<string> lines = log.Messages("    Test net output #0: a = ");
  ASSERT_EQ(lines.size(), 1u);
  // Searches for the word anywhere in the line, since some platforms print this value with a sign.
  EXPECT_NE(lines[0].find("nan"), string::npos) << lines[0];

  // With no batches the mean loss is a division by zero batches, so it too is logged as not a
  // number.
  RecordingSolver<float> empty(TestingSolver(0, "test_compute_loss: true"));
  // Drops the lines of the first solver, which also logged a test loss and would spoil the count
  // of one below.
  log.Clear();
  empty.TestAll();
  const vector<string> loss = log.Messages("Test loss: ");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_NE(loss[0].find("nan"), string::npos) << loss[0];
}

TEST_F(SolverTest, TestOutputThatChangesItsCountStops) {
  // The scripted layer reshapes its top to each list, so the output grows from 2 to 3 elements in
  // the second batch. That takes a test_iter of at least 2 to reach.
  SetScript("a", {{1, 2}, {1, 2, 3}});
  RecordingSolver<float> solver(TestingSolver(2, ""));
  EXPECT_DEATH(solver.TestAll(),
               "Check failed: result\\[j\\]->count\\(\\) == "
               "output_counts\\[j\\] \\(3 vs. 2\\) Output 'a' of test net #0 "
               "changed its element "
               "count between batches.");
}

TEST_F(SolverTest, TestsAtTheIntervalsOfTheDescription) {
  struct Case {
    const char* description;
    string settings;
    int steps;
    vector<int> tested;
  };
  // Tests run before the iteration whose number the interval divides. Five steps cover iterations
  // 0 to 4, so interval 2 gives 0, 2 and 4; seven steps with interval 3 give 0, 3 and 6. Turning
  // off the initial test removes only iteration 0.
  const vector<Case> cases = {
      {"from iteration 0", "test_interval: 2", 5, {0, 2, 4}},
      {"without the initial test",
       "test_interval: 2 test_initialization: false",
       5,
       {2, 4}},
      {"interval 3", "test_interval: 3", 7, {0, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    SolverParameter param =
        ParseSolver(string(kTrainNet) +
                    "test_net_param { layer { name: 'a' type: "
                    "'SolverTestScript' top: 'a' } } test_iter: 1 " +
                    c.settings);
    RecordingSolver<float> solver(param);
    LogCapture log;
    solver.Step(c.steps);
    vector<string> expected;
    for (int iter : c.tested) {
      expected.push_back("Iteration " + std::to_string(iter) +
                         ", Testing net (#0)");
    }
    vector<string> testing;
    // Other messages also begin with an iteration number, so only those that speak of testing are
    // kept.
    for (const string& line : log.Messages("Iteration ")) {
      if (line.find("Testing net") != string::npos) testing.push_back(line);
    }
    EXPECT_EQ(testing, expected);
  }
}

// An action function that returns the given requests in turn, then NONE.
ActionCallback Requests(vector<SolverAction::Enum> requests) {
  // The list and the position are held by shared pointers, so copies of the returned function go
  // on from one common position instead of each starting over.
  auto queue = std::make_shared<vector<SolverAction::Enum> >(requests);
  auto next = std::make_shared<size_t>(0);
  return [queue, next]() {
    // A finished list keeps answering NONE, so the solver can poll as often as it likes.
    if (*next >= queue->size()) return SolverAction::NONE;
    return (*queue)[(*next)++];
  };
}

TEST_F(SolverTest, HandlesRequestsDuringATest) {
  SetScript("a", {{1}, {2}, {3}});
  // Requests are polled before every batch until none is left.
  {
    RecordingSolver<float> solver(
        TestingSolver(3, "snapshot_prefix: '" + dir_.path("run") + "'"));
    // The first NONE starts batch one. Before batch two the snapshot is taken and the next poll
    // answers NONE, so that batch runs, and batch three meets the end of the list.
    solver.SetActionFunction(Requests(
        {SolverAction::NONE, SolverAction::SNAPSHOT, SolverAction::NONE}));
    LogCapture log;
    solver.TestAll();
    // Nothing has been trained, so the snapshot carries iteration 0. The mean (1+2+3)/3 = 2 below
    // shows that all three batches still ran after it.
    EXPECT_EQ(solver.snapshot_iters, vector<int>{0});
    EXPECT_EQ(log.Messages("    Test net output"),
              vector<string>{"    Test net output #0: a = 2"});
  }
  {
    RecordingSolver<float> solver(
        TestingSolver(3, "test_net_param { name: 'second' } test_iter: 1"));
    // The stop is only the third answer, so it comes with batches already run. Their partial mean
    // must not be logged.
    solver.SetActionFunction(
        Requests({SolverAction::NONE, SolverAction::NONE, SolverAction::STOP}));
    LogCapture log;
    solver.Step(5);
    EXPECT_EQ(log.Messages("Test interrupted.").size(), 1u);
    EXPECT_TRUE(log.Messages("    Test net output").empty());
    // The second test net is not tested and the loop ends before its first
    // iteration.
    EXPECT_EQ(log.Messages("Iteration 0, Testing net (#1)").size(), 0u);
    EXPECT_EQ(solver.iter(), 0);
    EXPECT_EQ(solver.updates, 0);
  }
}

// ---- Snapshots and restore --------------------------------------------------

TEST_F(SolverTest, SnapshotsAtTheIntervalInBothFormats) {
  struct Case {
    const char* format;
    const char* weights_extension;
    const char* state_extension;
    const char* log_line;
  };
  // The format decides both file extensions and the wording of the log line, so each case lists
  // them together.
  const vector<Case> cases = {
      {"BINARYPROTO", ".kessramodel", ".solverstate",
       "Snapshotting to binary proto file "},
      {"HDF5", ".kessramodel.h5", ".solverstate.h5",
       "Snapshotting to HDF5 file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // A folder for each case, so that the complete listing below holds the files of one format
    // only.
    TempDir dir;
    const string prefix = dir.path("run");
    RecordingSolver<float> solver(ParseSolver(
        string(kTrainNet) + "snapshot: 2 max_iter: 5 snapshot_prefix: '" +
        prefix + "' snapshot_format: " + c.format));
    LogCapture log;
    // Interval 2 gives snapshots at 2 and 4; the run ends at 5, between intervals, so a final one
    // is added there.
    solver.Solve();
    // The interval's snapshots, then the final one.
    EXPECT_EQ(solver.snapshot_iters, (vector<int>{2, 4, 5}));
    std::set<string> expected_files;
    vector<string> expected_lines;
    // Each of the three snapshots makes a weights file and a state file, six files in all.
    for (int iter : {2, 4, 5}) {
      const string stem = "run_iter_" + std::to_string(iter);
      expected_files.insert(stem + c.weights_extension);
      expected_files.insert(stem + c.state_extension);
      expected_lines.push_back(c.log_line + dir.path(stem) +
                               c.weights_extension);
    }
    // The listing must match exactly, so a temporary file left behind fails the test too.
    EXPECT_EQ(dir.Files(), expected_files);
    EXPECT_EQ(log.Messages("Snapshotting to"), expected_lines);
    // The state is given the full path of the weights file it belongs to, not just the bare name.
    EXPECT_EQ(solver.model_files.back(),
              prefix + "_iter_5" + c.weights_extension);
    EXPECT_EQ(log.Messages("Optimization Done.").size(), 1u);
  }
  // The weights files hold the training net.
  TempDir dir;
  RecordingSolver<float> binary(ParseSolver(string(kTrainNet) +
                                            "max_iter: 1 snapshot_prefix: '" +
                                            dir.path("b") + "'"));
  binary.Solve();
  NetParameter weights;
  ASSERT_TRUE(
      ReadProtoFromBinaryFile(dir.path("b_iter_1.kessramodel"), &weights));
  EXPECT_EQ(weights.name(), "train");
  // The single scripted layer is stored although it has no weights.
  EXPECT_EQ(weights.layer_size(), 1);
  RecordingSolver<float> hdf5(ParseSolver(string(kTrainNet) +
                                          "max_iter: 1 snapshot_format: HDF5 "
                                          "snapshot_prefix: '" +
                                          dir.path("h") + "'"));
  hdf5.Solve();
  // The HDF5 library answers with a positive number for a file in its format, 0 for another file
  // and a negative number on error, so only a value above 0 will do.
  EXPECT_GT(H5Fis_hdf5(dir.path("h_iter_1.kessramodel.h5").c_str()), 0);
}

TEST_F(SolverTest, FinalSnapshotOnlyWhenTheIntervalMissedIt) {
  struct Case {
    string settings;
    vector<int> snapshots;
  };
  // At max_iter 5 the interval has already saved iteration 5 and nothing is added; at 6 the final
  // snapshot follows. Interval 0 leaves the final one alone, and with snapshot_after_train off
  // iteration 3 is not saved.
  const vector<Case> cases = {
      {"snapshot: 5 max_iter: 5", {5}},
      {"snapshot: 5 max_iter: 6", {5, 6}},
      {"snapshot: 0 max_iter: 3", {3}},
      {"snapshot: 2 max_iter: 3 snapshot_after_train: false", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    RecordingSolver<float> solver(ParseSolver(string(kTrainNet) + c.settings +
                                              " snapshot_prefix: '" +
                                              dir.path("run") + "'"));
    solver.Solve();
    EXPECT_EQ(solver.snapshot_iters, c.snapshots);
  }
}

TEST_F(SolverTest, ProbeOfTheSnapshotFolderLeavesNothingBehind) {
  // The interval makes the constructor try the folder, and no step is run, so any file found here
  // would come from that probe.
  RecordingSolver<float> solver(ParseSolver(string(kTrainNet) +
                                            "snapshot: 500 snapshot_prefix: '" +
                                            dir_.path("run") + "'"));
  EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(SolverTest, FailedSnapshotKeepsThePreviousFile) {
  struct Case {
    const char* format;
    const char* extension;
    const char* message;
  };
  const vector<Case> cases = {
      {"BINARYPROTO", ".kessramodel",
       "Check failed: proto.SerializeToOstream(&output) Failed to write "
       "file: "},
      {"HDF5", ".kessramodel.h5", "Error saving weights to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    // The solver is not stepped, so its snapshot is for iteration 0 and aims at exactly this file.
    const string target = dir.path("run_iter_0") + c.extension;
    // Must be written before the size limit below is set, because its 17 characters would already
    // exceed 16 bytes.
    WriteText(target, "previous snapshot");
    RecordingSolver<float> solver(
        ParseSolver(string(kTrainNet) + "snapshot_prefix: '" + dir.path("run") +
                    "' snapshot_format: " + c.format));
    try {
      // Within this scope a failed check throws CheckError, so the test can go on and inspect the
      // folder.
      ScopedThrowingChecks throwing;
      // A full disk: no file grows past a few bytes.
      test::ScopedFileSizeLimit full_disk(16);
      // Weights come before the state, so the limit strikes while the weights file is being
      // written.
      solver.Snapshot();
      // Reached only if the snapshot returned normally.
      ADD_FAILURE() << "the snapshot did not fail";
    } catch (const CheckError& error) {
      // The message has to name the final target and the system's reason, even though the old file
      // at that path is not touched.
      EXPECT_NE(
          string(error.what()).find(c.message + target + ": File too large"),
          string::npos)
          << error.what();
    }
    EXPECT_EQ(ReadText(target), "previous snapshot");
    // The old weights file is the only entry: neither a half-written file nor a state file was
    // left.
    EXPECT_EQ(dir.Files(),
              std::set<string>{"run_iter_0" + string(c.extension)});
    // The solver's type was not asked for its state, so no state can exist that names weights
    // which were not saved.
    EXPECT_TRUE(solver.snapshot_iters.empty());
  }
}

// The probe of the snapshot folder has a name of its own, so a file of the
// probe's plain name is the user's and stays as it is.
TEST_F(SolverTest, ProbeOfTheSnapshotFolderLeavesTheUsersFilesAlone) {
  const string probe_name = dir_.path("run_iter_0.tempfile");
  // The text lets the check below notice a file that was overwritten as well as one that was
  // deleted.
  WriteText(probe_name, "the user's");
  RecordingSolver<float> solver(ParseSolver(string(kTrainNet) +
                                            "snapshot: 500 snapshot_prefix: '" +
                                            dir_.path("run") + "'"));
  EXPECT_EQ(ReadText(probe_name), "the user's");
  EXPECT_EQ(dir_.Files(), std::set<string>{"run_iter_0.tempfile"});
}

// The HDF5 weights keep one group per layer name: a net that repeats a name
// is refused when the solver is made, not at its first snapshot.
TEST_F(SolverTest, Hdf5SnapshotsOfRepeatedLayerNamesAreRefusedUpFront) {
  const string net =
      "net_param { name: 'twice' "
      "input: 'x' input_shape { dim: 1 dim: 1 } "
      "layer { name: 'same' type: 'Power' bottom: 'x' top: 'a' } "
      "layer { name: 'same' type: 'Power' bottom: 'a' top: 'b' } } ";
  // No snapshot interval is set, only a format and a prefix, and the net is refused all the same.
  EXPECT_DEATH(RecordingSolver<float>(ParseSolver(
                   net + "snapshot_format: HDF5 snapshot_prefix: '" +
                   dir_.path("run") + "'")),
               "Cannot save HDF5 weights: layer name same is used more than "
               "once");
  // The same net is accepted in the binary format, and both layers of the shared name are found in
  // its file.
  RecordingSolver<float> binary(ParseSolver(
      net + "max_iter: 1 snapshot_prefix: '" + dir_.path("run") + "'"));
  binary.Solve();
  NetParameter weights;
  ASSERT_TRUE(
      ReadProtoFromBinaryFile(dir_.path("run_iter_1.kessramodel"), &weights));
  EXPECT_EQ(weights.layer_size(), 2);
}

TEST_F(SolverTest, SnapshotReplacesAnOlderFileWhole) {
  const string target = dir_.path("run_iter_0.kessramodel");
  // Far longer than the new weights, so writing over the start of the old file would leave a tail
  // of 'x' that breaks the parse below.
  WriteText(target, string(10000, 'x'));
  RecordingSolver<float> solver(ParseSolver(
      string(kTrainNet) + "snapshot_prefix: '" + dir_.path("run") + "'"));
  solver.Snapshot();
  NetParameter weights;
  ASSERT_TRUE(ReadProtoFromBinaryFile(target, &weights));
  EXPECT_EQ(weights.name(), "train");
  EXPECT_EQ(dir_.Files(), (std::set<string>{"run_iter_0.kessramodel",
                                            "run_iter_0.solverstate"}));
}

TEST_F(SolverTest, UnsupportedSnapshotFormatStops) {
  SolverParameter param = ParseSolver(kTrainNet);
  param.set_snapshot_format(static_cast<SolverParameter_SnapshotFormat>(7));
  // Construction accepts the unknown format; only taking a snapshot stops.
  RecordingSolver<float> solver(param);
  EXPECT_DEATH(solver.Snapshot(), "Unsupported snapshot format.");
}

TEST_F(SolverTest, RestoreChoosesTheReaderByName) {
  RecordingSolver<float> solver(ParseSolver(kTrainNet));
  solver.Restore("a.h5");
  solver.Restore("a.solverstate");
  // The ending must be ".h5" with its dot, so a bare "h5" goes to the binary reader, while
  // "x.solverstate.h5" counts as HDF5 whatever comes before the ending.
  solver.Restore("h5");
  solver.Restore("x.solverstate.h5");
  EXPECT_EQ(solver.restores,
            (vector<string>{"hdf5 a.h5", "binary a.solverstate", "binary h5",
                            "hdf5 x.solverstate.h5"}));
}

TEST_F(SolverTest, SnapshotAndRestoreNeedTheRootSolver) {
  RecordingSolver<float> solver(ParseSolver(kTrainNet));
  // Cleared after the solver is built, so that construction succeeds. The three death tests
  // inherit the setting, and it is put back at the end for later tests.
  Kessra::set_root_solver(false);
  EXPECT_DEATH(solver.Snapshot(), "Check failed: Kessra::root_solver\\(\\) ");
  EXPECT_DEATH(solver.Restore("a.h5"),
               "Check failed: Kessra::root_solver\\(\\) ");
  EXPECT_DEATH(solver.Solve(), "Check failed: Kessra::root_solver\\(\\) ");
  Kessra::set_root_solver(true);
}

// ---- Requests through real signals ------------------------------------------

TEST_F(SolverTest, SignalsStopAndSnapshotTraining) {
  RecordingSolver<float> solver(ParseSolver(string(kTrainNet) +
                                            "max_iter: 100 snapshot_prefix: '" +
                                            dir_.path("run") + "'"));
  // Interrupt asks for a stop and hangup for a snapshot. The handler stays in place until the test
  // ends, so it covers the second Solve as well.
  SignalHandler handler(SolverAction::STOP, SolverAction::SNAPSHOT);
  solver.SetActionFunction(handler.GetActionFunction());
  RaisingCallback<float> callback(&solver, {{1, SIGHUP}, {3, SIGINT}});
  solver.add_callback(&callback);
  LogCapture log;
  solver.Solve();
  // SIGHUP during iteration 1 snapshots after its update; SIGINT during
  // iteration 3 stops after its update, and Solve adds the final snapshot.
  EXPECT_EQ(solver.iter(), 4);
  // Iterations 0 to 3 each finish their update, including the one in which the stop arrives.
  EXPECT_EQ(solver.updates, 4);
  // The iteration number has already moved on when a request is handled, so signals in iterations
  // 1 and 3 give snapshots named 2 and 4. The final snapshot at 4 comes from Solve, as the
  // interrupt itself asks only for a stop.
  EXPECT_EQ(solver.snapshot_iters, (vector<int>{2, 4}));
  EXPECT_EQ(log.Messages("Optimization stopped early.").size(), 1u);
  EXPECT_TRUE(log.Messages("Optimization Done.").empty());

  // A later Solve starts afresh and runs to the end.
  solver.Solve();
  // The callback would raise the interrupt again at iteration 3, so reaching 100 shows that
  // training went on from iteration 4 and that the earlier stop request was dropped.
  EXPECT_EQ(solver.iter(), 100);
}

}  // namespace
}  // namespace kessra
