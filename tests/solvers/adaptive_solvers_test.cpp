// The update rules derived from SGD: Nesterov, AdaGrad, AdaDelta, RMSProp
// and Adam. Cases they share run as one typed suite over the five classes
// and both element types; each rule's reference is one element-wise update
// function in the table below.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/io.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// ---- Layers whose gradients the tests know ----------------------------------

// loss = 0.5 * sum_i (w_i - t_i)^2 with t_i = 0.25 i - 0.5: the gradient is
// w - t. With "linear" in the layer's name the loss is sum_i w_i instead and
// the gradient the layer's loss weight in every element.
double Target(int i) { return 0.25 * i - 0.5; }

// The layer takes no input: its loss depends only on its one weight blob, so repeated passes
// without an update in between give the same loss and the same gradient. That is what lets a test
// state the exact gradient an update rule receives.
template <typename Dtype>
class KnownGradientLayer : public Layer<Dtype> {
 public:
  // The mode is chosen by finding "linear" anywhere in the name. Layers "a" and "b" are therefore
  // quadratic, and a new quadratic layer must not have that word in its name.
  explicit KnownGradientLayer(const LayerParameter& param)
      : Layer<Dtype>(param),
        linear_(param.name().find("linear") != string::npos) {}
  void LayerSetUp(const vector<Blob<Dtype>*>& /*bottom*/,
                  const vector<Blob<Dtype>*>& /*top*/) override {
    // The layer has no filler, so its weight blob must already exist at this point, built from the
    // blobs field that LayerText writes.
    CHECK_EQ(this->blobs_.size(), 1u) << "give the weights in the description";
    this->set_param_propagate_down(0, true);
  }
  void Reshape(const vector<Blob<Dtype>*>& /*bottom*/,
               const vector<Blob<Dtype>*>& top) override {
    // An empty shape makes the top a scalar with one element, the one that the forward pass writes
    // and the backward pass reads the loss weight from.
    top[0]->Reshape(vector<int>());
  }
  const char* type() const override { return "AdaptiveTestKnownGradient"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // In linear mode the offset is 0 and has no effect on the result, since both passes then take
  // their other branch.
  Dtype Offset(int i) const {
    return linear_ ? Dtype(0) : static_cast<Dtype>(Target(i));
  }
  void Forward_cpu(const vector<Blob<Dtype>*>& /*bottom*/,
                   const vector<Blob<Dtype>*>& top) override {
    const Blob<Dtype>& w = *this->blobs_[0];
    Dtype loss = 0;
    for (int i = 0; i < w.count(); ++i) {
      const Dtype d = w.cpu_data()[i] - Offset(i);
      // For the weights {1.5, -2, 0, 0.75} and targets {-0.5, -0.25, 0, 0.25} the distances are
      // {2, -1.75, 0, 0.5} and the loss is 2 + 1.53125 + 0 + 0.125 = 3.65625.
      loss += linear_ ? w.cpu_data()[i] : d * d / 2;
    }
    top[0]->mutable_cpu_data()[0] = loss;
  }
  // Adds to the diff: the passes of one iteration accumulate.
  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& /*propagate_down*/,
                    const vector<Blob<Dtype>*>& /*bottom*/) override {
    Blob<Dtype>& w = *this->blobs_[0];
    // The diff of a loss top holds the layer's loss weight. A linear layer described with
    // loss_weight 0.5 thus gives the gradient 0.5 for each weight, wherever the weight has moved
    // to.
    const Dtype scale = top[0]->cpu_diff()[0];
    const Dtype* data = w.cpu_data();
    Dtype* diff = w.mutable_cpu_diff();
    for (int i = 0; i < w.count(); ++i) {
      diff[i] += linear_ ? scale : scale * (data[i] - Offset(i));
    }
  }

 private:
  const bool linear_;
};

// The signature is the one the registry expects of a creator. The returned pointer owns the new
// layer.
template <typename Dtype>
shared_ptr<Layer<Dtype> > CreateKnownGradientLayer(
    const LayerParameter& param) {
  return shared_ptr<Layer<Dtype> >(new KnownGradientLayer<Dtype>(param));
}

// Registration happens in the initializer of this constant, before main runs, so the type is known
// by the time a test parses a net that uses it. Each element type has its own registry and needs
// its own entry.
const bool kKnownGradientLayerRegistered = [] {
  LayerRegistry<float>::AddCreator("AdaptiveTestKnownGradient",
                                   CreateKnownGradientLayer<float>);
  LayerRegistry<double>::AddCreator("AdaptiveTestKnownGradient",
                                    CreateKnownGradientLayer<double>);
  return true;
}();

// One such layer named `name` with the weights `w`, the loss weight and the
// parameter settings `settings` (for example "param { lr_mult: 2 }").
string LayerText(const string& name, const vector<double>& w,
                 const string& settings = "", double loss_weight = 1) {
  std::ostringstream text;
  // Seventeen significant digits are enough for a double to survive the trip through text
  // unchanged.
  text.precision(17);
  // The layer's name is also the name of its top, so two layers in one net need different names.
  // The weights {1.5, -2} end the text with "blobs { shape { dim: 2 } data: 1.5 data: -2 } }".
  text << "layer { name: '" << name
       << "' type: 'AdaptiveTestKnownGradient' top: '" << name
       << "' loss_weight: " << loss_weight << " " << settings
       << " blobs { shape { dim: " << w.size() << " }";
  for (double v : w) text << " data: " << v;
  text << " } } ";
  return text.str();
}

