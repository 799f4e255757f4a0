/*
 * Drives the SGD solver through tiny nets whose loss is a known quadratic, so that learning rates,
 * weight updates, clipping and momentum history can be compared with numbers worked out by hand or
 * by a second implementation in double precision. The later tests write state files, restore them
 * into another solver of the same or a different net, and check that a refused restore or update
 * leaves the solver as it was. Typed tests run for float and for double, so their expected values
 * have to hold in both. The compute mode is global state that several tests switch, and names of
 * snapshot files follow the solver's current iteration, so the order of set_mode, Step, Snapshot
 * and Filename matters throughout.
 */
#include "kessra/sgd_solvers.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/io.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"
#include "support/worker_limit.hpp"

namespace kessra {
namespace {

// ---- A layer whose loss is a known function of its one learnable blob ------

// loss = 0.5 * sum_i (w_i - t_i)^2 with t_i = 0.25 i - 0.5, so the gradient
// is w - t. The weights come from the blobs stored in the description.
double Target(int i) { return 0.25 * i - 0.5; }

// A loss layer without inputs: Forward_cpu sums the squared distances to Target, Backward_cpu adds
// their gradient to the blob's diff. Since the gradient depends on nothing but the weights, a test
// can predict a whole training run from the starting weights alone.
template <typename Dtype>
class QuadraticLayer : public Layer<Dtype> {
 public:
  explicit QuadraticLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const vector<Blob<Dtype>*>& /*bottom*/,
                  const vector<Blob<Dtype>*>& /*top*/) override {
    // The layer creates no blob of its own, so the one that both passes read as blobs_[0] must
    // already be there when setup runs.
    CHECK_EQ(this->blobs_.size(), 1u) << "give the weights in the description";
    this->set_param_propagate_down(0, true);
  }
  void Reshape(const vector<Blob<Dtype>*>& /*bottom*/,
               const vector<Blob<Dtype>*>& top) override {
    // A shape without axes is a scalar with one element, the one that Forward_cpu writes at index
    // 0.
    top[0]->Reshape(vector<int>());
  }
  const char* type() const override { return "SGDTestQuadratic"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // For weights {1.5, -2} the targets are -0.5 and -0.25, the distances 2 and -1.75, and the loss
  // 2 + 1.53125 = 3.53125.
  void Forward_cpu(const vector<Blob<Dtype>*>& /*bottom*/,
                   const vector<Blob<Dtype>*>& top) override {
    const Blob<Dtype>& w = *this->blobs_[0];
    Dtype loss = 0;
    for (int i = 0; i < w.count(); ++i) {
      const Dtype d = w.cpu_data()[i] - static_cast<Dtype>(Target(i));
      loss += d * d / 2;
    }
    top[0]->mutable_cpu_data()[0] = loss;
  }
  // Adds to the diff: the passes of one iteration accumulate.
  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& /*propagate_down*/,
                    const vector<Blob<Dtype>*>& /*bottom*/) override {
    Blob<Dtype>& w = *this->blobs_[0];
    // The factor from further up the chain rule arrives as the diff of the top. With it at 1, the
    // gradient of weight 1.5 against target -0.5 is plainly 2.
    const Dtype scale = top[0]->cpu_diff()[0];
    const Dtype* data = w.cpu_data();
    Dtype* diff = w.mutable_cpu_diff();
    for (int i = 0; i < w.count(); ++i) {
      diff[i] += scale * (data[i] - static_cast<Dtype>(Target(i)));
    }
  }
};

template <typename Dtype>
shared_ptr<Layer<Dtype> > CreateQuadraticLayer(const LayerParameter& param) {
  return shared_ptr<Layer<Dtype> >(new QuadraticLayer<Dtype>(param));
}

// Makes the type known by name, which is how a net built from text finds it. The name has to agree
// with type() and with the text written by QuadraticLayerText.
REGISTER_LAYER_CREATOR(SGDTestQuadratic, CreateQuadraticLayer);

// One quadratic layer named `name` with the weights `w` and the parameter
// settings `settings` (for example "param { lr_mult: 2 }").
string QuadraticLayerText(const string& name, const vector<double>& w,
                          const string& settings = "") {
  std::ostringstream text;
  // Seventeen significant digits identify a double uniquely. The default of six would turn a
  // weight such as sin(0.001) = 0.00099999983 into 0.001 before the solver saw it.
  text.precision(17);
  text << "layer { name: '" << name << "' type: 'SGDTestQuadratic' top: '"
       << name << "' loss_weight: 1 " << settings
       << " blobs { shape { dim: " << w.size() << " }";
  // Repeats the field once per weight, so {1, 2} becomes " data: 1 data: 2". The dim written above
  // comes from the same vector, which keeps shape and values in agreement.
  for (double v : w) text << " data: " << v;
  text << " } } ";
  return text.str();
}

// A layer without learnable parameters.
const char kDataLayer[] =
    "layer { name: 'data' type: 'DummyData' top: 'data' "
    "        dummy_data_param { shape { dim: 1 } } }";

// A misspelt field fails the parse and stops the test with the whole text in the message, instead
// of leaving a partly filled description to produce confusing results later.
SolverParameter ParseSolver(const string& text) {
  SolverParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// A solver of one net "quadratic" with the given layers and settings.
SolverParameter QuadraticSolver(const string& layers, const string& settings) {
  // The layers land inside net_param and the settings beside it. Settings of a single parameter,
  // such as lr_mult, therefore have to go through QuadraticLayerText and not through this
  // argument.
  return ParseSolver("net_param { name: 'quadratic' " + layers + " } " +
                     settings);
}

// Gives the tests a way to reach the solver's iteration, step counter, rate and file naming
// without training, by using members that a derived class may touch.
template <typename Dtype>
class ProbeSGDSolver : public SGDSolver<Dtype> {
 public:
  explicit ProbeSGDSolver(const SolverParameter& param)
      : SGDSolver<Dtype>(param) {}
  // Moves the solver to `iter` for good, not just for this call. Under a policy that keeps a step
  // counter the call can advance that counter as well, so the order of calls affects later
  // results.
  Dtype RateAt(int iter) {
    this->iter_ = iter;
    return this->GetLearningRate();
  }
  int current_step() const { return this->current_step_; }
  void set_current_step(int step) { this->current_step_ = step; }
  // The name contains the current iteration: after Step(3) with the prefix "run" it starts with
  // run_iter_3. Ask for it before the solver trains on, or it names a file that was not written.
  string Filename(const string& extension) {
    return this->SnapshotFilename(extension);
  }
  using SGDSolver<Dtype>::SnapshotSolverState;
};

// Copies one learnable parameter, counted in the order of the layers, into doubles. Widening a
// float is exact, so comparing two such vectors with EXPECT_EQ still compares the stored values
// without any tolerance, even between solvers of different element types.
template <typename Dtype>
vector<double> Weights(Solver<Dtype>* solver, int param_id = 0) {
  const Blob<Dtype>* blob = solver->net()->learnable_params()[param_id];
  return vector<double>(blob->cpu_data(), blob->cpu_data() + blob->count());
}

// Does the same for a blob that belongs to no net, such as a history entry or one read back from a
// file.
template <typename Dtype>
vector<double> Values(const Blob<Dtype>& blob) {
  return vector<double>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

using test::TempDir;

template <typename Dtype>
class SGDSolverTest : public ::testing::Test {
 protected:
  // The mode is shared by the whole process. Setting it both before and after a test means that an
  // ASSERT that returns early in GPU mode does not hand that mode on to the next test.
  void SetUp() override { Kessra::set_mode(Kessra::CPU); }
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
  // Tolerance for values computed in the element type against a reference
  // computed in double precision.
  static double Tolerance() { return sizeof(Dtype) == 4 ? 1e-5 : 1e-12; }
  // A new fixture object is made for each test, so files written here are not seen by another
  // test. Tests that loop over formats make a TempDir of their own for each round.
  TempDir dir_;
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(SGDSolverTest, Dtypes);

// ---- Learning rates ---------------------------------------------------------

TYPED_TEST(SGDSolverTest, RatesAtThePolicyBoundaries) {
  typedef TypeParam Dtype;
  struct Case {
    const char* settings;
    int iter;
    double rate;
    int current_step;  // after the call
  };
  // The rates are exact in binary, so the comparison below needs no tolerance. "step" uses the
  // whole quotient: 29 / 10 is 2, giving 0.5^2 = 0.25. "inv" gives 1 / (1 + 3) = 0.25, "poly" (1 -
  // 5/10)^2 = 0.25, and "sigmoid" at iter equal to stepsize has exponent 0 and so half of base_lr.
  const vector<Case> cases = {
      {"lr_policy: 'fixed' base_lr: 0.25", 1000, 0.25, 0},
      {"lr_policy: 'step' base_lr: 1 gamma: 0.5 stepsize: 10", 9, 1, 0},
      {"lr_policy: 'step' base_lr: 1 gamma: 0.5 stepsize: 10", 10, 0.5, 1},
      {"lr_policy: 'step' base_lr: 1 gamma: 0.5 stepsize: 10", 29, 0.25, 2},
      {"lr_policy: 'exp' base_lr: 2 gamma: 0.5", 0, 2, 0},
      {"lr_policy: 'exp' base_lr: 2 gamma: 0.5", 3, 0.25, 0},
      {"lr_policy: 'inv' base_lr: 1 gamma: 1 power: 1", 0, 1, 0},
      {"lr_policy: 'inv' base_lr: 1 gamma: 1 power: 1", 3, 0.25, 0},
      {"lr_policy: 'poly' base_lr: 1 power: 2 max_iter: 10", 0, 1, 0},
      {"lr_policy: 'poly' base_lr: 1 power: 2 max_iter: 10", 5, 0.25, 0},
      {"lr_policy: 'poly' base_lr: 1 power: 2 max_iter: 10", 10, 0, 0},
      {"lr_policy: 'sigmoid' base_lr: 0.5 gamma: 0.1 stepsize: 20", 20, 0.25,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(string(c.settings) + " at " + std::to_string(c.iter));
    // A new solver per case, because a step counter left over from the previous case would falsify
    // the check of current_step.
    ProbeSGDSolver<Dtype> solver(
        QuadraticSolver(QuadraticLayerText("q", {1}), c.settings));
    EXPECT_EQ(solver.RateAt(c.iter), static_cast<Dtype>(c.rate));
    EXPECT_EQ(solver.current_step(), c.current_step);
  }
}

TYPED_TEST(SGDSolverTest, RatesFollowTheMixedPrecisionOfTheSettings) {
  typedef TypeParam Dtype;
  // The settings are floats. Sums, differences and quotients are formed in
  // the element type (gamma * iter of "inv" in float), powers and
  // exponentials in double, the product with base_lr in double.
  const double base_lr = 0.1f;
  struct Case {
    const char* settings;
    int iter;
    Dtype expected;
  };
  // The casts are part of the expectation: 0.1f widened to double is about 0.1000000015, so the
  // literal 0.1 would miss for the double solver. As rough values, "step" at iteration 7 has 7 / 3
  // = 2 steps and a rate of 0.1 * 0.81 = 0.081, and "sigmoid" gives 0.1 / (1 + exp(-0.9)), about
  // 0.0711.
  const vector<Case> cases = {
      {"lr_policy: 'step' base_lr: 0.1 gamma: 0.9 stepsize: 3", 7,
       static_cast<Dtype>(base_lr * std::pow(double(0.9f), 2.0))},
      {"lr_policy: 'exp' base_lr: 0.1 gamma: 0.9", 7,
       static_cast<Dtype>(base_lr * std::pow(double(0.9f), 7.0))},
      {"lr_policy: 'inv' base_lr: 0.1 gamma: 0.1 power: 0.75", 3,
       static_cast<Dtype>(
           base_lr *
           std::pow(double(Dtype(1) + Dtype(0.1f * 3.0f)), -double(0.75f)))},
      {"lr_policy: 'poly' base_lr: 0.1 power: 0.5 max_iter: 3", 1,
       static_cast<Dtype>(
           base_lr *
           std::pow(double(Dtype(1) - Dtype(1) / Dtype(3)), double(0.5f)))},
      {"lr_policy: 'sigmoid' base_lr: 0.1 gamma: 0.3 stepsize: 2", 5,
       static_cast<Dtype>(
           base_lr * (1.0 / (1.0 + std::exp(double(-Dtype(0.3f) *
                                                   (Dtype(5) - Dtype(2)))))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ProbeSGDSolver<Dtype> solver(
        QuadraticSolver(QuadraticLayerText("q", {1}), c.settings));
    // Exact on purpose: a sum formed in double where the element type is float can change the last
    // bit, which a tolerance would hide.
    EXPECT_EQ(solver.RateAt(c.iter), c.expected);
  }
}

TYPED_TEST(SGDSolverTest, MultistepAdvancesOneStepPerCall) {
  typedef TypeParam Dtype;
  ProbeSGDSolver<Dtype> solver(QuadraticSolver(
      QuadraticLayerText("q", {1}),
      "lr_policy: 'multistep' base_lr: 1 gamma: 0.5 stepvalue: 5 "
      "stepvalue: 8"));
  LogCapture log;
  struct Call {
    int iter;
    Dtype rate;
    int step;
  };
  // The calls share one solver and build on each other. Iteration 4 is below 5 and stays at step
  // 0, 5 reaches the first value, 7 is still below 8, the first 100 passes 8, and the second 100
  // finds no step value left to pass.
  const vector<Call> calls = {
      {4, 1, 0},
      {5, 0.5, 1},
      {7, 0.5, 1},
      // A jump past both step values advances one step per call.
      {100, 0.25, 2},
      {100, 0.25, 2},
  };
  for (const Call& call : calls) {
    EXPECT_EQ(solver.RateAt(call.iter), call.rate) << call.iter;
    EXPECT_EQ(solver.current_step(), call.step) << call.iter;
  }
  // Five calls but two lines: the status is logged when the step advances, not whenever a rate is
  // asked for.
  EXPECT_EQ(log.Messages("MultiStep Status"),
            (vector<string>{"MultiStep Status: Iteration 5, step = 1",
                            "MultiStep Status: Iteration 100, step = 2"}));
  // A step restored from a state file goes on from there.
  solver.set_current_step(0);
  // With the counter back at 0 the next value to pass is 5 again, so iteration 100 yields one step
  // and the rate 0.5, although it lies beyond both values.
  EXPECT_EQ(solver.RateAt(100), Dtype(0.5));
}

TYPED_TEST(SGDSolverTest, UnknownPolicyStopsAtTheFirstRate) {
  typedef TypeParam Dtype;
  for (const string policy : {"Fixed", ""}) {
    // Built outside the death check, so construction has to accept the policy name and the stop
    // has to come from asking for a rate. Names are case-sensitive: 'Fixed' is not 'fixed'.
    ProbeSGDSolver<Dtype> solver(QuadraticSolver(
        QuadraticLayerText("q", {1}), "lr_policy: '" + policy + "'"));
    EXPECT_DEATH(solver.RateAt(0), "Unknown learning rate policy: " + policy);
  }
}

TYPED_TEST(SGDSolverTest, PoliciesThatWouldDivideByZeroAreRefused) {
  typedef TypeParam Dtype;
  struct Case {
    const char* settings;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped parentheses. A setting that is left
  // out reads as 0, which is why the first pair of numbers is "0 vs. 0".
  const vector<Case> cases = {
      {"lr_policy: 'step' gamma: 0.5",
       "Check failed: this->param_.stepsize\\(\\) > 0 \\(0 vs. 0\\) The "
       "\"step\" learning rate policy needs a positive stepsize."},
      {"lr_policy: 'step' gamma: 0.5 stepsize: -4",
       "The \"step\" learning rate policy needs a positive stepsize."},
      {"lr_policy: 'poly' power: 1",
       "Check failed: this->param_.max_iter\\(\\) > 0 \\(0 vs. 0\\) The "
       "\"poly\" learning rate policy needs a positive max_iter."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const SolverParameter param =
        QuadraticSolver(QuadraticLayerText("q", {1}), c.settings);
    // Here the constructor itself runs inside the death check: the refusal is due when the solver
    // is made, not at its first rate.
    EXPECT_DEATH(SGDSolver<Dtype> solver(param), c.message);
  }
  // The settings only matter to the policy that uses them.
  SGDSolver<Dtype> fixed(
      QuadraticSolver(QuadraticLayerText("q", {1}), "lr_policy: 'fixed'"));
  // "sigmoid" subtracts stepsize and does not divide by it, so a stepsize of 0 is a usable value
  // there.
  SGDSolver<Dtype> sigmoid(
      QuadraticSolver(QuadraticLayerText("q", {1}), "lr_policy: 'sigmoid'"));
}

// ---- Updates ----------------------------------------------------------------

// The reference: plain SGD with momentum, weight decay and clipping on the
// quadratic loss, in double precision.
struct Reference {
  double lr = 0.1, momentum = 0, decay = 0, lr_mult = 1, decay_mult = 1;
  double clip = -1;
  string regularization = "L2";
  // `w` must be filled before Iterate. `v` may stay empty and then starts at zero; it corresponds
  // to the solver's history blob and already contains the learning rate.
  vector<double> w, v;

  // Takes the gradient first, then adds decay, folds in momentum and subtracts. With w = 1.5,
  // target -0.5, lr 0.1 and momentum 0.9 the first round gives g = 2, v = 0.2, w = 1.3, and the
  // second g = 1.8, v = 0.18 + 0.18 = 0.36, w = 0.94.
  void Iterate(int iterations) {
    // A later call finds `v` filled and goes on with the same velocity, so two calls of 2 and 3
    // iterations equal one call of 5.
    if (v.empty()) v.assign(w.size(), 0);
    for (int it = 0; it < iterations; ++it) {
      vector<double> g(w.size());
      double sumsq = 0;
      for (size_t i = 0; i < w.size(); ++i) {
        g[i] = w[i] - Target(static_cast<int>(i));
        sumsq += g[i] * g[i];
      }
      const double norm = std::sqrt(sumsq);
      if (clip >= 0 && norm > clip) {
        for (double& gi : g) gi *= clip / norm;
      }
      for (size_t i = 0; i < w.size(); ++i) {
        // The difference of two comparisons is 1, 0 or -1. A weight of exactly zero thus gets no
        // L1 decay at all.
        const double sign = (w[i] > 0) - (w[i] < 0);
        g[i] += decay * decay_mult * (regularization == "L1" ? sign : w[i]);
        // The rate is multiplied in before the value is stored, so `v` keeps the rates of earlier
        // iterations and a changed rate affects new gradients alone. The decay above still sees
        // the weight from before this step.
        v[i] = momentum * v[i] + lr * lr_mult * g[i];
        w[i] -= v[i];
      }
    }
  }
};

TYPED_TEST(SGDSolverTest, UpdatesAgreeWithTheReferenceOnCpuAndGpu) {
  typedef TypeParam Dtype;
  // Weight 2 is zero and Target(2) is zero too, so its gradient vanishes. In the L1 case it has to
  // stay at 0, where a sign of 1 or -1 would move it by 0.1 * 0.2 = 0.02 per iteration.
  const vector<double> w0 = {1.5, -2, 0, 0.75};
  struct Case {
    const char* description;
    string layer_settings;  // parameter settings of the layer
    string settings;        // solver settings
    Reference reference;
    int iterations;
  };
  auto reference = [&](double lr, double momentum, double decay, double lr_mult,
                       double decay_mult, string type) {
    // The settings reach the solver in single precision.
    Reference r;
    // Rounding to float first matters for the double solver: 0.1 and 0.1f differ by about 1.5e-9,
    // and times a gradient of 2 that is far above the tolerance of 1e-12.
    r.lr = static_cast<float>(lr);
    r.momentum = static_cast<float>(momentum);
    r.decay = static_cast<float>(decay);
    r.lr_mult = static_cast<float>(lr_mult);
    r.decay_mult = static_cast<float>(decay_mult);
    r.regularization = type;
    r.w = w0;
    return r;
  };
  // Two references differ from their settings on purpose. A decay multiplier of 0 makes the
  // effective decay 0, so the reference has none and the name 'L3' does not matter. With iter_size
  // 3 the weights stand still during the three passes, so the sum 3g divided by 3 is g again and
  // the reference knows nothing of passes.
  const vector<Case> cases = {
      {"plain gradient step", "", "base_lr: 0.1",
       reference(0.1, 0, 0, 1, 1, "L2"), 1},
      {"rate multiplier", "param { lr_mult: 2 }", "base_lr: 0.1",
       reference(0.1, 0, 0, 2, 1, "L2"), 3},
      {"momentum", "", "base_lr: 0.1 momentum: 0.9",
       reference(0.1, 0.9, 0, 1, 1, "L2"), 4},
      {"momentum keeps the rates of earlier iterations", "param { lr_mult: 3 }",
       "base_lr: 0.05 momentum: 0.5", reference(0.05, 0.5, 0, 3, 1, "L2"), 3},
      {"L2 decay with multiplier", "param { decay_mult: 2 }",
       "base_lr: 0.1 weight_decay: 0.05", reference(0.1, 0, 0.05, 1, 2, "L2"),
       2},
      {"L1 decay, sign 0 for a zero weight", "",
       "base_lr: 0.1 weight_decay: 0.2 regularization_type: 'L1'",
       reference(0.1, 0, 0.2, 1, 1, "L1"), 2},
      {"L1 with momentum", "param { decay_mult: 0.5 }",
       "base_lr: 0.2 momentum: 0.8 weight_decay: 0.1 "
       "regularization_type: 'L1'",
       reference(0.2, 0.8, 0.1, 1, 0.5, "L1"), 3},
      {"zero decay multiplier disables an unknown type",
       "param { decay_mult: 0 }",
       "base_lr: 0.1 weight_decay: 0.1 regularization_type: 'L3'",
       reference(0.1, 0, 0, 1, 1, "L2"), 2},
      {"iter_size divides the accumulated gradients", "",
       "base_lr: 0.1 momentum: 0.5 iter_size: 3",
       reference(0.1, 0.5, 0, 1, 1, "L2"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Works on a copy, because Iterate changes `w` and `v` and the table is const.
    Reference expected = c.reference;
    expected.Iterate(c.iterations);
    vector<double> results[2];
    for (int mode = 0; mode < 2; ++mode) {
      // The mode is set before the solver is built, and a new solver is built per mode, so that
      // both runs start from w0 with an empty momentum.
      Kessra::set_mode(mode == 0 ? Kessra::CPU : Kessra::GPU);
      SGDSolver<Dtype> solver(
          QuadraticSolver(QuadraticLayerText("q", w0, c.layer_settings),
                          "lr_policy: 'fixed' " + c.settings));
      solver.Step(c.iterations);
      results[mode] = Weights(&solver);
      ASSERT_EQ(results[mode].size(), w0.size());
      for (size_t i = 0; i < w0.size(); ++i) {
        EXPECT_NEAR(results[mode][i], expected.w[i], this->Tolerance())
            << "mode " << mode << " weight " << i;
        // Checks the velocity as well as the weights: after a single iteration an error in what is
        // stored for the next one would not show in the weights.
        EXPECT_NEAR(Values(*solver.history()[0])[i], expected.v[i],
                    this->Tolerance())
            << "mode " << mode << " history " << i;
      }
    }
    for (size_t i = 0; i < w0.size(); ++i) {
      // Tighter than the checks against the reference by a factor of ten: two results may each be
      // within tolerance and still lie on opposite sides of it.
      EXPECT_NEAR(results[0][i], results[1][i], this->Tolerance() / 10)
          << "CPU and GPU differ at " << i;
    }
  }
}

// Flatten and Reshape run in place after a layer that takes a gradient give
// its top another shape over the same elements: such nets train as the same
// nets with a top of their own do, in both modes.
TYPED_TEST(SGDSolverTest, NetsWithAnInPlaceFlattenOrReshapeTrain) {
  typedef TypeParam Dtype;
  // In the Reshape, 0 keeps the axis and -1 is inferred from the rest, so 2 x 4 x 3 x 3 becomes 2
  // x 36, the same result that Flatten gives.
  const char* reshapes[] = {"type: 'Flatten'",
                            "type: 'Reshape' reshape_param { shape { dim: 0 "
                            "dim: -1 } }"};
  for (const char* reshape : reshapes) {
    for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
      SCOPED_TRACE(::testing::Message()
                   << reshape << (mode == Kessra::CPU ? " CPU" : " GPU"));
      Kessra::set_mode(mode);
      vector<double> weights[2];
      for (int in_place = 0; in_place < 2; ++in_place) {
        // A top with the name of its bottom is what makes the layer run in place. With "flat" the
        // reshaped values get a blob of their own.
        const string flat = in_place ? "conv1" : "flat";
        const string net =
            "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
            "  dummy_data_param { shape { dim: 2 dim: 3 dim: 5 dim: 5 } "
            "    shape { dim: 2 } data_filler { type: 'gaussian' std: 1 } "
            "    data_filler { type: 'constant' value: 1 } } } "
            "layer { name: 'conv1' type: 'Convolution' bottom: 'data' "
            "  top: 'conv1' convolution_param { num_output: 4 kernel_size: 3 "
            "    weight_filler { type: 'gaussian' std: 0.1 } } } "
            "layer { name: 'reshape' " +
            string(reshape) + " bottom: 'conv1' top: '" + flat +
            "' } "
            "layer { name: 'ip' type: 'InnerProduct' bottom: '" +
            flat +
            "' top: 'ip' "
            "  inner_product_param { num_output: 3 "
            "    weight_filler { type: 'gaussian' std: 0.1 } } } "
            "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' "
            "  bottom: 'label' top: 'loss' }";
        // The fixed seed gives both variants the same data and the same starting weights; without
        // it the comparison of the trained weights would mean nothing.
        SGDSolver<Dtype> solver(
            ParseSolver("net_param { name: 'n' " + net +
                        " } base_lr: 0.1 lr_policy: 'fixed' random_seed: 5"));
        solver.Step(3);
        const Blob<Dtype>* conv1 = solver.net()->blob_by_name("conv1").get();
        // A kernel of 3 on a 5 x 5 input leaves 3 x 3 for each of 4 outputs, and 4 * 3 * 3 = 36.
        // Run in place, the blob named conv1 ends up with the flattened shape; otherwise it keeps
        // its four axes.
        const vector<int> shape =
            in_place ? vector<int>{2, 36} : vector<int>{2, 4, 3, 3};
        EXPECT_EQ(shape, conv1->shape());
        // The four parameters are the weights and biases of conv1 and ip: 108 + 4 + 108 + 3 = 223
        // values, joined into one vector per variant.
        for (int id = 0; id < 4; ++id) {
          const vector<double> w = Weights(&solver, id);
          weights[in_place].insert(weights[in_place].end(), w.begin(), w.end());
        }
      }
      ASSERT_EQ(weights[0].size(), weights[1].size());
      for (size_t i = 0; i < weights[0].size(); ++i) {
        EXPECT_NEAR(weights[0][i], weights[1][i], this->Tolerance())
            << "weight " << i;
      }
    }
  }
}

// A parameter large enough that the CPU update is split across workers
// gives the same bits as on one worker, and the reference's values.
TYPED_TEST(SGDSolverTest, ASplitUpdateEqualsOneWorkersUpdate) {
  typedef TypeParam Dtype;
  // 100003 is 4 * 25000 + 3, so four workers cannot all get equal shares, and an element skipped
  // or handled twice at a border would show.
  vector<double> w0(100003);
  for (size_t i = 0; i < w0.size(); ++i) w0[i] = std::sin(0.001 * i);
  Kessra::set_mode(Kessra::CPU);
  auto run = [&](int workers) {
    // Holds for the lifetime of this call, so it has to be declared before the solver trains. The
    // results are returned as copies because the solver ends with the lambda too.
    ScopedWorkerLimit limit(workers);
    SGDSolver<Dtype> solver(QuadraticSolver(
        QuadraticLayerText("q", w0),
        "lr_policy: 'fixed' base_lr: 0.1 momentum: 0.9 weight_decay: 0.01"));
    solver.Step(3);
    return std::make_pair(Weights(&solver), Values(*solver.history()[0]));
  };
  const auto one = run(1);
  const auto four = run(4);
  Reference expected;
  expected.lr = static_cast<float>(0.1);
  expected.momentum = static_cast<float>(0.9);
  expected.decay = static_cast<float>(0.01);
  expected.w = w0;
  expected.Iterate(3);
  for (size_t i = 0; i < w0.size(); ++i) {
    // Compares without tolerance, since splitting the work must not change any element's
    // arithmetic. ASSERT stops at the first mismatch instead of printing up to 100003 of them.
    ASSERT_EQ(one.first[i], four.first[i]) << i;
    ASSERT_EQ(one.second[i], four.second[i]) << i;
    // Targets grow with the index: the tolerance is relative, and loose,
    // since the bits are what this test is about.
    const double relative = sizeof(Dtype) == 4 ? 1e-4 : 1e-8;
    // The last target is 0.25 * 100002 - 0.5 = 25000, so the weights there reach the thousands.
    // The maximum with 1 keeps the tolerance from shrinking to nothing where the expected weight
    // is near zero.
    ASSERT_NEAR(one.first[i], expected.w[i],
                relative * std::max(1.0, std::fabs(expected.w[i])))
        << i;
  }
}

TYPED_TEST(SGDSolverTest, ClipsTheGlobalNormBeforeNormalizing) {
  typedef TypeParam Dtype;
  // The gradient of each layer is (3, 4) at these weights: norm 5 per layer.
  const vector<double> w0 = {Target(0) + 3, Target(1) + 4};
  struct Case {
    const char* description;
    string settings;
    int layers;
    double scale;        // applied to the gradient
    const char* logged;  // the clipping line, or empty
  };
  // A threshold of 2 scales by 2 / 5 = 0.4. Two layers have the common norm sqrt(25 + 25) =
  // 7.07107. With iter_size 2 the sum is (6, 8) with norm 10; clipped it is (3, 4) and divided by
  // 2 it is (1.5, 2), half of one pass. Dividing first would give norm 5 and no clipping. A norm
  // equal to the threshold is left alone.
  const vector<Case> cases = {
      {"off", "clip_gradients: -1", 1, 1, ""},
      {"threshold above the norm", "clip_gradients: 6", 1, 1, ""},
      {"threshold equal to the norm", "clip_gradients: 5", 1, 1, ""},
      {"threshold below the norm", "clip_gradients: 2", 1, 0.4,
       "Gradient clipping: scaling down gradients (L2 norm 5 > 2) by scale "
       "factor 0.4"},
      {"zero threshold", "clip_gradients: 0", 1, 0,
       "Gradient clipping: scaling down gradients (L2 norm 5 > 0) by scale "
       "factor 0"},
      {"the norm runs over all parameters", "clip_gradients: 5", 2,
       1 / std::sqrt(2.0),
       "Gradient clipping: scaling down gradients (L2 norm 7.07107 > 5) by "
       "scale factor 0.707107"},
      {"clipping sees the sum of the passes", "clip_gradients: 5 iter_size: 2",
       1, 0.5,
       "Gradient clipping: scaling down gradients (L2 norm 10 > 5) by scale "
       "factor 0.5"},
  };
  for (int mode = 0; mode < 2; ++mode) {
    Kessra::set_mode(mode == 0 ? Kessra::CPU : Kessra::GPU);
    for (const Case& c : cases) {
      SCOPED_TRACE(string(c.description) + (mode ? " GPU" : " CPU"));
      string layers = QuadraticLayerText("a", w0);
      // The second layer has the same weights, and its targets start again at index 0, so it
      // contributes the same gradient (3, 4).
      if (c.layers == 2) layers += QuadraticLayerText("b", w0);
      SGDSolver<Dtype> solver(QuadraticSolver(
          layers, "lr_policy: 'fixed' base_lr: 1 " + c.settings));
      LogCapture log;
      solver.Step(1);
      for (int layer = 0; layer < c.layers; ++layer) {
        const vector<double> w = Weights(&solver, layer);
        // With rate 1 and no momentum or decay, the weight falls by exactly the gradient that was
        // applied. Unclipped, w[0] lands on its target -0.5.
        EXPECT_NEAR(w[0], w0[0] - 3 * c.scale, this->Tolerance());
        EXPECT_NEAR(w[1], w0[1] - 4 * c.scale, this->Tolerance());
      }
      const vector<string> lines = log.Messages("Gradient clipping");
      if (c.logged[0] == '\0') {
        // The streamed lines[0] is evaluated only if the expectation fails, and then the vector
        // has an element, so the empty case does not index into nothing.
        EXPECT_TRUE(lines.empty()) << lines[0];
      } else {
        EXPECT_EQ(lines, vector<string>{c.logged});
      }
    }
  }
}

// The counterpart of the zero decay multiplier above: with a decay that takes effect the type is
// looked up. Construction still succeeds, and the first update stops.
TYPED_TEST(SGDSolverTest, UnknownRegularizationWithDecayStops) {
  typedef TypeParam Dtype;
  SGDSolver<Dtype> solver(QuadraticSolver(
      QuadraticLayerText("q", {1}),
      "lr_policy: 'fixed' weight_decay: 0.1 regularization_type: 'L3'"));
  EXPECT_DEATH(solver.Step(1), "Unknown regularization type: L3");
}

TYPED_TEST(SGDSolverTest, LogsTheRateAtTheDisplayInterval) {
  typedef TypeParam Dtype;
  struct Case {
    int display;
    vector<string> lines;
  };
  // Three iterations, 0 to 2, are run. An interval of 2 logs the first and the third, and an
  // interval of 0 turns the lines off instead of dividing by it.
  const vector<Case> cases = {
      {0, {}},
      {1,
       {"Iteration 0, lr = 0.1", "Iteration 1, lr = 0.1",
        "Iteration 2, lr = 0.1"}},
      {2, {"Iteration 0, lr = 0.1", "Iteration 2, lr = 0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    // A net without learnable parameters: the update only computes the
    // rate.
    SGDSolver<Dtype> solver(ParseSolver("net_param { name: 'no_params' " +
                                        string(kDataLayer) +
                                        " } lr_policy: 'fixed' base_lr: 0.1 "
                                        "display: " +
                                        std::to_string(c.display)));
    LogCapture log;
    solver.Step(3);
    vector<string> lines;
    for (const string& line : log.Messages("Iteration ")) {
      // Other lines can begin with "Iteration " as well, so the rate lines are picked out by their
      // second half.
      if (line.find(", lr = ") != string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    // Iterations are counted even though there is nothing to update.
    EXPECT_EQ(solver.iter(), 3);
    EXPECT_TRUE(solver.history().empty());
  }
}

TYPED_TEST(SGDSolverTest, UpdateNeedsTheRootSolver) {
  typedef TypeParam Dtype;
  SGDSolver<Dtype> solver(
      QuadraticSolver(QuadraticLayerText("q", {1}), "lr_policy: 'fixed'"));
  // The flag is changed inside the death check, which runs in a child process. In this process the
  // solver stays the root solver and later tests are not affected.
  EXPECT_DEATH(
      {
        Kessra::set_root_solver(false);
        solver.Step(1);
      },
      "Check failed: Kessra::root_solver\\(\\) ");
}

TEST(SGDSolverRegistryTest, SGDIsTheDefaultType) {
  const SolverParameter param =
      QuadraticSolver(QuadraticLayerText("q", {1}), "lr_policy: 'fixed'");
  // Guards the premise of the test: if the description carried a type, the registry would not have
  // to fall back on its default.
  ASSERT_FALSE(param.has_type());
  std::unique_ptr<Solver<float> > single(
      SolverRegistry<float>::CreateSolver(param));
  EXPECT_STREQ(single->type(), "SGD");
  // The type name alone would not prove the class, so the cast checks the object that the registry
  // made.
  EXPECT_NE(dynamic_cast<SGDSolver<float>*>(single.get()), nullptr);
  std::unique_ptr<Solver<double> > twin(
      SolverRegistry<double>::CreateSolver(param));
  EXPECT_NE(dynamic_cast<SGDSolver<double>*>(twin.get()), nullptr);
  // Registering a second time must stop, not replace the creator. It runs in a child process, so
  // the registry used by other tests is unchanged, and the null-returning creator is not called.
  EXPECT_DEATH(
      SolverRegistry<float>::AddCreator(
          "SGD",
          [](const SolverParameter&) -> Solver<float>* { return nullptr; }),
      "Solver type SGD already registered.");
}

// ---- State files ------------------------------------------------------------

const char* const kFormats[] = {"BINARYPROTO", "HDF5"};

// Whatever is not "HDF5" counts as the binary format, so a new entry in kFormats needs a case here
// too.
string StateExtension(const string& format) {
  return format == "HDF5" ? ".solverstate.h5" : ".solverstate";
}

// Two parameters, momentum and a multistep policy, so that the history and
// the current step both carry over.
string ResumeSettings(const TempDir& dir, const string& format) {
  // The step values 2 and 4 fix the counters expected below: Step(3) computes rates for iterations
  // 0 to 2 and ends at step 1, Step(6) goes through iteration 5 and ends at step 2. Solvers that
  // share `dir` and stop at the same iteration write to the same file names.
  return "lr_policy: 'multistep' base_lr: 0.1 gamma: 0.5 stepvalue: 2 "
         "stepvalue: 4 momentum: 0.9 weight_decay: 0.01 snapshot_prefix: '" +
         dir.path("run") + "' snapshot_format: " + format;
}

// The two parameters differ in length, 3 and 2, and in rate, so history entries that were swapped
// or assigned to the wrong parameter cannot pass unnoticed.
const string kTwoLayers =
    QuadraticLayerText("a", {1.5, -2, 0.25}) +
    QuadraticLayerText("b", {4, 3}, "param { lr_mult: 2 }");

TYPED_TEST(SGDSolverTest, ResumedTrainingEqualsUninterruptedTraining) {
  typedef TypeParam Dtype;
  for (const string format : kFormats) {
    SCOPED_TRACE(format);
    TempDir dir;
    const SolverParameter param =
        QuadraticSolver(kTwoLayers, ResumeSettings(dir, format));
    // The yardstick: six iterations in one go. The other two solvers split the same run into 3 + 3
    // with a state file in between.
    ProbeSGDSolver<Dtype> straight(param);
    straight.Step(6);

    ProbeSGDSolver<Dtype> first(param);
    first.Step(3);
    first.Snapshot();
    ProbeSGDSolver<Dtype> resumed(param);
    resumed.Restore(first.Filename(StateExtension(format)).c_str());
    EXPECT_EQ(resumed.iter(), 3);
    // The counter reached 1 at iteration 2 and has to come from the file. Under "multistep" it
    // advances one step per call, so a lost counter would make the rates lag behind.
    EXPECT_EQ(resumed.current_step(), 1);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(Weights(&resumed, p), Weights(&first, p));
    }
    resumed.Step(3);

    EXPECT_EQ(resumed.iter(), 6);
    EXPECT_EQ(resumed.current_step(), straight.current_step());
    for (int p = 0; p < 2; ++p) {
      // Exact equality after three more iterations. With momentum 0.9 any loss in the restored
      // history would carry into these weights.
      EXPECT_EQ(Weights(&resumed, p), Weights(&straight, p)) << "param " << p;
      EXPECT_EQ(Values(*resumed.history()[p]), Values(*straight.history()[p]))
          << "history " << p;
    }
  }
}

TYPED_TEST(SGDSolverTest, BinaryStateHoldsTheFourItems) {
  typedef TypeParam Dtype;
  ProbeSGDSolver<Dtype> solver(
      QuadraticSolver(kTwoLayers, ResumeSettings(this->dir_, "BINARYPROTO")));
  solver.Snapshot();  // at iteration 0: the zero fields are written too
  SolverState state;
  ASSERT_TRUE(ReadProtoFromBinaryFile(this->dir_.path("run_iter_0.solverstate"),
                                      &state));
  EXPECT_TRUE(state.has_iter());
  EXPECT_EQ(state.iter(), 0);
  EXPECT_TRUE(state.has_current_step());
  // The state does not hold the weights; it names the file with the weights that was written at
  // the same iteration.
  EXPECT_EQ(state.learned_net(), this->dir_.path("run_iter_0.kessramodel"));
  ASSERT_EQ(state.history_size(), 2);

  solver.Step(3);
  solver.Snapshot();
  ASSERT_TRUE(ReadProtoFromBinaryFile(this->dir_.path("run_iter_3.solverstate"),
                                      &state));
  EXPECT_EQ(state.iter(), 3);
  EXPECT_EQ(state.current_step(), 1);
  EXPECT_EQ(state.learned_net(), this->dir_.path("run_iter_3.kessramodel"));
  // The message is reused from the first read. Two entries and not four show that reading replaced
  // its contents instead of adding to them.
  ASSERT_EQ(state.history_size(), 2);
  for (int p = 0; p < 2; ++p) {
    const BlobProto& entry = state.history(p);
    const Blob<Dtype>& history = *solver.history()[p];
    ASSERT_EQ(entry.shape().dim_size(), 1);
    EXPECT_EQ(entry.shape().dim(0), history.count());
    EXPECT_FALSE(entry.has_num());
    // Gradients are left out of the state, since the next iteration computes them anew.
    EXPECT_EQ(entry.diff_size() + entry.double_diff_size(), 0);
    vector<double> values;
    // Values go into the field of the solver's own element type and the other field stays empty,
    // so a double history is not cut down to float.
    if (sizeof(Dtype) == 4) {
      EXPECT_EQ(entry.double_data_size(), 0);
      values.assign(entry.data().begin(), entry.data().end());
    } else {
      EXPECT_EQ(entry.data_size(), 0);
      values.assign(entry.double_data().begin(), entry.double_data().end());
    }
    EXPECT_EQ(values, Values(history));
  }
}

TYPED_TEST(SGDSolverTest, HDF5StateHoldsTheFourItems) {
  typedef TypeParam Dtype;
  ProbeSGDSolver<Dtype> solver(
      QuadraticSolver(kTwoLayers, ResumeSettings(this->dir_, "HDF5")));
  solver.Step(3);
  solver.Snapshot();
  const string file = this->dir_.path("run_iter_3.solverstate.h5");
  // Opened with the HDF5 library directly, so that the layout of the file is checked and not just
  // the solver's ability to read its own output. A negative handle means failure.
  const hid_t file_hid = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file_hid, 0);
  EXPECT_EQ(hdf5_load_int(file_hid, "iter"), 3);
  EXPECT_EQ(hdf5_load_int(file_hid, "current_step"), 1);
  EXPECT_EQ(hdf5_load_string(file_hid, "learned_net"),
            this->dir_.path("run_iter_3.kessramodel.h5"));
  const hid_t history_hid = H5Gopen2(file_hid, "history", H5P_DEFAULT);
  ASSERT_GE(history_hid, 0);
  // One dataset per parameter, named by its index "0", "1" and so on, with no further links in the
  // group.
  EXPECT_EQ(hdf5_get_num_links(history_hid), 2);
  for (int p = 0; p < 2; ++p) {
    H5T_class_t type_class;
    size_t type_size;
    // One slot is enough because both histories have a single axis. A parameter with more axes
    // would need a longer array here.
    hsize_t dims[1];
    ASSERT_GE(H5LTget_dataset_info(history_hid, std::to_string(p).c_str(), dims,
                                   &type_class, &type_size),
              0);
    EXPECT_EQ(type_class, H5T_FLOAT);
    EXPECT_EQ(type_size, sizeof(Dtype));
    Blob<Dtype> stored;
    hdf5_load_nd_dataset<Dtype>(history_hid, std::to_string(p).c_str(), 0, 32,
                                &stored);
    EXPECT_EQ(stored.shape(), solver.history()[p]->shape());
    EXPECT_EQ(Values(stored), Values(*solver.history()[p]));
  }
  // The group is closed first: an open group would keep the file open beyond H5Fclose.
  H5Gclose(history_hid);
  H5Fclose(file_hid);
}

TYPED_TEST(SGDSolverTest, StateRestoresAcrossElementTypes) {
  typedef TypeParam Dtype;
  for (const string format : kFormats) {
    SCOPED_TRACE(format);
    TempDir dir;
    const SolverParameter param =
        QuadraticSolver(kTwoLayers, ResumeSettings(dir, format));
    // The writer is float in both runs. Read into double, float values widen without loss, which
    // is why the checks below can ask for equality; the other direction would round.
    ProbeSGDSolver<float> writer(param);
    writer.Step(2);
    writer.Snapshot();
    ProbeSGDSolver<Dtype> reader(param);
    reader.Restore(writer.Filename(StateExtension(format)).c_str());
    EXPECT_EQ(reader.iter(), 2);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(Weights(&reader, p), Weights(&writer, p));
      EXPECT_EQ(Values(*reader.history()[p]), Values(*writer.history()[p]));
    }
  }
}

TYPED_TEST(SGDSolverTest, StateWithoutLearnedNetKeepsTheWeights) {
  typedef TypeParam Dtype;
  const SolverParameter param =
      QuadraticSolver(QuadraticLayerText("q", {1, 2}),
                      "lr_policy: 'fixed' base_lr: 0.1 "
                      "momentum: 0.5");
  ProbeSGDSolver<Dtype> trained(param);
  // Two iterations make the history nonzero and move the weights away from {1, 2}, so the checks
  // can tell what was restored from what was merely there at the start.
  trained.Step(2);
  const vector<double> history = Values(*trained.history()[0]);
  // Binary: a state message without learned_net.
  SolverState state;
  // Iteration 7 and step 2 differ from the trained solver's own 2 and 0, so they can come only
  // from the file. Step 2 is accepted although the 'fixed' policy has no step values.
  state.set_iter(7);
  state.set_current_step(2);
  trained.history()[0]->ToProto(state.add_history());
  const string binary = this->dir_.path("bare.solverstate");
  WriteProtoToBinaryFile(state, binary);
  // HDF5: a state file without the learned_net dataset.
  const string hdf5 = this->dir_.path("bare.solverstate.h5");
  {
    const hid_t file_hid =
        H5Fcreate(hdf5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hdf5_save_int(file_hid, "iter", 7);
    hdf5_save_int(file_hid, "current_step", 2);
    const hid_t history_hid =
        H5Gcreate2(file_hid, "history", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // The name is the index of the parameter, by which the entry is matched to it.
    hdf5_save_nd_dataset<Dtype>(history_hid, "0", *trained.history()[0]);
    H5Gclose(history_hid);
    H5Fclose(file_hid);
  }
  for (const string& file : {binary, hdf5}) {
    SCOPED_TRACE(file);
    ProbeSGDSolver<Dtype> fresh(param);
    fresh.Restore(file.c_str());
    EXPECT_EQ(fresh.iter(), 7);
    EXPECT_EQ(fresh.current_step(), 2);
    // Without a weights file to load, the weights of the description remain, not those of the
    // trained solver.
    EXPECT_EQ(Weights(&fresh), (vector<double>{1, 2}));
    EXPECT_EQ(Values(*fresh.history()[0]), history);
  }
}

// A state with an empty history is valid in both formats: the iteration still travels through the
// file, and a list without entries must not be mistaken for a missing one.
TYPED_TEST(SGDSolverTest, NetWithoutParametersHasAnEmptyHistory) {
  typedef TypeParam Dtype;
  for (const string format : kFormats) {
    SCOPED_TRACE(format);
    TempDir dir;
    const SolverParameter param =
        ParseSolver("net_param { name: 'no_params' " + string(kDataLayer) +
                    " } lr_policy: 'fixed' snapshot_prefix: '" +
                    dir.path("run") + "' snapshot_format: " + format);
    ProbeSGDSolver<Dtype> writer(param);
    writer.Step(2);
    writer.Snapshot();
    ProbeSGDSolver<Dtype> reader(param);
    reader.Restore(writer.Filename(StateExtension(format)).c_str());
    EXPECT_EQ(reader.iter(), 2);
    EXPECT_TRUE(reader.history().empty());
  }
}

TYPED_TEST(SGDSolverTest, StateOfAnotherNetIsRefused) {
  typedef TypeParam Dtype;
  struct Case {
    const char* description;
    string reader_layers;
    const char* message;
  };
  // The writer's histories have the lengths 3 and 2. The last case has 2 and 3, the same number of
  // parameters and the same total of five, so neither count could reveal the difference; each
  // shape has to be compared with its own parameter.
  const vector<Case> cases = {
      {"fewer parameters", QuadraticLayerText("a", {1, 2, 3}),
       "Incorrect length of history blobs."},
      {"a parameter of another shape",
       QuadraticLayerText("a", {1, 2, 3, 4}) + QuadraticLayerText("b", {1, 2}),
       "History blob 0 of .*run_iter_0.solverstate(.h5)? has shape 3 \\(3\\) "
       "but its parameter has shape 4 \\(4\\)."},
      {"the same count in another layout",
       QuadraticLayerText("a", {1, 2}) + QuadraticLayerText("b", {1, 2, 3}),
       "History blob 0 of .* has shape 3 \\(3\\) but its parameter has shape "
       "2 \\(2\\)."},
  };
  for (const string format : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + ": " + c.description);
      TempDir dir;
      const string settings = ResumeSettings(dir, format);
      ProbeSGDSolver<Dtype> writer(QuadraticSolver(kTwoLayers, settings));
      // Saved without training, hence run_iter_0 in the expected messages.
      writer.Snapshot();
      ProbeSGDSolver<Dtype> reader(QuadraticSolver(c.reader_layers, settings));
      const string state = writer.Filename(StateExtension(format));
      EXPECT_DEATH(reader.Restore(state.c_str()), c.message);
      // In throwing mode the solver is left as it was.
      const vector<double> weights = Weights(&reader);
      try {
        // While this object lives, a failed check throws CheckError instead of ending the process.
        // That makes it possible to look at the solver after the refusal, which a death test's
        // child cannot report back.
        ScopedThrowingChecks throwing;
        reader.Restore(state.c_str());
        ADD_FAILURE() << "the restore did not fail";
      } catch (const CheckError&) {
      }
      EXPECT_EQ(reader.iter(), 0);
      EXPECT_EQ(Weights(&reader), weights);
    }
  }
}

// What a refused restore must leave as it was.
template <typename Dtype>
struct SolverSnapshot {
  // Copies everything through `solver` and keeps no reference to it, so later training does not
  // change the record. The history has one entry per learnable parameter, and its index serves for
  // both.
  explicit SolverSnapshot(ProbeSGDSolver<Dtype>* solver)
      : iter(solver->iter()), current_step(solver->current_step()) {
    for (size_t p = 0; p < solver->history().size(); ++p) {
      weights.push_back(Weights(solver, static_cast<int>(p)));
      history.push_back(Values(*solver->history()[p]));
    }
  }
  // Compares without tolerance, so a change in a single bit of a nonzero value counts. A NaN would
  // make two equal states differ.
  bool operator==(const SolverSnapshot& other) const {
    return iter == other.iter && current_step == other.current_step &&
           weights == other.weights && history == other.history;
  }
  int iter;
  int current_step;
  vector<vector<double> > weights, history;
};

// A state whose counters the description cannot have produced, in either
// format: `iter` and `current_step` as given, the rest from `source`.
template <typename Dtype>
string CraftState(ProbeSGDSolver<Dtype>* source, const string& format,
                  const string& path, int iter, int current_step) {
  // The name follows the current iteration of `source`, which must therefore have taken a snapshot
  // at that iteration. Otherwise the state would point to a file that is not there and be refused
  // for another reason than its counters.
  const string weights =
      source->Filename(format == "HDF5" ? ".kessramodel.h5" : ".kessramodel");
  if (format == "HDF5") {
    const string file = path + ".solverstate.h5";
    const hid_t file_hid =
        H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hdf5_save_int(file_hid, "iter", iter);
    hdf5_save_string(file_hid, "learned_net", weights);
    hdf5_save_int(file_hid, "current_step", current_step);
    const hid_t history_hid =
        H5Gcreate2(file_hid, "history", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    for (size_t p = 0; p < source->history().size(); ++p) {
      hdf5_save_nd_dataset<Dtype>(history_hid, std::to_string(p),
                                  *source->history()[p]);
    }
    // Group and file are closed before the path is returned, so the caller opens a complete file.
    H5Gclose(history_hid);
    H5Fclose(file_hid);
    return file;
  }
  SolverState state;
  state.set_iter(iter);
  state.set_learned_net(weights);
  state.set_current_step(current_step);
  for (size_t p = 0; p < source->history().size(); ++p) {
    // Adds the entries in the order of the parameters. That order is the only link between the
    // two, as the message holds no names.
    source->history()[p]->ToProto(state.add_history());
  }
  const string file = path + ".solverstate";
  WriteProtoToBinaryFile(state, file);
  return file;
}

TYPED_TEST(SGDSolverTest, CountersOutsideTheDescriptionAreRefused) {
  typedef TypeParam Dtype;
  const struct {
    int iter;
    int current_step;
    const char* message;
  } cases[] = {
      {-4, 0,
       "Check failed: iter >= 0 \\(-4 vs\\. 0\\) Solver state .*crafted"
       "\\.solverstate(\\.h5)? holds a negative iteration\\."},
      {3, -1,
       "Check failed: current_step >= 0 \\(-1 vs\\. 0\\) Solver state "
       ".*crafted\\.solverstate(\\.h5)? holds a negative learning rate "
       "step\\."},
      {3, 3,
       "Check failed: current_step <= param.stepvalue_size\\(\\) \\(3 vs\\. "
       "2\\) Solver state .*crafted\\.solverstate(\\.h5)? holds learning rate "
       "step 3 but the solver has 2 step values\\."},
  };
  for (const string format : kFormats) {
    TempDir dir;
    const SolverParameter param =
        QuadraticSolver(kTwoLayers, ResumeSettings(dir, format));
    ProbeSGDSolver<Dtype> writer(param);
    // The snapshot provides the weights file that the crafted states refer to, so the counters are
    // the one thing wrong with them.
    writer.Step(3);
    writer.Snapshot();
    for (const auto& c : cases) {
      SCOPED_TRACE(format + ": step " + std::to_string(c.current_step) +
                   " at iteration " + std::to_string(c.iter));
      const string state = CraftState(&writer, format, dir.path("crafted"),
                                      c.iter, c.current_step);
      ProbeSGDSolver<Dtype> reader(param);
      // Runs in a child process, so this reader is still fresh for the steps that follow.
      EXPECT_DEATH(reader.Restore(state.c_str()), c.message);
      // Trains once before recording, so that a reset to the starting values would count as a
      // change too, not just values taken from the file.
      reader.Step(1);
      const SolverSnapshot<Dtype> before(&reader);
      EXPECT_THROW(
          {
            ScopedThrowingChecks throwing;
            reader.Restore(state.c_str());
          },
          CheckError);
      EXPECT_TRUE(SolverSnapshot<Dtype>(&reader) == before);
      // Training continues from iteration 1 after the refusal, which shows that the solver is
      // still usable and not merely equal in its values.
      reader.Step(1);
      EXPECT_EQ(reader.iter(), 2);
    }
    // The last step value is a step the state may hold: the rate stays there.
    const string last = CraftState(&writer, format, dir.path("last"), 5, 2);
    ProbeSGDSolver<Dtype> reader(param);
    reader.Restore(last.c_str());
    EXPECT_EQ(reader.current_step(), 2);
    reader.Step(1);
    // No third step value exists, so another iteration does not advance the counter.
    EXPECT_EQ(reader.current_step(), 2);
  }
}

// "step" recomputes its step from the iteration, which may pass the number of
// step values (none): such a state restores.
TYPED_TEST(SGDSolverTest, StepPolicyStatesRestorePastTheStepValues) {
  typedef TypeParam Dtype;
  for (const string format : kFormats) {
    SCOPED_TRACE(format);
    TempDir dir;
    const SolverParameter param =
        QuadraticSolver(kTwoLayers,
                        "lr_policy: 'step' stepsize: 2 gamma: 0.5 base_lr: 0.1 "
                        "snapshot_prefix: '" +
                            dir.path("run") + "' snapshot_format: " + format);
    ProbeSGDSolver<Dtype> writer(param);
    // The last rate is computed at iteration 4, and 4 / 2 = 2. The description has no step values
    // at all, so the upper limit that applies to "multistep" would refuse this state.
    writer.Step(5);
    writer.Snapshot();
    ASSERT_EQ(writer.current_step(), 2);
    ProbeSGDSolver<Dtype> reader(param);
    reader.Restore(writer.Filename(StateExtension(format)).c_str());
    EXPECT_EQ(reader.current_step(), 2);
    EXPECT_EQ(reader.iter(), 5);
  }
}

// Every refusal comes before the first change: a solver that has trained a
// little keeps its iteration, step, history and weights.
TYPED_TEST(SGDSolverTest, RefusedRestoreChangesNothing) {
  typedef TypeParam Dtype;
  for (const string format : kFormats) {
    TempDir dir;
    const string settings = ResumeSettings(dir, format);
    const SolverParameter param = QuadraticSolver(kTwoLayers, settings);
    ProbeSGDSolver<Dtype> writer(param);
    writer.Step(3);
    writer.Snapshot();
    const string state = writer.Filename(StateExtension(format));
    // A state whose weights file has gone.
    ProbeSGDSolver<Dtype> moved(param);
    // Five iterations instead of three, so that these files are named run_iter_5 and do not
    // overwrite the writer's run_iter_3 in the same folder.
    moved.Step(5);
    moved.Snapshot();
    const string orphan = moved.Filename(StateExtension(format));
    // Only the weights file goes. The state still parses and its history fits, so this refusal
    // comes at the last thing to be loaded.
    ASSERT_TRUE(std::filesystem::remove(
        moved.Filename(format == "HDF5" ? ".kessramodel.h5" : ".kessramodel")));
    const struct {
      const char* what;
      string layers;
      string file;
    } cases[] = {
        {"missing weights file", kTwoLayers, orphan},
        {"history of another shape",
         QuadraticLayerText("a", {1, 2, 3, 4}) +
             QuadraticLayerText("b", {1, 2}),
         state},
        {"fewer parameters", QuadraticLayerText("a", {1, 2, 3}), state},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(format + ": " + c.what);
      ProbeSGDSolver<Dtype> reader(QuadraticSolver(c.layers, settings));
      reader.Step(4);
      // Four iterations pass the step value 2 but not 4. The state files hold iterations 3 and 5,
      // so even a restore that had changed nothing but the iteration would show against the
      // reader's 4.
      ASSERT_EQ(reader.current_step(), 1);
      const SolverSnapshot<Dtype> before(&reader);
      EXPECT_THROW(
          {
            ScopedThrowingChecks throwing;
            reader.Restore(c.file.c_str());
          },
          CheckError);
      EXPECT_TRUE(SolverSnapshot<Dtype>(&reader) == before);
      reader.Step(1);
      EXPECT_EQ(reader.iter(), 5);
    }
  }
}

// ---- Parameters reshaped under a solver -------------------------------------

TYPED_TEST(SGDSolverTest, ReshapedParameterStopsTheUpdate) {
  typedef TypeParam Dtype;
  // The step value 1 lies exactly at the iteration that is going to fail. Had the failing update
  // computed its rate before checking the shapes, the step would have gone from 0 to 1 and the
  // comparison of the snapshots would show it.
  const SolverParameter param = QuadraticSolver(
      kTwoLayers,
      "lr_policy: 'multistep' stepvalue: 1 base_lr: 0.1 "
      "momentum: 0.9 weight_decay: 0.01 regularization_type: 'L1'");
  // The layout {1, 2} holds as many elements as the history and must still be refused, so
  // comparing counts would not do. {6} has more elements than the history could serve.
  const struct {
    vector<int> shape;
    const char* message;
  } cases[] = {
      // The same count in another layout.
      {{1, 2},
       "Check failed: param->shape\\(\\) == buffers\\[k\\]->shape\\(\\) "
       "Learnable parameter 1 \\(blob 0 of layer 'b'\\) has shape 1 2 \\(2\\) "
       "but its solver history has shape 2 \\(2\\): a parameter must keep its "
       "shape while a solver trains it\\."},
      // More elements than the history holds.
      {{6},
       "Learnable parameter 1 \\(blob 0 of layer 'b'\\) has shape 6 \\(6\\) "
       "but its solver history has shape 2 \\(2\\)"},
  };
  for (const Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode == Kessra::CPU ? "CPU" : "GPU") + " " +
                   std::to_string(c.shape.size()) + " axes");
      ProbeSGDSolver<Dtype> solver(param);
      // One good iteration first, so that the history holds real momentum and not zeros when the
      // update is refused.
      solver.Step(1);
      Blob<Dtype>* b = solver.net()->learnable_params()[1];
      const vector<int> shape = b->shape();
      b->Reshape(c.shape);
      EXPECT_DEATH(solver.Step(1), c.message);
      // Recorded after the reshape, since Weights copies as many values as the blob has now: with
      // {6} an earlier record would differ in length alone.
      const SolverSnapshot<Dtype> before(&solver);
      EXPECT_THROW(
          {
            ScopedThrowingChecks throwing;
            solver.Step(1);
          },
          CheckError);
      EXPECT_TRUE(SolverSnapshot<Dtype>(&solver) == before);
      // With its shape back the parameter trains again.
      b->Reshape(shape);
      // The step computed now is the one that failed before, so the count goes from 1 to 2.
      solver.Step(1);
      EXPECT_EQ(solver.iter(), 2);
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

TYPED_TEST(SGDSolverTest, UnreadableStateFilesStop) {
  typedef TypeParam Dtype;
  const string garbage = this->dir_.path("garbage.solverstate");
  {
    std::ofstream out(garbage, std::ios::binary);
    out << "\xff\xff\xff\xff not a message";
  }
  const string no_history = this->dir_.path("no_history.solverstate.h5");
  {
    // A readable HDF5 file with both counters but no history group, so that the failure comes from
    // the missing group and not from opening the file.
    const hid_t file_hid =
        H5Fcreate(no_history.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hdf5_save_int(file_hid, "iter", 1);
    hdf5_save_int(file_hid, "current_step", 0);
    H5Fclose(file_hid);
  }
  // Neither a FIFO nor a folder is a state file: reading either would block
  // or read nothing.
  const string fifo = this->dir_.path("fifo.solverstate.h5");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const string folder = this->dir_.path("folder.solverstate.h5");
  std::filesystem::create_directories(folder);
  const string binary_folder = this->dir_.path("folder.solverstate");
  std::filesystem::create_directories(binary_folder);
  // One solver serves all cases, because each Restore below runs in a child process and cannot
  // change it.
  ProbeSGDSolver<Dtype> solver(
      QuadraticSolver(QuadraticLayerText("q", {1}), "lr_policy: 'fixed'"));
  struct Case {
    string file;
    const char* message;
  };
  // The ending of the name chooses the reader, so folders and missing files are tried with both
  // endings. The two readers report a missing file in different words.
  const vector<Case> cases = {
      {fifo, "fifo.solverstate.h5 is not a regular file"},
      {folder, "folder.solverstate.h5 is not a regular file"},
      {binary_folder, "folder.solverstate is not a regular file"},
      {garbage,
       "Check failed: ReadProtoFromBinaryFile\\(state_file, &state\\) Failed "
       "to parse SolverState file: .*/garbage.solverstate"},
      {this->dir_.path("missing.solverstate"), "File not found: "},
      {this->dir_.path("missing.solverstate.h5"),
       "Check failed: file_hid >= 0 .*Couldn't open solver state file "},
      {no_history,
       "Check failed: history_hid >= 0 .*Error reading history from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_DEATH(solver.Restore(c.file.c_str()), c.message);
  }
}

// An empty file is most likely a snapshot that never happened: as a message
// it would restore iteration 0, or copy no weights, without a word.
TYPED_TEST(SGDSolverTest, EmptyStateAndWeightsFilesAreRefused) {
  typedef TypeParam Dtype;
  ProbeSGDSolver<Dtype> solver(
      QuadraticSolver(kTwoLayers, ResumeSettings(this->dir_, "BINARYPROTO")));
  solver.Step(2);
  solver.Snapshot();
  const string state = solver.Filename(".solverstate");
  const string weights = solver.Filename(".kessramodel");
  // The state written with it stays intact and still names this file, so that restore gets past
  // the state and has to stop at the weights.
  std::filesystem::resize_file(weights, 0);
  const string empty_state = this->dir_.path("empty.solverstate");
  // Opening for output creates the file, and closing it at once leaves it with no bytes.
  std::ofstream(empty_state).close();
  const string empty_hdf5_state = this->dir_.path("empty.solverstate.h5");
  std::ofstream(empty_hdf5_state).close();
  struct Case {
    string file;
    string message;
  };
  // A death test's child names its own folder: the patterns name the files
  // only.
  const vector<Case> cases = {
      {empty_state,
       "Failed to parse SolverState file: .*/empty\\.solverstate: the file "
       "is empty"},
      {state,
       "Failed to parse NetParameter file: .*/run_iter_2\\.kessramodel: the "
       "file is empty"},
      {empty_hdf5_state,
       "Couldn't open solver state file .*/empty\\.solverstate\\.h5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_DEATH(solver.Restore(c.file.c_str()), c.message);
  }
}

// A full disk (a limit on file sizes) fails the state's write with the
// system's reason, and the state saved before stays whole.
TYPED_TEST(SGDSolverTest, AFailedStateSnapshotKeepsTheEarlierState) {
  typedef TypeParam Dtype;
  struct Case {
    const char* format;
    const char* message;
  };
  const vector<Case> cases = {
      {"BINARYPROTO", "Failed to write file: "},
      {"HDF5", "Error saving solver state to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    ProbeSGDSolver<Dtype> solver(
        QuadraticSolver(kTwoLayers, ResumeSettings(dir, c.format)));
    solver.Step(2);
    solver.Snapshot();
    const string state = solver.Filename(StateExtension(c.format));
    // Keeps the bytes of the earlier state. The failing snapshot below is at the same iteration
    // and so aims at the same name.
    const string earlier = test::ReadWholeFile(state);
    // The list of names is compared as well, so that a partly written temporary file left in the
    // folder would be found.
    const std::set<string> files = dir.Files();
    try {
      ScopedThrowingChecks throwing;
      // Sixteen bytes are too few for either format. Both guards end with the try block, before
      // the files are read back, so the limit does not disturb the checks after it.
      test::ScopedFileSizeLimit full_disk(16);
      // Called directly so that no weights file is written first. The argument is just the name to
      // record, and no such file has to exist.
      solver.SnapshotSolverState("weights");
      ADD_FAILURE() << "the snapshot did not fail";
    } catch (const CheckError& error) {
      // The message must name the target file and end with the system's own reason for a write
      // beyond the size limit.
      EXPECT_NE(
          string(error.what()).find(c.message + state + ": File too large"),
          string::npos)
          << error.what();
    }
    EXPECT_EQ(test::ReadWholeFile(state), earlier);
    EXPECT_EQ(dir.Files(), files);
  }
}

TYPED_TEST(SGDSolverTest, StateFormatMustBeKnown) {
  typedef TypeParam Dtype;
  SolverParameter param =
      QuadraticSolver(QuadraticLayerText("q", {1}), "lr_policy: 'fixed'");
  // Set through the cast because 5 is meant to be none of the named formats, which the text of a
  // description could not express by name.
  param.set_snapshot_format(static_cast<SolverParameter_SnapshotFormat>(5));
  ProbeSGDSolver<Dtype> solver(param);
  // The solver is built without complaint; the format is looked at when a state is to be written.
  EXPECT_DEATH(solver.SnapshotSolverState("weights"),
               "Unsupported snapshot format.");
}

}  // namespace
}  // namespace kessra