// Text that does not parse aborts the program with the text itself in the message, so a misspelled
// setting cannot pass as a default.
SolverParameter ParseSolver(const string& text) {
  SolverParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// The layers go inside net_param and the settings beside it, at the top level of the solver
// description.
SolverParameter NetSolver(const string& layers, const string& settings) {
  return ParseSolver("net_param { name: 'known' " + layers + " } " + settings);
}

// Widening float to double is exact, so comparing two such vectors with EXPECT_EQ compares the
// stored values bit for bit, apart from the sign of zero.
template <typename Dtype>
vector<double> Values(const Blob<Dtype>& blob) {
  return vector<double>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

// The id counts learnable parameters in net order: with the layers "a" and "b", 0 is the weights
// of "a" and 1 those of "b".
template <typename Dtype>
vector<double> Weights(const Solver<Dtype>& solver, int param_id) {
  return Values(*solver.net()->learnable_params()[param_id]);
}

// Copies the values, so a result stays as it was when the solver steps on.
template <typename Dtype>
vector<vector<double> > Histories(SGDSolver<Dtype>* solver) {
  vector<vector<double> > result;
  for (const auto& blob : solver->history()) result.push_back(Values(*blob));
  return result;
}

// A death test's child re-runs its test from the start and dies before its
// folders' destructors run: it makes them inside the parent's (see
// support/test_files.hpp), which the parent removes.
using test::TempDir;

// ---- The rules and their references -----------------------------------------

// The settings of a rule as the solver reads them: single precision.
struct RuleSettings {
  // A rule reads only some of these: AdaDeltaStep takes its decay rho from momentum, and rms_decay
  // matters to RMSPropStep alone. They are doubles filled from float literals, so that 0.9 carries
  // the same rounding here as in the solver.
  double momentum, momentum2, delta, rms_decay;
};

// One element's update from its (normalized, regularized) gradient g, the
// local rate and the number t of the update (1 for the first update from
// iteration 0): changes the element's history entries h[0] and h[1] and
// returns the step that the net subtracts.
typedef double (*ReferenceStep)(const RuleSettings& s, double g, double rate,
                                double t, double* h);

// The step needs the history from before and after the update, hence the saved copy. With g 0.5,
// rate 0.1 and momentum 0.5, h[0] becomes 0.05 and the step is 1.5 * 0.05 = 0.075; the next time
// h[0] is 0.075 and the step is 1.5 * 0.075 - 0.5 * 0.05 = 0.0875.
double NesterovStep(const RuleSettings& s, double g, double rate, double,
                    double* h) {
  const double previous = h[0];
  h[0] = s.momentum * h[0] + rate * g;
  return (1 + s.momentum) * h[0] - s.momentum * previous;
}

// The sum of squares has no decay, so steps shrink under a constant gradient: with g 0.5 and rate
// 0.1 they are about 0.1, then 0.1 * 0.5 / sqrt(0.5) = 0.0707. The delta keeps a zero gradient on
// a zero history from dividing 0 by 0.
double AdaGradStep(const RuleSettings& s, double g, double rate, double,
                   double* h) {
  h[0] += g * g;
  return rate * g / (std::sqrt(h[0]) + s.delta);
}

// h[0] averages squared gradients and h[1] squared steps. The order matters: the step uses the new
// h[0] but the old h[1], and h[1] then takes in the step before the rate scales it. On a zero
// history it is the delta in the numerator that makes the first step nonzero.
double AdaDeltaStep(const RuleSettings& s, double g, double rate, double,
                    double* h) {
  const double rho = s.momentum;
  h[0] = rho * h[0] + (1 - rho) * g * g;
  const double step = g * std::sqrt((h[1] + s.delta) / (h[0] + s.delta));
  h[1] = rho * h[1] + (1 - rho) * step * step;
  return rate * step;
}

// Like AdaGradStep, but with a decaying average in place of the sum. From zero with decay 0.98 and
// g 0.5, h[0] is 0.02 * 0.25 = 0.005, and at rate 0.01 the step is 0.005 / 0.0707 = 0.0707.
double RMSPropStep(const RuleSettings& s, double g, double rate, double,
                   double* h) {
  h[0] = s.rms_decay * h[0] + (1 - s.rms_decay) * g * g;
  return rate * g / (std::sqrt(h[0]) + s.delta);
}

// Makes up for averages that start at zero. For t = 1 with 0.9 and 0.999 it is sqrt(0.001) / 0.1 =
// 0.316. t must be at least 1, since t = 0 would give 0 / 0.
double AdamCorrection(const RuleSettings& s, double t) {
  return std::sqrt(1 - std::pow(s.momentum2, t)) /
         (1 - std::pow(s.momentum, t));
}

// The delta is added to the uncorrected root, so the correction does not scale it. On the first
// update the correction cancels the weights (1 - momentum) and (1 - momentum2), which leaves a
// step of about the rate whatever the size of g, unless g is small enough for the delta to count.
double AdamStep(const RuleSettings& s, double g, double rate, double t,
                double* h) {
  h[0] = s.momentum * h[0] + (1 - s.momentum) * g;
  h[1] = s.momentum2 * h[1] + (1 - s.momentum2) * g * g;
  return rate * AdamCorrection(s, t) * h[0] / (std::sqrt(h[1]) + s.delta);
}

struct Rule {
  // Serves as the type in solver descriptions, as the expected result of type() and as the first
  // part of the typed tests' names.
  const char* type;
  // History blobs per learnable parameter.
  int history_sets;
  // Whether the update itself checks for the root solver.
  bool checks_root;
  // Settings of the rule for the reference runs, and the same values.
  const char* settings;
  // Nothing compares these numbers with the text in `settings`, so a change to one needs the same
  // change in the other. The base rate is not repeated here; the reference test reads it from the
  // parsed description.
  RuleSettings values;
  ReferenceStep step;
  // Settings under which the rule trains the small net.
  const char* training;
};

// Fills the momentum2 field of the rules whose reference step does not read it.
const float kNoMomentum2 = 0.999f;
// The delta in force when a description sets none, as in the RMSProp and Adam rows.
const float kDefaultDelta = 1e-8f;

// The position of a row is the integer argument of RuleAndType, so reordering or inserting rows
// means renumbering the type list below.
const Rule kRules[] = {
    {"Nesterov",
     1,
     true,
     "base_lr: 0.1 momentum: 0.9",
     {0.9f, kNoMomentum2, kDefaultDelta, 0},
     NesterovStep,
     "base_lr: 0.05 momentum: 0.9"},
    {"AdaGrad",
     1,
     true,
     "base_lr: 0.2 delta: 1e-6",
     {0, kNoMomentum2, 1e-6f, 0},
     AdaGradStep,
     "base_lr: 0.1"},
    {"AdaDelta",
     2,
     false,
     "base_lr: 1 momentum: 0.95 delta: 1e-6",
     {0.95f, kNoMomentum2, 1e-6f, 0},
     AdaDeltaStep,
     "base_lr: 1 momentum: 0.95 delta: 1e-6"},
    {"RMSProp",
     1,
     false,
     "base_lr: 0.01 rms_decay: 0.98",
     {0, kNoMomentum2, kDefaultDelta, 0.98f},
     RMSPropStep,
     "base_lr: 0.01 rms_decay: 0.98"},
    {"Adam",
     2,
     false,
     "base_lr: 0.01 momentum: 0.8 momentum2: 0.99",
     {0.8f, 0.99f, kDefaultDelta, 0},
     AdamStep,
     "base_lr: 0.01 momentum: 0.9 momentum2: 0.999"},
};

// The plain part of one update of every parameter, as the solver applies it
// around the rule: the rate of the iteration, normalization by iter_size
// (which the reference skips: each pass gives the same gradient), weight
// decay, then the rule with the local rate.
struct Reference {
  // The rule, w, lr_mult and decay_mult have to be set before Iterate is called, with one
  // multiplier of each kind per parameter.
  const Rule* rule;
  // "fixed" when gamma is 0, else "inv".
  double base_lr = 0, gamma = 0, power = 0;
  double weight_decay = 0;
  bool l1 = false;
  vector<double> lr_mult, decay_mult;
  vector<vector<double> > w;
  // Per parameter, per element, the two history entries.
  vector<vector<double> > h[2];
  // Goes on counting over several Iterate calls. The rate uses it from 0, the rule receives it
  // plus 1.
  int iter = 0;

  void Iterate(int iterations) {
    // The history is sized on the first call, when w is known. Both sets are made even for a rule
    // that keeps one, because every step function is handed two entries; History() leaves out the
    // unused set.
    if (h[0].empty()) {
      for (int set = 0; set < 2; ++set) {
        for (const vector<double>& p : w) h[set].emplace_back(p.size(), 0.0);
      }
    }
    for (int it = 0; it < iterations; ++it, ++iter) {
      // gamma * iter is a single-precision product in the solver.
      const double gamma_iter =
          static_cast<float>(gamma) * static_cast<float>(iter);
      // With gamma 0.1 and power 0.75 the first iteration runs at the full base rate and the
      // second at 1.1^-0.75 = 0.931 of it.
      const double rate =
          gamma == 0 ? base_lr : base_lr * std::pow(1 + gamma_iter, -power);
      for (size_t p = 0; p < w.size(); ++p) {
        for (size_t i = 0; i < w[p].size(); ++i) {
          // The old weight goes into both the gradient and the decay, so it is read before the
          // update changes it.
          const double x = w[p][i];
          // This is 0 for a zero weight, so L1 decay does not push such a weight to either side.
          const double sign = (x > 0) - (x < 0);
          // Weight 4 of the second parameter under L1 decay 0.02 with multiplier 2 has the
          // gradient 4 + 0.5 + 0.04 = 4.54. Under L2 decay 0.01 with multiplier 1, weight 1.5 of
          // the first has 1.5 + 0.5 + 0.015 = 2.015.
          const double g = x - Target(static_cast<int>(i)) +
                           weight_decay * decay_mult[p] * (l1 ? sign : x);
          // The history is stored set by set, while a step function wants the two entries of one
          // element side by side, so they are copied out and back.
          double entries[2] = {h[0][p][i], h[1][p][i]};
          w[p][i] -=
              rule->step(rule->values, g, rate * lr_mult[p], iter + 1, entries);
          h[0][p][i] = entries[0];
          h[1][p][i] = entries[1];
        }
      }
    }
  }

  // The solver's history_: the first set for every parameter, then the
  // second set when the rule keeps two.
  vector<vector<double> > History() const {
    // For two parameters a and b and a rule with two sets the order is a, b, a, b: set 0 first,
    // then set 1.
    vector<vector<double> > result(h[0]);
    if (rule->history_sets == 2) {
      result.insert(result.end(), h[1].begin(), h[1].end());
    }
    return result;
  }
};

// ---- The typed suite --------------------------------------------------------

template <template <typename> class SolverT, typename DtypeT, int kRule>
struct RuleAndType {
  // The solver class and the row number are given separately and must belong together. The
  // registry test notices a mismatch, because it creates a solver by the row's type and casts it
  // to this class.
  typedef DtypeT Dtype;
  typedef SolverT<DtypeT> Solver;
  static const Rule& rule() { return kRules[kRule]; }
};

typedef ::testing::Types<
    RuleAndType<NesterovSolver, float, 0>,
    RuleAndType<NesterovSolver, double, 0>,
    RuleAndType<AdaGradSolver, float, 1>, RuleAndType<AdaGradSolver, double, 1>,
    RuleAndType<AdaDeltaSolver, float, 2>,
    RuleAndType<AdaDeltaSolver, double, 2>,
    RuleAndType<RMSPropSolver, float, 3>, RuleAndType<RMSPropSolver, double, 3>,
    RuleAndType<AdamSolver, float, 4>, RuleAndType<AdamSolver, double, 4> >
    RulesAndTypes;

struct RuleAndTypeNames {
  template <typename TypeParam>
  static string GetName(int) {
    // Gives names such as "Adam_float". Only letters, digits and underscores may appear, as in any
    // test name.
    return string(TypeParam::rule().type) +
           (sizeof(typename TypeParam::Dtype) == 4 ? "_float" : "_double");
  }
};

// Opens the protected operations of a solver class to the tests.
template <typename SolverT>
class Probe : public SolverT {
 public:
  using SolverT::ComputeUpdateValue;
  using SolverT::SolverT;
  // The name contains the current iteration, so it has to be asked for before the solver steps
  // past the snapshot.
  string Filename(const string& extension) {
    return this->SnapshotFilename(extension);
  }
  int current_step() const { return this->current_step_; }
};

template <typename TypeParam>
class AdaptiveSolverTest : public ::testing::Test {
 protected:
  typedef typename TypeParam::Dtype Dtype;
  void SetUp() override { Kessra::set_mode(Kessra::CPU); }
  // The mode and the root flag are settings of the library, not of a solver, and would otherwise
  // carry over into the next test.
  void TearDown() override {
    Kessra::set_mode(Kessra::CPU);
    Kessra::set_root_solver(true);
  }
  static const Rule& rule() { return TypeParam::rule(); }
  // Values of the element type against a reference in double precision.
  static double Tolerance() { return sizeof(Dtype) == 4 ? 2e-5 : 1e-11; }
  // The rule's settings, its type and `more`.
  static SolverParameter Settings(const string& layers, const string& more) {
    // `more` can add settings but not replace one of the rule's: the text parser refuses a
    // singular field that is given twice.
    return NetSolver(layers, string("type: '") + rule().type + "' " +
                                 rule().settings + " " + more);
  }
};

TYPED_TEST_SUITE(AdaptiveSolverTest, RulesAndTypes, RuleAndTypeNames);

// The third weight is 0 and so is its target, which makes its gradient 0 with either kind of
// decay. These vectors must stay above kResumeLayers, whose initializer reads them.
const vector<double> kWeightsA = {1.5, -2, 0, 0.75};
// A different length from kWeightsA, so that history blobs assigned to the wrong parameter show up
// as a wrong shape.
const vector<double> kWeightsB = {4, 3};

TYPED_TEST(AdaptiveSolverTest, RegistryBuildsTheClassWithZeroHistory) {
  typedef typename TypeParam::Dtype Dtype;
  const SolverParameter param =
      this->Settings(LayerText("a", kWeightsA) + LayerText("b", kWeightsB), "");
  std::unique_ptr<Solver<Dtype> > solver(
      SolverRegistry<Dtype>::CreateSolver(param));
  // The registry returns the base class, so the cast is what shows that the type string led to the
  // right solver class.
  ASSERT_NE(dynamic_cast<typename TypeParam::Solver*>(solver.get()), nullptr);
  EXPECT_STREQ(solver->type(), this->rule().type);
  // The constructor from a description file builds the same solver.
  TempDir dir;
  const string file = dir.path("solver.prototxt");
  WriteProtoToTextFile(param, file);
  typename TypeParam::Solver from_file(file);
  // Both ways of construction go through the same checks by way of their common base class.
  for (SGDSolver<Dtype>* sgd : {static_cast<SGDSolver<Dtype>*>(solver.get()),
                                static_cast<SGDSolver<Dtype>*>(&from_file)}) {
    // One set per parameter in parameter order, then the second set.
    ASSERT_EQ(sgd->history().size(), 2u * this->rule().history_sets);
    // The net has two learnable parameters, so i % 2 is the parameter that history blob i belongs
    // to, in the first set and in the second.
    for (size_t i = 0; i < sgd->history().size(); ++i) {
      EXPECT_EQ(sgd->history()[i]->shape(),
                sgd->net()->learnable_params()[i % 2]->shape());
      EXPECT_EQ(Values(*sgd->history()[i]),
                vector<double>(sgd->history()[i]->count(), 0.0));
    }
  }
}

TYPED_TEST(AdaptiveSolverTest, UpdatesAgreeWithTheReferenceOnCpuAndGpu) {
  struct Case {
    // The strings configure the solver and the numbers below configure the reference, so each case
    // states its settings twice and both must agree. The numbers are float literals where rounding
    // to single precision changes the value.
    const char* description;
    string layer_a, layer_b;  // parameter settings of the two layers
    string settings;
    double gamma, power, weight_decay;
    bool l1;
    vector<double> lr_mult, decay_mult;
  };
  const vector<Case> cases = {
      {"plain", "", "", "lr_policy: 'fixed'", 0, 0, 0, false, {1, 1}, {1, 1}},
      {"multipliers, L2 decay and a changing rate",
       "param { lr_mult: 0.5 }",
       "param { lr_mult: 2 decay_mult: 0.5 }",
       "lr_policy: 'inv' gamma: 0.1 power: 0.75 weight_decay: 0.01",
       0.1f,
       0.75f,
       0.01f,
       false,
       {0.5f, 2},
       {1, 0.5f}},
      {"L1 decay over accumulated passes",
       "",
       "param { decay_mult: 2 }",
       "lr_policy: 'fixed' weight_decay: 0.02 regularization_type: 'L1' "
       "iter_size: 2",
       0,
       0,
       0.02f,
       true,
       {1, 1},
       {1, 2}},
  };
  const int kIterations = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Reference expected;
    expected.rule = &this->rule();
    // Parsed from a description without layers, which is enough to read the rate in the precision
    // the solver sees.
    expected.base_lr = static_cast<float>(this->Settings("", "").base_lr());
    expected.gamma = c.gamma;
    expected.power = c.power;
    expected.weight_decay = c.weight_decay;
    expected.l1 = c.l1;
    expected.lr_mult = c.lr_mult;
    expected.decay_mult = c.decay_mult;
    expected.w = {kWeightsA, kWeightsB};
    // One reference run serves both modes. It takes no account of iter_size, so the third case
    // passes only if the solver divides the accumulated gradient by 2.
    expected.Iterate(kIterations);
    const vector<vector<double> > expected_history = expected.History();

    // Kept outside the mode loop for the comparison of CPU with GPU at the end.
    vector<vector<double> > weights[2];
    for (int mode = 0; mode < 2; ++mode) {
      SCOPED_TRACE(mode == 0 ? "CPU" : "GPU");
      // Set before the solver is built, so that construction and every step run in the same mode.
      Kessra::set_mode(mode == 0 ? Kessra::CPU : Kessra::GPU);
      typename TypeParam::Solver solver(
          this->Settings(LayerText("a", kWeightsA, c.layer_a) +
                             LayerText("b", kWeightsB, c.layer_b),
                         c.settings));
      solver.Step(kIterations);
      const vector<vector<double> > history = Histories(&solver);
      ASSERT_EQ(history.size(), expected_history.size());
      for (int p = 0; p < 2; ++p) {
        weights[mode].push_back(Weights(solver, p));
        for (size_t i = 0; i < expected.w[p].size(); ++i) {
          EXPECT_NEAR(weights[mode][p][i], expected.w[p][i], this->Tolerance())
              << "param " << p << " weight " << i;
        }
      }
      // The tolerance is relative above 1 and absolute below. AdaGrad's sums need this: the first
      // gradient of weight 4 is 4.5, which alone adds 20.25.
      for (size_t b = 0; b < history.size(); ++b) {
        for (size_t i = 0; i < history[b].size(); ++i) {
          EXPECT_NEAR(history[b][i], expected_history[b][i],
                      this->Tolerance() *
                          std::max(1.0, std::fabs(expected_history[b][i])))
              << "history " << b << " element " << i;
        }
      }
      // A weight whose gradients are all 0 does not move, and its
      // statistics stay 0.
      EXPECT_EQ(weights[mode][0][2], 0);
      // Steps of two pick the history blobs of layer "a", whose element 2 is the weight that stays
      // at 0.
      for (size_t b = 0; b < history.size(); b += 2) {
        EXPECT_EQ(history[b][2], 0) << "history " << b;
      }
    }
    for (int p = 0; p < 2; ++p) {
      for (size_t i = 0; i < weights[0][p].size(); ++i) {
        // Tighter than the comparison with the reference, since both runs work in the same element
        // type and share most of its rounding.
        EXPECT_NEAR(weights[0][p][i], weights[1][p][i], this->Tolerance() / 4)
            << "CPU and GPU differ at param " << p << " weight " << i;
      }
    }
  }
}

const char* const kFormats[] = {"BINARYPROTO", "HDF5"};

// Gives the ending of the solver state file for a snapshot format; anything other than "HDF5" gets
// the binary one.
string StateExtension(const string& format) {
  return format == "HDF5" ? ".solverstate.h5" : ".solverstate";
}

// Two parameters of different sizes, multipliers, decay and a multistep
// policy, so that every history blob and the current step carry over.
string ResumeSettings(const TempDir& dir, const string& format) {
  // The tests that resume do so at iteration 3, after the rate has dropped at 2 and before it
  // drops at 4. The run is then in the middle of the schedule, where a current step that was not
  // restored would be wrong.
  return "lr_policy: 'multistep' gamma: 0.5 stepvalue: 2 stepvalue: 4 "
         "weight_decay: 0.01 snapshot_prefix: '" +
         dir.path("run") + "' snapshot_format: " + format;
}

// Built during static initialization from the weight vectors above. The multipliers on "b" make
// the two parameters follow different local rates and decays.
const string kResumeLayers =
    LayerText("a", kWeightsA) +
    LayerText("b", kWeightsB, "param { lr_mult: 2 decay_mult: 0.5 }");

TYPED_TEST(AdaptiveSolverTest, ResumedTrainingEqualsUninterruptedTraining) {
  typedef Probe<typename TypeParam::Solver> Solver;
  for (const string format : kFormats) {
    SCOPED_TRACE(format);
    TempDir dir;
    const SolverParameter param =
        this->Settings(kResumeLayers, ResumeSettings(dir, format));
    Solver straight(param);
    // Six iterations in one go are the yardstick for three, a snapshot, a restore and three more.
    straight.Step(6);

    Solver first(param);
    first.Step(3);
    first.Snapshot();
    Solver resumed(param);
    // `first` has not stepped since its snapshot, so Filename still names the file just written.
    resumed.Restore(first.Filename(StateExtension(format)).c_str());
    EXPECT_EQ(resumed.iter(), 3);
    // Of the step values 2 and 4 only the first has been passed by iteration 3.
    EXPECT_EQ(resumed.current_step(), 1);
    EXPECT_EQ(Histories(&resumed), Histories(&first));
    resumed.Step(3);

    EXPECT_EQ(resumed.iter(), 6);
    EXPECT_EQ(resumed.current_step(), straight.current_step());
    for (int p = 0; p < 2; ++p) {
      // Exact equality is intended. A snapshot that rounded a weight or a history value would make
      // the two runs drift apart.
      EXPECT_EQ(Weights(resumed, p), Weights(straight, p)) << "param " << p;
    }
    EXPECT_EQ(Histories(&resumed), Histories(&straight));
  }
}

TYPED_TEST(AdaptiveSolverTest, StateFilesHoldEveryHistorySetInOrder) {
  typedef typename TypeParam::Dtype Dtype;
  typedef Probe<typename TypeParam::Solver> Solver;
  for (const string format : kFormats) {
    SCOPED_TRACE(format);
    TempDir dir;
    // Two updates fill the history with nonzero values, so a blob stored in the wrong place cannot
    // pass as an equal block of zeros.
    Solver solver(this->Settings(kResumeLayers, ResumeSettings(dir, format)));
    solver.Step(2);
    solver.Snapshot();
    const string file = solver.Filename(StateExtension(format));
    vector<vector<double> > stored;
    vector<vector<int> > shapes;
    if (format == "HDF5") {
      const hid_t file_hid = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      ASSERT_GE(file_hid, 0);
      const hid_t history_hid = H5Gopen2(file_hid, "history", H5P_DEFAULT);
      ASSERT_GE(history_hid, 0);
      const int count = hdf5_get_num_links(history_hid);
      for (int i = 0; i < count; ++i) {
        Blob<Dtype> blob;
        // Each history blob is a dataset named after its position: "0" and "1" for a rule with one
        // set, "0" to "3" for a rule with two.
        hdf5_load_nd_dataset<Dtype>(history_hid, std::to_string(i).c_str(), 0,
                                    32, &blob);
        stored.push_back(Values(blob));
        shapes.push_back(blob.shape());
      }
      // The group goes first: by default HDF5 keeps a file open for as long as an object in it is
      // open.
      H5Gclose(history_hid);
      H5Fclose(file_hid);
    } else {
      SolverState state;
      ASSERT_TRUE(ReadProtoFromBinaryFile(file, &state));
      // The repeated field keeps the order of writing, so the position alone ties an entry to its
      // parameter and set.
      for (const BlobProto& entry : state.history()) {
        Blob<Dtype> blob;
        blob.FromProto(entry);
        stored.push_back(Values(blob));
        shapes.push_back(blob.shape());
      }
    }
    ASSERT_EQ(stored.size(), 2u * this->rule().history_sets);
    // Compares order as well as content, because Histories returns the blobs in the solver's own
    // order.
    EXPECT_EQ(stored, Histories(&solver));
    for (size_t i = 0; i < shapes.size(); ++i) {
      EXPECT_EQ(shapes[i], solver.net()->learnable_params()[i % 2]->shape());
    }
  }
}

TYPED_TEST(AdaptiveSolverTest, TrainsASmallNet) {
  typedef typename TypeParam::Dtype Dtype;
  // Three classes of points around centres 120 degrees apart; one hidden
  // layer of rectifiers.
  const int kPoints = 90;
  // The 90 in the input shapes has to equal kPoints. The net has no data layer, so the points
  // written below are the batch of every iteration. The fixed seed makes the fillers repeatable,
  // and snapshot_after_train is off so that Solve leaves no files behind.
  const string description =
      string("type: '") + this->rule().type + "' " + this->rule().training +
      " lr_policy: 'fixed' max_iter: 60 display: 0 random_seed: 1701 "
      "snapshot_after_train: false "
      "net_param { name: 'mlp' "
      "  input: 'data' input_shape { dim: 90 dim: 2 } "
      "  input: 'label' input_shape { dim: 90 } "
      "  layer { name: 'ip1' type: 'InnerProduct' bottom: 'data' top: 'ip1' "
      "    inner_product_param { num_output: 8 "
      "      weight_filler { type: 'gaussian' std: 0.5 } } } "
      "  layer { name: 'relu1' type: 'ReLU' bottom: 'ip1' top: 'ip1' } "
      "  layer { name: 'ip2' type: 'InnerProduct' bottom: 'ip1' top: 'ip2' "
      "    inner_product_param { num_output: 3 "
      "      weight_filler { type: 'gaussian' std: 0.5 } } } "
      "  layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip2' "
      "    bottom: 'label' top: 'loss' } }";
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "CPU" : "GPU");
    Kessra::set_mode(mode == 0 ? Kessra::CPU : Kessra::GPU);
    typename TypeParam::Solver solver(ParseSolver(description));
    Net<Dtype>& net = *solver.net();
    // Created anew for each mode with the same seed, so both modes train on the same points.
    std::mt19937 engine(7);
    std::normal_distribution<double> spread(0, 0.4);
    Dtype* xy = net.blob_by_name("data")->mutable_cpu_data();
    Dtype* label = net.blob_by_name("label")->mutable_cpu_data();
    // The classes take turns: i % 3 of 0, 1 and 2 gives the centres (2, 0), (-1, 1.73) and (-1,
    // -1.73), each coordinate with noise of standard deviation 0.4.
    for (int i = 0; i < kPoints; ++i) {
      const double angle = 2 * M_PI * (i % 3) / 3;
      xy[2 * i] = static_cast<Dtype>(2 * std::cos(angle) + spread(engine));
      xy[2 * i + 1] = static_cast<Dtype>(2 * std::sin(angle) + spread(engine));
      label[i] = static_cast<Dtype>(i % 3);
    }
    Dtype before;
    // The loss of the untrained net, taken after the inputs are filled and before the first
    // update.
    net.ForwardPrefilled(&before);
    solver.Solve();
    Dtype after;
    net.ForwardPrefilled(&after);
    // Asks for a fall to under a third, not for a particular value, since the rules converge at
    // different speeds.
    EXPECT_LT(after, before / 3) << "from " << before;
  }
}

TYPED_TEST(AdaptiveSolverTest, UpdateStopsOnAnUnknownMode) {
  typedef Probe<typename TypeParam::Solver> Solver;
  Solver solver(this->Settings(LayerText("a", kWeightsA), ""));
  // The block runs in a child process, so the invalid mode never reaches this one. The solver is
  // built beforehand in CPU mode, which leaves the update as the place that meets the unknown
  // mode.
  EXPECT_DEATH(
      {
        Kessra::set_mode(static_cast<Kessra::Brew>(7));
        solver.ComputeUpdateValue(0, 0.1);
      },
      "Unknown kessra mode: 7");
  // AdaDelta, RMSProp and Adam have checks_root false in the table and are left out here.
  if (this->rule().checks_root) {
    EXPECT_DEATH(
        {
          Kessra::set_root_solver(false);
          solver.ComputeUpdateValue(0, 0.1);
        },
        "Check failed: Kessra::root_solver\\(\\) ");
  }
}

// ---- Cases particular to one rule ------------------------------------------

template <typename Dtype>
class RuleCaseTest : public ::testing::Test {
 protected:
  // WorkedExamples ends in GPU mode, which must not carry over into the next test.
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};
typedef ::testing::Types<float, double> FloatAndDouble;
TYPED_TEST_SUITE(RuleCaseTest, FloatAndDouble);

TYPED_TEST(RuleCaseTest, SettingsChecksAtConstruction) {
  typedef TypeParam Dtype;
  struct Case {
    const char* type;
    const char* settings;
    const char* message;  // null: accepted
  };
  // The messages are regular expressions, hence the escaped parentheses. NaN compares false with
  // everything, so it fails the equality check on momentum and the lower bound on rms_decay. The
  // accepted rows record that construction does not check the range of momentum or delta for
  // AdaDelta, nor of the momenta for Adam.
  const vector<Case> cases = {
      {"Nesterov", "momentum: 0.9", nullptr},
      {"AdaGrad", "momentum: 0", nullptr},
      {"AdaGrad", "momentum: 0.9",
       "Check failed: 0 == this->param_.momentum\\(\\) \\(0 vs. 0.9\\) "
       "Momentum cannot be used with AdaGrad."},
      {"AdaGrad", "momentum: nan", "Momentum cannot be used with AdaGrad."},
      {"AdaDelta", "momentum: 1.5 delta: -1", nullptr},
      {"RMSProp", "", nullptr},
      {"RMSProp", "rms_decay: 0.99", nullptr},
      {"RMSProp", "momentum: 0.9 rms_decay: 0.5",
       "Check failed: 0 == this->param_.momentum\\(\\) \\(0 vs. 0.9\\) "
       "Momentum cannot be used with RMSProp."},
      {"RMSProp", "momentum: nan", "Momentum cannot be used with RMSProp."},
      {"RMSProp", "rms_decay: -0.1",
       "Check failed: this->param_.rms_decay\\(\\) >= 0 \\(-0.1 vs. 0\\) "
       "rms_decay should lie between 0 and 1."},
      {"RMSProp", "rms_decay: nan",
       "Check failed: this->param_.rms_decay\\(\\) >= 0 .*rms_decay should "
       "lie between 0 and 1."},
      {"RMSProp", "rms_decay: 1",
       "Check failed: this->param_.rms_decay\\(\\) < 1 \\(1 vs. 1\\) "
       "rms_decay should lie between 0 and 1."},
      {"Adam", "momentum: 1 momentum2: 2 delta: 0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(string(c.type) + " " + c.settings);
    const SolverParameter param = NetSolver(
        LayerText("a", {1}), string("type: '") + c.type + "' " + c.settings);
    if (c.message == nullptr) {
      std::unique_ptr<Solver<Dtype> > solver(
          SolverRegistry<Dtype>::CreateSolver(param));
      EXPECT_STREQ(solver->type(), c.type);
    } else {
      // A failed check ends the process, so the attempt is made in a child of the death test.
      EXPECT_DEATH(SolverRegistry<Dtype>::CreateSolver(param), c.message);
    }
  }
}

// Steps and statistics of one weight under a constant gradient, from the
// closed forms of the rules.
TYPED_TEST(RuleCaseTest, WorkedExamples) {
  typedef TypeParam Dtype;
  struct Case {
    const char* description;
    const char* settings;
    double gradient;
    vector<double> steps;
    vector<vector<double> > history;  // after each step, all entries
  };
  // The settings as the solver reads them: single precision.
  const double eps = 1e-6f, rho = 0.95f, b1 = 0.9f, b2 = 0.999f;
  // The default delta, which applies in the examples that set none.
  const double tiny = 1e-8f;
  // The first AdaDelta step divided by the gradient, from zero statistics with g 0.5: sqrt(1e-6 /
  // 0.012501) = 0.00894. With the rate 0.5 the step is 0.5 * 0.5 * 0.00894 = 0.00224.
  const double root = std::sqrt(eps / ((1 - rho) * 0.25 + eps));
  // AdaDelta with rho 0: the statistics hold the latest values only.
  const double d1 = 0.25 * eps / (0.25 + eps);
  // d1 is the square of the first step, about 1e-6, and joins eps in the numerator. The steps
  // therefore grow from 0.001 to about 0.5 * sqrt(2e-6 / 0.25) = 0.00141.
  const double step2 = 0.5 * std::sqrt((d1 + eps) / (0.25 + eps));
  // Adam's second statistic after one and two updates with g 0.5: 0.00025, then 0.999 * 0.00025 +
  // 0.00025 = 0.00049975.
  const double v1 = (1 - b2) * 0.25, v2 = b2 * v1 + v1;
  // Each row needs one history entry per step, and every expected number has to be positive
  // because the tolerances below are multiples of it. RMSProp as an example: the average goes from
  // 0.005 to 0.98 * 0.005 + 0.005 = 0.0099, and the second step is 0.005 / sqrt(0.0099) =
  // 0.0502519.
  const vector<Case> cases = {
      {"Nesterov: the first step is (1 + momentum) times the gradient step",
       "type: 'Nesterov' base_lr: 0.1 momentum: 0.5",
       0.5,
       {0.075, 0.0875},
       {{0.05}, {0.075}}},
      {"Nesterov without momentum is plain gradient descent",
       "type: 'Nesterov' base_lr: 0.1",
       0.5,
       {0.05, 0.05},
       {{0.05}, {0.05}}},
      {"AdaGrad: the first step is about the rate",
       "type: 'AdaGrad' base_lr: 0.1",
       0.5,
       {0.1 * 0.5 / (0.5 + tiny), 0.1 * 0.5 / (std::sqrt(0.5) + tiny)},
       {{0.25}, {0.5}}},
      {"AdaDelta with rho 0.95 and eps 1e-6 from zero statistics",
       "type: 'AdaDelta' base_lr: 0.5 momentum: 0.95 delta: 1e-6",
       0.5,
       {0.5 * 0.5 * root},
       {{(1 - rho) * 0.25, (1 - rho) * 0.25 * root * root}}},
      {"AdaDelta with rho 0 keeps only the latest values",
       "type: 'AdaDelta' base_lr: 1 delta: 1e-6",
       0.5,
       {0.5 * std::sqrt(eps / (0.25 + eps)), step2},
       {{0.25, d1}, {0.25, step2 * step2}}},
      {"RMSProp",
       "type: 'RMSProp' base_lr: 0.01 rms_decay: 0.98",
       0.5,
       {0.0707107, 0.0502519},
       {{0.005}, {0.0099}}},
      {"RMSProp without rms_decay steps by about the rate",
       "type: 'RMSProp' base_lr: 0.01",
       0.5,
       {0.01 * 0.5 / (0.5 + tiny), 0.01 * 0.5 / (0.5 + tiny)},
       {{0.25}, {0.25}}},
      {"Adam",
       "type: 'Adam' base_lr: 0.001 momentum: 0.9 momentum2: 0.999",
       0.5,
       {0.001, 0.001, 0.001},
       {{(1 - b1) * 0.5, v1},
        {b1 * (1 - b1) * 0.5 + (1 - b1) * 0.5, v2},
        {b1 * (b1 * (1 - b1) * 0.5 + (1 - b1) * 0.5) + (1 - b1) * 0.5,
         b2 * v2 + v1}}},
      {"Adam without momentum",
       "type: 'Adam' base_lr: 0.001",
       0.5,
       {0.001, 0.001},
       {{0.5, v1}, {0.5, v2}}},
  };
  // The given values have six significant digits.
  const double kRelative = 5e-6;
  for (int mode = 0; mode < 2; ++mode) {
    Kessra::set_mode(mode == 0 ? Kessra::CPU : Kessra::GPU);
    for (const Case& c : cases) {
      SCOPED_TRACE(string(c.description) + (mode ? " (GPU)" : " (CPU)"));
      // One weight starting at 0 in a linear layer, with the wanted gradient as its loss weight:
      // moving the weight does not change the gradient, which the closed forms rely on.
      std::unique_ptr<Solver<Dtype> > solver(
          SolverRegistry<Dtype>::CreateSolver(
              NetSolver(LayerText("linear", {0}, "", c.gradient),
                        string("lr_policy: 'fixed' ") + c.settings)));
      SGDSolver<Dtype>* sgd = dynamic_cast<SGDSolver<Dtype>*>(solver.get());
      const Blob<Dtype>& weight = *solver->net()->learnable_params()[0];
      for (size_t k = 0; k < c.steps.size(); ++k) {
        solver->Step(1);
        // The net has subtracted the step; the diff still holds it.
        const double step = weight.cpu_diff()[0];
        EXPECT_NEAR(step, c.steps[k], kRelative * c.steps[k]) << "step " << k;
        // An assertion, since the loop below indexes the solver's history by the expected count.
        ASSERT_EQ(sgd->history().size(), c.history[k].size());
        for (size_t b = 0; b < c.history[k].size(); ++b) {
          EXPECT_NEAR(sgd->history()[b]->cpu_data()[0], c.history[k][b],
                      kRelative * c.history[k][b])
              << "step " << k << " history " << b;
        }
      }
    }
  }
}

TYPED_TEST(RuleCaseTest, AdamCorrectionsOfTheFirstUpdates) {
  typedef TypeParam Dtype;
  // The bias corrections of the first three updates under a constant
  // gradient: the step divided by rate * m / (sqrt(v) + eps).
  const vector<double> corrections = {0.316226, 0.235315, 0.202009};
  // 0 trains straight through; 1 and 2 continue in a restored solver. The three expected
  // corrections stay the same, which shows that t comes from the restored iteration and does not
  // begin again at 1.
  for (int resume_at : {0, 1, 2}) {
    SCOPED_TRACE(resume_at);
    TempDir dir;
    const SolverParameter param = NetSolver(
        LayerText("linear", {0}, "", 0.5),
        "type: 'Adam' lr_policy: 'fixed' base_lr: 0.001 momentum: 0.9 "
        "momentum2: 0.999 snapshot_prefix: '" +
            dir.path("run") + "'");
    std::unique_ptr<Solver<Dtype> > solver(
        SolverRegistry<Dtype>::CreateSolver(param));
    solver->Step(resume_at);
    if (resume_at > 0) {
      // A restored solver goes on counting from the restored iteration.
      solver->Snapshot();
      std::unique_ptr<Solver<Dtype> > resumed(
          SolverRegistry<Dtype>::CreateSolver(param));
      resumed->Restore(
          dir.path("run_iter_" + std::to_string(resume_at) + ".solverstate")
              .c_str());
      // After the swap `resumed` holds the old solver and destroys it at the end of this block.
      solver.swap(resumed);
    }
    // Taken after the swap; a pointer from before it would refer to the destroyed solver.
    SGDSolver<Dtype>* sgd = dynamic_cast<SGDSolver<Dtype>*>(solver.get());
    // k is the absolute iteration, so a restored solver is compared from its own place in the list
    // onwards.
    for (int k = resume_at; k < 3; ++k) {
      solver->Step(1);
      const double step = solver->net()->learnable_params()[0]->cpu_diff()[0];
      const double m = sgd->history()[0]->cpu_data()[0];
      const double v = sgd->history()[1]->cpu_data()[0];
      // Solves the Adam step for the correction, using the statistics the update left behind. The
      // rate goes through single precision first, as the solver's setting does.
      const double correction =
          step / (static_cast<double>(static_cast<Dtype>(0.001f)) * m /
                  (std::sqrt(v) + 1e-8));
      EXPECT_NEAR(correction, corrections[k], 1e-6) << "update " << k + 1;
    }
  }
}

// ---- State compatibility between the rules ---------------------------------

TYPED_TEST(RuleCaseTest, StatesRestoreBetweenRulesOfTheSameHistoryCount) {
  typedef TypeParam Dtype;
  // Only the number of history blobs is compared: SGD and the rules with one
  // set read each other's states, AdaDelta and Adam each other's.
  vector<std::pair<string, int> > types = {{"SGD", 1}};
  for (const Rule& rule : kRules)
    types.emplace_back(rule.type, rule.history_sets);
  for (const string format : kFormats) {
    TempDir dir;
    for (const auto& writer_type : types) {
      // No momentum is given, because AdaGrad and RMSProp refuse one. The prefix contains the
      // writer's type, so the writers' files do not overwrite each other.
      const string settings =
          "lr_policy: 'fixed' base_lr: 0.01 snapshot_prefix: '" +
          dir.path(writer_type.first) + "' snapshot_format: " + format;
      std::unique_ptr<Solver<Dtype> > writer(
          SolverRegistry<Dtype>::CreateSolver(NetSolver(
              kResumeLayers, "type: '" + writer_type.first + "' " + settings)));
      writer->Step(2);
      writer->Snapshot();
      // The 2 in the name is the number of iterations the writer has just run.
      const string state =
          dir.path(writer_type.first + "_iter_2" + StateExtension(format));
      const vector<vector<double> > written =
          Histories(dynamic_cast<SGDSolver<Dtype>*>(writer.get()));
      for (const auto& reader_type : types) {
        SCOPED_TRACE(format + ": " + writer_type.first + " into " +
                     reader_type.first);
        std::unique_ptr<Solver<Dtype> > reader(
            SolverRegistry<Dtype>::CreateSolver(
                NetSolver(kResumeLayers,
                          "type: '" + reader_type.first + "' " + settings)));
        // Four types keep one set and two keep two, so of the 36 pairs for each format 20 restore
        // and 16 stop with the message below.
        if (reader_type.second == writer_type.second) {
          reader->Restore(state.c_str());
          EXPECT_EQ(reader->iter(), 2);
          EXPECT_EQ(Histories(dynamic_cast<SGDSolver<Dtype>*>(reader.get())),
                    written);
          // The reader has made no update of its own, so matching weights can only have come from
          // the writer's snapshot.
          EXPECT_EQ(Weights(*reader, 1), Weights(*writer, 1));
        } else {
          EXPECT_DEATH(reader->Restore(state.c_str()),
                       "Incorrect length of history blobs.");
        }
      }
    }
  }
}

}  // namespace
}  // namespace kessra
