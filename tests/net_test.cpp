/*
 * Builds nets from short text descriptions and checks how they are filtered, wired, run forward
 * and backward, and saved and loaded. A test typically parses text with FromText, constructs a
 * Net, fills its inputs, runs ForwardPrefilled and then Backward, and compares blobs, log lines or
 * failure messages with values worked out by hand. Three small layers registered here keep those
 * values easy to follow, and kTinyNet, with its shared weight and two losses, is the net used by
 * the larger part of the tests. The root-solver flag and the CPU/GPU mode outlive a net, so tests
 * that change them in this process set them back. Parameter gradients add up over passes, hence
 * the ClearParamDiffs calls before a backward pass whose gradients are checked.
 */
#include "kessra/net.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/loss_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/check.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/io.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Parses protobuf text into a message of the requested type. The check is EXPECT and not ASSERT
// because ASSERT can be used only in functions returning void; after bad text the caller therefore
// carries on with whatever was parsed, and the text itself is printed to show which description
// was wrong.
template <typename Message>
Message FromText(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

// ---- State filtering --------------------------------------------------------

TEST(NetStateRuleTest, EachConditionDecidesAndLogsWhyItFails) {
  // An empty state or rule text parses to a message of defaults. The expected lines show the phase
  // by its enum number, TRAIN as 0 and TEST as 1. For "level: 2" against "min_level: 3" the rule
  // fails because 2 is below 3, while a level equal to both bounds passes, so both bounds are
  // inclusive.
  const struct {
    const char* state;
    const char* rule;
    bool meets;
    const char* line;  // the one line logged when the rule fails
  } cases[] = {
      {"", "", true, ""},
      {"phase: TEST", "phase: TEST", true, ""},
      {"phase: TEST", "phase: TRAIN", false,
       "The NetState phase (1) differed from the phase (0) specified by a "
       "rule in layer L"},
      {"phase: TRAIN", "phase: TEST", false,
       "The NetState phase (0) differed from the phase (1) specified by a "
       "rule in layer L"},
      {"level: 2", "min_level: 3", false,
       "The NetState level (2) is below the min_level (3) specified by a "
       "rule in layer L"},
      {"level: 2", "max_level: 1", false,
       "The NetState level (2) is above the max_level (1) specified by a "
       "rule in layer L"},
      {"level: 2", "min_level: 2 max_level: 2", true, ""},
      {"", "min_level: 0 max_level: 0", true, ""},
      {"stage: 'a' stage: 'b'", "stage: 'b' stage: 'a'", true, ""},
      {"stage: 'a' stage: 'b'", "stage: 'a' stage: 'c'", false,
       "The NetState did not contain stage 'c' specified by a rule in layer "
       "L"},
      {"stage: 'a'", "stage: 'A'", false,
       "The NetState did not contain stage 'A' specified by a rule in layer "
       "L"},
      {"stage: 'a' stage: 'b'", "not_stage: 'c' not_stage: 'b'", false,
       "The NetState contained a not_stage 'b' specified by a rule in layer "
       "L"},
      {"stage: 'a'", "not_stage: 'a ' not_stage: 'b'", true, ""},
      // The first failing condition is the one reported.
      {"phase: TRAIN level: 5 stage: 'x'",
       "phase: TEST max_level: 1 stage: 'y'", false,
       "The NetState phase (0) differed from the phase (1) specified by a "
       "rule in layer L"},
      {"phase: TRAIN level: 5", "phase: TRAIN max_level: 1 stage: 'y'", false,
       "The NetState level (5) is above the max_level (1) specified by a rule "
       "in layer L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "state {" << c.state << "} rule {" << c.rule << "}");
    const NetState state = FromText<NetState>(c.state);
    const NetStateRule rule = FromText<NetStateRule>(c.rule);
    // The answer must be the same on the root solver and on the others; the flag decides just
    // whether the reason is logged. Each round makes its own LogCapture, so a line from the root
    // round cannot be counted in the next one.
    for (bool root : {true, false}) {
      LogCapture log;
      Kessra::set_root_solver(root);
      const bool meets = Net<float>::StateMeetsRule(state, rule, "L");
      // The flag goes back before the results are looked at, so that later rounds and tests start
      // from the root setting.
      Kessra::set_root_solver(true);
      EXPECT_EQ(c.meets, meets);
      const std::vector<std::string> lines = log.Messages("The NetState");
      // An empty expected line marks a rule that is met. Such cases, and the rounds with the flag
      // off, must log nothing that begins with "The NetState".
      if (root && !std::string(c.line).empty()) {
        EXPECT_EQ(std::vector<std::string>{c.line}, lines);
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

// The state is TEST without stages. train_only goes since its one include fails, not_train stays
// since its one exclude fails, and either stays on its second include. In excluded the stage rule
// fails and the phase rule is met, which drops the layer. The rule after a deciding one is not
// looked at: neither the stage 'never' nor min_level 0 gets a log line.
TEST(NetFilterTest, KeepsTheLayersWhoseRulesAdmitTheState) {
  const NetParameter param = FromText<NetParameter>(
      "name: 'n' input: 'd' force_backward: true state { phase: TEST } "
      "layer { name: 'plain' type: 'T' } "
      "layer { name: 'train_only' type: 'T' include { phase: TRAIN } } "
      "layer { name: 'not_train' type: 'T' exclude { phase: TRAIN } } "
      "layer { name: 'either' type: 'T' include { phase: TRAIN } "
      "        include { phase: TEST } include { stage: 'never' } } "
      "layer { name: 'excluded' type: 'T' exclude { stage: 'x' } "
      "        exclude { phase: TEST } exclude { min_level: 0 } }");
  LogCapture log;
  NetParameter filtered;
  Net<double>::FilterNet(param, &filtered);
  // The expectation starts as a full copy and loses just its layers, so name, input,
  // force_backward and state have to come through the filter untouched. The kept layers, 0, 2 and
  // 3, are copied with their include and exclude rules, which the filter must leave in place as
  // well.
  NetParameter expected = param;
  expected.clear_layer();
  for (int i : {0, 2, 3}) expected.add_layer()->CopyFrom(param.layer(i));
  EXPECT_EQ(expected.DebugString(), filtered.DebugString());
  // One line per rule that failed before the deciding one.
  EXPECT_EQ((std::vector<std::string>{
                "The NetState phase (1) differed from the phase (0) specified "
                "by a rule in layer train_only",
                "The NetState phase (1) differed from the phase (0) specified "
                "by a rule in layer not_train",
                "The NetState phase (1) differed from the phase (0) specified "
                "by a rule in layer either",
                "The NetState did not contain stage 'x' specified by a rule "
                "in layer excluded"}),
            log.Messages("The NetState"));
}

TEST(NetFilterTest, UsesTheDefaultStateAndMayDropEveryLayer) {
  // No state: phase TEST, level 0, no stages.
  const NetParameter param = FromText<NetParameter>(
      "name: 'n' input: 'd' input_dim: 1 input_dim: 2 input_dim: 3 "
      "input_dim: 4 debug_info: true "
      "layer { name: 'a' type: 'T' include { phase: TRAIN } } "
      "layer { name: 'b' type: 'T' include { min_level: 1 } } "
      "layer { name: 'c' type: 'T' include { stage: 's' } }");
  // Layer a fails because TRAIN is not TEST, b because level 0 is below 1, and c because the state
  // has no stage s. The result has no layers but still carries the inputs, their dims and
  // debug_info.
  NetParameter filtered;
  Net<float>::FilterNet(param, &filtered);
  NetParameter expected = param;
  expected.clear_layer();
  EXPECT_EQ(expected.DebugString(), filtered.DebugString());
}

TEST(NetFilterTest, ALayerCannotHaveBothRuleKinds) {
  const NetParameter param = FromText<NetParameter>(
      "layer { name: 'a' type: 'T' include { phase: TRAIN } "
      "        exclude { phase: TEST } }");
  NetParameter filtered;
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression. That is why the parentheses and bars of the failed condition are escaped
  // here and in the tables below, and why nothing the statement does changes this process.
  EXPECT_DEATH(Net<float>::FilterNet(param, &filtered),
               "Check failed: layer_param.include_size\\(\\) == 0 \\|\\| "
               "layer_param.exclude_size\\(\\) == 0 Specify either include "
               "rules or exclude rules; not both.");
}

// ---- Layer types of this test binary
// ------------------------------------------

// y = x W^T + b, the bottom read as num rows. The weight [num_output, K] and
// the bias [num_output] (without bias_term: false) are drawn from a
// generator seeded by the layer's name, so two nets of one description start
// alike.
template <typename Dtype>
class NetTestInnerProductLayer : public Layer<Dtype> {
 public:
  explicit NetTestInnerProductLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  // Creates the parameters once, in the order weight, then bias; the other methods rely on that
  // order and tell a missing bias by the size of blobs_. A bottom of 2 x 3 with num_output 3 gives
  // a 3 x 3 weight and a bias of 3 values.
  void LayerSetUp(const vector<Blob<Dtype>*>& bottom,
                  const vector<Blob<Dtype>*>&) override {
    // Parameters that are already there are kept, with no new draw.
    if (!this->blobs_.empty()) return;
    const InnerProductParameter& ip = this->layer_param_.inner_product_param();
    const int n = ip.num_output();
    this->blobs_.emplace_back(
        new Blob<Dtype>(vector<int>{n, bottom[0]->count(1)}));
    if (ip.bias_term())
      this->blobs_.emplace_back(new Blob<Dtype>(vector<int>{n}));
    // std::hash gives equal results for equal strings within one run of the program, but the
    // standard does not promise the same result in another run. Tests can therefore compare two
    // nets built in the same run, and should not expect particular weight values.
    std::mt19937 engine(
        static_cast<unsigned>(std::hash<string>()(this->layer_param_.name())));
    std::uniform_real_distribution<double> uniform(-1, 1);
    // One generator serves both blobs in turn, so the bias continues the sequence after the
    // weight. Values are drawn as double and narrowed to Dtype, so a float net and a double net
    // start from the same draws up to rounding.
    for (auto& blob : this->blobs_) {
      Dtype* data = blob->mutable_cpu_data();
      for (int i = 0; i < blob->count(); ++i) data[i] = uniform(engine);
    }
  }
  // The row count follows the bottom while the column count comes from the description, so a
  // bottom may change its number of rows between passes. The weight is not resized here: the
  // values per row must stay what LayerSetUp saw.
  void Reshape(const vector<Blob<Dtype>*>& bottom,
               const vector<Blob<Dtype>*>& top) override {
    top[0]->Reshape(vector<int>{
        bottom[0]->shape(0),
        static_cast<int>(
            this->layer_param_.inner_product_param().num_output())});
  }
  const char* type() const override { return "NetTestInnerProduct"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // Each output is a row of x times a row of the weight, plus the bias of that output. With k = 3
  // and n = 3, y[5] is row 1, output 2: bias[2] plus x[3..5] times w[6..8].
  void Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    const int m = bottom[0]->shape(0), k = bottom[0]->count(1),
              n = top[0]->shape(1);
    const Dtype* x = bottom[0]->cpu_data();
    const Dtype* w = this->blobs_[0]->cpu_data();
    Dtype* y = top[0]->mutable_cpu_data();
    for (int r = 0; r < m; ++r) {
      for (int o = 0; o < n; ++o) {
        Dtype sum =
            this->blobs_.size() > 1 ? this->blobs_[1]->cpu_data()[o] : 0;
        for (int i = 0; i < k; ++i) sum += x[r * k + i] * w[o * k + i];
        y[r * n + o] = sum;
      }
    }
  }
  // Parameter gradients are added with +=, while the bottom's gradient is overwritten. The adding
  // is what lets two layers that share a weight both contribute to one gradient, and it also means
  // that a second backward pass without ClearParamDiffs doubles the result.
  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& propagate_down,
                    const vector<Blob<Dtype>*>& bottom) override {
    const int m = bottom[0]->shape(0), k = bottom[0]->count(1),
              n = top[0]->shape(1);
    const Dtype* x = bottom[0]->cpu_data();
    const Dtype* dy = top[0]->cpu_diff();
    if (this->param_propagate_down(0)) {
      Dtype* dw = this->blobs_[0]->mutable_cpu_diff();
      for (int r = 0; r < m; ++r)
        for (int o = 0; o < n; ++o)
          for (int i = 0; i < k; ++i)
            dw[o * k + i] += dy[r * n + o] * x[r * k + i];
    }
    // The size test has to come first: with bias_term false there is no blob 1 to ask about or to
    // write.
    if (this->blobs_.size() > 1 && this->param_propagate_down(1)) {
      Dtype* db = this->blobs_[1]->mutable_cpu_diff();
      for (int r = 0; r < m; ++r)
        for (int o = 0; o < n; ++o) db[o] += dy[r * n + o];
    }
    // The gradient of the bottom is dy times the weight. It is built in a local sum and assigned,
    // so whatever an earlier pass left in the diff does not matter.
    if (propagate_down[0]) {
      const Dtype* w = this->blobs_[0]->cpu_data();
      Dtype* dx = bottom[0]->mutable_cpu_diff();
      for (int r = 0; r < m; ++r) {
        for (int i = 0; i < k; ++i) {
          Dtype sum = 0;
          for (int o = 0; o < n; ++o) sum += dy[r * n + o] * w[o * k + i];
          dx[r * k + i] = sum;
        }
      }
    }
  }
};

// Half the squared distance of the two bottoms, divided by num.
template <typename Dtype>
class NetTestEuclideanLossLayer : public LossLayer<Dtype> {
 public:
  explicit NetTestEuclideanLossLayer(const LayerParameter& param)
      : LossLayer<Dtype>(param) {}
  const char* type() const override { return "NetTestEuclideanLoss"; }

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    // For two 2 x 3 bottoms that differ by 1 everywhere, the sum is 6, and dividing by the 2 rows
    // and then by 2 gives 1.5.
    Dtype sum = 0;
    for (int i = 0; i < bottom[0]->count(); ++i) {
      const Dtype d = bottom[0]->cpu_data()[i] - bottom[1]->cpu_data()[i];
      sum += d * d;
    }
    top[0]->mutable_cpu_data()[0] = sum / bottom[0]->num() / 2;
  }
  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& propagate_down,
                    const vector<Blob<Dtype>*>& bottom) override {
    // Both bottoms may take a gradient, and the two differ in sign alone: the loss grows with
    // bottom 0 where bottom 1 is smaller, and shrinks with bottom 1 there.
    for (int b = 0; b < 2; ++b) {
      if (!propagate_down[b]) continue;
      // The derivative of d * d / (2 * num) is d / num, so the factor 2 cancels. The diff of the
      // top scales the result, which is how a loss weighted by 0.5 passes half the gradient down.
      const Dtype alpha =
          (b == 0 ? 1 : -1) * top[0]->cpu_diff()[0] / bottom[0]->num();
      Dtype* diff = bottom[b]->mutable_cpu_diff();
      for (int i = 0; i < bottom[0]->count(); ++i) {
        diff[i] = alpha * (bottom[0]->cpu_data()[i] - bottom[1]->cpu_data()[i]);
      }
    }
  }
};

// A 2 x 3 top of constants without bottoms that parallel nets may share.
template <typename Dtype>
class NetTestSourceLayer : public Layer<Dtype> {
 public:
  explicit NetTestSourceLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  void Reshape(const vector<Blob<Dtype>*>&,
               const vector<Blob<Dtype>*>& top) override {
    top[0]->Reshape(vector<int>{2, 3});
  }
  const char* type() const override { return "NetTestSource"; }
  // This is what allows a worker net to take over the root net's layer object instead of creating
  // one; the inner product above does not override it. The layer keeps no state of its own between
  // passes.
  bool ShareInParallel() const override { return true; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>&,
                   const vector<Blob<Dtype>*>& top) override {
    // The six values are 0 to 5 in order, which the serialized-output test further down relies on.
    for (int i = 0; i < top[0]->count(); ++i) {
      top[0]->mutable_cpu_data()[i] = Dtype(i);
    }
  }
  void Backward_cpu(const vector<Blob<Dtype>*>&, const vector<bool>&,
                    const vector<Blob<Dtype>*>&) override {}
};

// Registration makes the class available to descriptions under the name given here, which is the
// class name without its Layer ending. Without it a net that names the type stops with "Unknown
// layer type".
REGISTER_LAYER_CLASS(NetTestInnerProduct);
REGISTER_LAYER_CLASS(NetTestEuclideanLoss);
REGISTER_LAYER_CLASS(NetTestSource);

// Two inner products sharing their weight w, each with its own bias, and
// two losses; h and target have two readers each, so the net holds two
// split layers.
const char kTinyNet[] =
    "name: 'tiny' force_backward: true "
    "input: 'data' input_shape { dim: 2 dim: 3 } "
    "input: 'target' input_shape { dim: 2 dim: 3 } "
    "layer { name: 'ip1' type: 'NetTestInnerProduct' bottom: 'data' top: 'h' "
    "        param { name: 'w' } inner_product_param { num_output: 3 } } "
    "layer { name: 'ip2' type: 'NetTestInnerProduct' bottom: 'h' top: 'out' "
    "        param { name: 'w' } inner_product_param { num_output: 3 } } "
    "layer { name: 'loss' type: 'NetTestEuclideanLoss' bottom: 'out' "
    "        bottom: 'target' top: 'loss' } "
    "layer { name: 'loss_h' type: 'NetTestEuclideanLoss' bottom: 'h' "
    "        bottom: 'target' top: 'loss_h' loss_weight: 0.5 }";

// Fills the first two inputs from fixed seeds, so two nets with inputs of the same shape get the
// same values and their losses can be compared. The seeds differ so that data and target are not
// equal. The net must have at least two inputs; blobs that were reshaped are filled at their
// current size.
template <typename Dtype>
void FillTinyInputs(Net<Dtype>* net) {
  FillGaussian(net->input_blobs()[0], 0, 1, kTestSeed);
  FillGaussian(net->input_blobs()[1], 0, 1, kTestSeed + 1);
}

// Joins the values or the gradients of the blobs into one list, blob after blob. Everything
// becomes double, so results of float and double nets can be compared with each other and with
// plain numbers. The gradient test depends on this order when it walks the blobs with a running
// index.
template <typename Dtype>
vector<double> AllValues(const vector<Blob<Dtype>*>& blobs, bool diff) {
  vector<double> values;
  for (Blob<Dtype>* blob : blobs) {
    const vector<Dtype> v = diff ? Diff(*blob) : Data(*blob);
    values.insert(values.end(), v.begin(), v.end());
  }
  return values;
}

// Goes over params(), where a shared parameter appears once for the layer that owns it and once
// for each sharer. For the tiny net that makes 9 + 3 + 9 + 3 = 24 values, against 15 from
// learnable_params().
template <typename Dtype>
vector<double> ParamValues(const Net<Dtype>& net) {
  vector<Blob<Dtype>*> blobs;
  for (const auto& p : net.params()) blobs.push_back(p.get());
  return AllValues(blobs, false);
}

// ---- Construction
// -------------------------------------------------------------

TEST(NetInitTest, BuildsInputsLayersAndOutputs) {
  // The capture must exist before the net, since the lines checked below are written while the net
  // is being constructed.
  LogCapture log;
  Net<float> net(FromText<NetParameter>(kTinyNet));
  EXPECT_EQ("tiny", net.name());
  EXPECT_EQ(TEST, net.phase());
  // Blobs with two readers get a split layer: target right at the start, because it is an input,
  // and h directly after ip1, which produces it. The added name joins the blob, its producer and
  // the position there: h is top 0 of ip1, target is input 1. Later tests count layers with these
  // splits included, so ip1 is layer 1 and ip2 is layer 3.
  EXPECT_EQ((vector<string>{"target_input_1_split", "ip1", "h_ip1_0_split",
                            "ip2", "loss", "loss_h"}),
            net.layer_names());
  // Blob indices follow creation order: the inputs first, then the tops of each layer. This puts h
  // at 4, out at 7 and the two losses at 8 and 9, the indices used in the checks below.
  EXPECT_EQ((vector<string>{"data", "target", "target_input_1_split_0",
                            "target_input_1_split_1", "h", "h_ip1_0_split_0",
                            "h_ip1_0_split_1", "out", "loss", "loss_h"}),
            net.blob_names());
  EXPECT_EQ((vector<int>{0, 1}), net.input_blob_indices());
  EXPECT_EQ((vector<int>{2, 3}), net.input_blobs()[0]->shape());
  // Outputs in name order.
  EXPECT_EQ((vector<int>{8, 9}), net.output_blob_indices());
  EXPECT_EQ(2, net.num_outputs());
  // There is one weight per blob, 0 for those that are no loss. Blob 8 gets the default weight 1
  // of a loss layer, since the description gives none, and blob 9 the 0.5 it asks for.
  EXPECT_EQ((vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0.5}),
            net.blob_loss_weights());
  for (const auto& layer : net.layers()) {
    EXPECT_EQ(TEST, layer->layer_param().phase());
  }
  EXPECT_EQ(1u, log.Messages("Initializing net from parameters: ").size());
  EXPECT_EQ((vector<string>{"This network produces output loss",
                            "This network produces output loss_h"}),
            log.Messages("This network produces output "));
  EXPECT_EQ(
      (vector<string>{"    with loss weight 1", "    with loss weight 0.5"}),
      log.Messages("    with loss weight"));
  EXPECT_EQ(1u, log.Messages("Network initialization done.").size());
  // Looking up an unknown name is not an error: the lookups give a null pointer, so a caller has
  // to test the result or ask has_blob first.
  EXPECT_TRUE(net.has_blob("h_ip1_0_split_1"));
  EXPECT_FALSE(net.has_blob("nothing"));
  EXPECT_EQ(nullptr, net.blob_by_name("nothing"));
  EXPECT_EQ(nullptr, net.layer_by_name("nothing"));
  EXPECT_EQ(net.blobs()[4], net.blob_by_name("h"));
  EXPECT_EQ(net.layers()[3], net.layer_by_name("ip2"));
}

TEST(NetInitTest, ReportsTheRunningMemoryOfTheTopsAndTheSharedParameters) {
  // Top elements per layer: the target split 12, ip1 6, the h split 12,
  // ip2 6 and the two losses 1 each; the inputs do not count.
  const vector<string> float_lines = {
      "Memory required for data: 48",  "Memory required for data: 72",
      "Memory required for data: 120", "Memory required for data: 144",
      "Memory required for data: 148", "Memory required for data: 152"};
  const vector<string> double_lines = {
      "Memory required for data: 96",  "Memory required for data: 144",
      "Memory required for data: 240", "Memory required for data: 288",
      "Memory required for data: 296", "Memory required for data: 304"};
  LogCapture log;
  { Net<float> net(FromText<NetParameter>(kTinyNet)); }
  EXPECT_EQ(float_lines, log.Messages("Memory required for data: "));
  EXPECT_EQ((vector<string>{"Sharing parameters 'w' owned by layer 'ip1', "
                            "param index 0"}),
            log.Messages("Sharing parameters "));
  // Drops the lines of the float net, which would otherwise stand before those of the double net
  // in the next comparison.
  log.Clear();
  { Net<double> net(FromText<NetParameter>(kTinyNet)); }
  EXPECT_EQ(double_lines, log.Messages("Memory required for data: "));
}

TEST(NetInitTest, TakesThePhaseAndInputShapesFromTheDescription) {
  // The cases cover the older form with four dims per input, one shape message per input, and no
  // inputs at all. An empty input_shape gives a blob without axes. Where the text has no state,
  // the phase is TEST.
  const struct {
    const char* text;
    Phase phase;
    vector<vector<int>> input_shapes;
  } cases[] = {
      {"input: 'a' input_dim: 1 input_dim: 3 input_dim: 4 input_dim: 5 "
       "input: 'b' input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 "
       "state { phase: TRAIN }",
       TRAIN,
       {{1, 3, 4, 5}, {1, 1, 1, 1}}},
      {"input: 'a' input_shape { dim: 7 } input: 'b' input_shape { } ",
       TEST,
       {{7}, {}}},
      {"", TEST, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NetParameter param = FromText<NetParameter>(c.text);
    // The layer src states no phase and must receive the net's, while fixed states TEST and must
    // keep it even in the TRAIN net. Appending both here also gives each case the two unread tops
    // counted at the end.
    param.add_layer()->CopyFrom(
        FromText<LayerParameter>("name: 'src' type: 'NetTestSource' top: 's'"));
    param.add_layer()->CopyFrom(FromText<LayerParameter>(
        "name: 'fixed' type: 'NetTestSource' top: 't' phase: TEST"));
    Net<double> net(param);
    EXPECT_EQ(c.phase, net.phase());
    EXPECT_EQ(c.phase, net.layers()[0]->layer_param().phase());
    EXPECT_EQ(TEST, net.layers()[1]->layer_param().phase());
    // This one is ASSERT because the loop below indexes the net's inputs by the expected count.
    ASSERT_EQ(c.input_shapes.size(), net.input_blobs().size());
    for (size_t i = 0; i < c.input_shapes.size(); ++i) {
      EXPECT_EQ(c.input_shapes[i], net.input_blobs()[i]->shape());
      EXPECT_EQ(static_cast<int>(i), net.input_blob_indices()[i]);
    }
    // Unread inputs are outputs too.
    EXPECT_EQ(static_cast<int>(c.input_shapes.size()) + 2, net.num_outputs());
  }
}

TEST(NetInitTest, ConnectsInPlaceTopsAndAutomaticTops) {
  Net<float> net(FromText<NetParameter>(
      "input: 'x' input_shape { dim: 2 dim: 3 } "
      "input: 'y' input_shape { dim: 2 dim: 3 } "
      "layer { name: 'relu' type: 'ReLU' bottom: 'x' top: 'x' } "
      "layer { name: 'loss' type: 'NetTestEuclideanLoss' bottom: 'x' "
      "        bottom: 'y' }"));
  // The in-place top is the input blob; the loss top is made for the loss.
  EXPECT_EQ((vector<string>{"x", "y", "(automatic)"}), net.blob_names());
  // Comparing addresses shows that the in-place top is the very blob that holds the input, not a
  // copy with the same name. It is also why the list of blob names has x once.
  EXPECT_EQ(net.blobs()[0].get(), net.top_vecs()[0][0]);
  // The loss layer names no top, so the net adds one, a scalar without axes that still gets the
  // default loss weight 1. It is not counted among the outputs, so the value is obtained from the
  // loss argument of ForwardPrefilled or through top_vecs.
  EXPECT_EQ(0, net.top_vecs()[1][0]->num_axes());
  EXPECT_EQ(1.f, net.blob_loss_weights()[2]);
  EXPECT_EQ(0, net.num_outputs());
  FillTinyInputs(&net);
  // The loss is half a mean of squares and cannot be negative, so -1 would show that the call did
  // not write its result.
  float loss = -1;
  net.ForwardPrefilled(&loss);
  EXPECT_EQ(net.top_vecs()[1][0]->cpu_data()[0], loss);
}

TEST(NetInitTest, StopsOnMalformedDescriptions) {
  // The messages are regular expressions, and the numbers in them come from the text: two inputs
  // need 2 * 4 = 8 dims and seven are given, hence "8 vs. 7". A top that repeats an existing blob
  // name is accepted just when it is in place: layer b writes x while reading x2, and is refused.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"input: 'x' input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 "
       "input_shape { dim: 1 }",
       "Check failed: param.input_dim_size\\(\\) == 0 \\|\\| "
       "param.input_shape_size\\(\\) == 0 Must specify either input_shape OR "
       "deprecated input_dim, not both."},
      {"input: 'x' input: 'y' input_dim: 1 input_dim: 1 input_dim: 1 "
       "input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1",
       "Check failed: param.input_size\\(\\) \\* 4 == "
       "param.input_dim_size\\(\\) "
       "\\(8 vs. 7\\) Incorrect input blob dimension specifications."},
      {"input: 'x' input: 'y' input_shape { dim: 1 }",
       "Check failed: param.input_size\\(\\) == param.input_shape_size\\(\\) "
       "\\(2 vs. 1\\) Exactly one input_shape must be specified per input."},
      {"input: 'x' input_shape { dim: 1 } input: 'x' input_shape { dim: 1 }",
       "Top blob 'x' produced by multiple sources."},
      {"layer { name: 'a' type: 'NetTestSource' top: 's' } "
       "layer { name: 'b' type: 'NetTestSource' top: 's' }",
       "Top blob 's' produced by multiple sources."},
      {"input: 'x' input_shape { dim: 2 dim: 3 } "
       "layer { name: 'a' type: 'NetTestInnerProduct' bottom: 'x' top: 'x2' "
       "        inner_product_param { num_output: 1 } } "
       "layer { name: 'b' type: 'NetTestInnerProduct' bottom: 'x2' top: 'x' "
       "        inner_product_param { num_output: 1 } }",
       "Top blob 'x' produced by multiple sources."},
      {"input: 'x' input_shape { dim: 2 } "
       "layer { name: 'a' type: 'NetTestInnerProduct' bottom: 'nothing' "
       "        top: 'y' }",
       "Unknown bottom blob 'nothing' \\(layer 'a', bottom index 0\\)"},
      {"input: 'x' input_shape { dim: 2 dim: 3 } "
       "layer { name: 'a' type: 'NetTestInnerProduct' bottom: 'x' top: 'y' "
       "        propagate_down: true propagate_down: false "
       "        inner_product_param { num_output: 1 } }",
       "Check failed: layer_param.propagate_down_size\\(\\) == "
       "layer_param.bottom_size\\(\\) \\(2 vs. 1\\) propagate_down param must "
       "be specified either 0 or bottom_size times "},
      {"input: 'x' input_shape { dim: 2 dim: 3 } "
       "layer { name: 'single' type: 'NetTestInnerProduct' bottom: 'x' "
       "        top: 'y' param { } param { } inner_product_param { "
       "        num_output: 1 bias_term: false } }",
       "Check failed: param_size <= num_param_blobs \\(2 vs. 1\\) Too many "
       "params specified for layer single"},
      {"input: 'x' input_shape { dim: 2 dim: 3 } "
       "layer { name: 'a' type: 'NoSuchLayerType' bottom: 'x' top: 'y' }",
       "Unknown layer type: NoSuchLayerType"},
      {"input: 'x' input_shape { dim: 2 dim: 3 } "
       "layer { name: 'a' type: 'NetTestInnerProduct' bottom: 'x' top: 'y' "
       "        loss_weight: 1 loss_weight: 2 "
       "        inner_product_param { num_output: 1 } }",
       "loss_weight must be unspecified or specified once per top blob."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NetParameter param = FromText<NetParameter>(c.text);
    EXPECT_DEATH(Net<float> net(param), c.message);
  }
}

TEST(NetInitTest, ANetOfAFurtherSolverTakesOverTheSharedLayers) {
  const NetParameter param = FromText<NetParameter>(
      "layer { name: 'src' type: 'NetTestSource' top: 's' } "
      "layer { name: 'ip' type: 'NetTestInnerProduct' bottom: 's' top: 'y' "
      "        inner_product_param { num_output: 2 } }");
  // The root net has to be built first and under the root flag, because the worker takes layers
  // from it.
  Net<float> root(param);
  Kessra::set_root_solver(false);
  LogCapture log;
  Net<float> worker(param, &root);
  Kessra::set_root_solver(true);
  // The shared layer is one object in both nets. The top blob is still the worker's own, created
  // with the shape 2 x 3, as the log line further down reports. The inner product is not
  // shareable, so the worker creates a separate one.
  EXPECT_EQ(root.layers()[0], worker.layers()[0]);
  EXPECT_TRUE(worker.layers()[0]->IsShared());
  EXPECT_NE(root.layers()[1], worker.layers()[1]);
  EXPECT_EQ((vector<int>{2, 3}), worker.top_vecs()[0][0]->shape());
  EXPECT_EQ((vector<string>{"Sharing layer src from root net"}),
            log.Messages("Sharing layer"));
  EXPECT_EQ((vector<string>{"Created top blob 0 (shape: 2 3 (6)) for shared "
                            "layer src"}),
            log.Messages("Created top blob"));
  EXPECT_TRUE(log.Messages("Creating Layer").empty());
  // The flag is cleared inside the death statement, so it changes in the child process alone and
  // needs no reset here. With the flag off and no root net to take layers from, construction
  // stops.
  EXPECT_DEATH(
      {
        Kessra::set_root_solver(false);
        Net<float> orphan(param);
      },
      "Check failed: Kessra::root_solver\\(\\) \\|\\| root_net_ root_net_ "
      "needs to be set for all non-root solvers");
}

// ---- The backward plan
// ----------------------------------------------------------

TEST(NetBackwardPlanTest, PrunesLayersThatLeadToNoLossOrNeedNoGradient) {
  // Both ip and side read f, so a split follows frozen and the layers are frozen, split, ip, side,
  // loss. The frozen layer has learning rates of 0 and its input needs no gradient, so nothing up
  // to f needs one. The layer side does learn, but its top leads to no loss. That leaves ip, for
  // its own parameters, and loss.
  const char kBody[] =
      "input: 'data' input_shape { dim: 2 dim: 3 } "
      "input: 'target' input_shape { dim: 2 dim: 3 } "
      "layer { name: 'frozen' type: 'NetTestInnerProduct' bottom: 'data' "
      "        top: 'f' param { lr_mult: 0 } param { lr_mult: 0 } "
      "        inner_product_param { num_output: 3 } } "
      "layer { name: 'ip' type: 'NetTestInnerProduct' bottom: 'f' top: 'out' "
      "        inner_product_param { num_output: 3 } } "
      "layer { name: 'side' type: 'NetTestInnerProduct' bottom: 'f' "
      "        top: 'side' inner_product_param { num_output: 3 } } "
      "layer { name: 'loss' type: 'NetTestEuclideanLoss' bottom: 'out' "
      "        bottom: 'target' top: 'loss' } ";
  // Here ip would learn and its top leads towards the loss, but stop refuses to pass a gradient to
  // its bottom. The layer stop itself still takes part although its rates are 0, because its
  // bottom comes from a layer that learns.
  const char kBlocked[] =
      "input: 'data' input_shape { dim: 2 dim: 3 } "
      "input: 'target' input_shape { dim: 2 dim: 3 } "
      "layer { name: 'ip' type: 'NetTestInnerProduct' bottom: 'data' top: 'a' "
      "        inner_product_param { num_output: 3 } } "
      "layer { name: 'stop' type: 'NetTestInnerProduct' bottom: 'a' top: 'b' "
      "        propagate_down: false param { lr_mult: 0 } param { lr_mult: 0 } "
      "        inner_product_param { num_output: 3 } } "
      "layer { name: 'loss' type: 'NetTestEuclideanLoss' bottom: 'b' "
      "        bottom: 'target' top: 'loss' } ";
  // The lines are listed in the order they are logged, from the last layer to the first, while the
  // flags are in layer order. With force_backward the lines stay those of the unforced plan and
  // just the flags turn true, so the log alone does not tell which layers run backward.
  const struct {
    string text;
    vector<string> lines;
    vector<bool> layer_need_backward;
  } cases[] = {
      {kBody,
       {"loss needs backward computation.",
        "side does not need backward computation.",
        "ip needs backward computation.",
        "f_frozen_0_split does not need backward computation.",
        "frozen does not need backward computation."},
       {false, false, true, false, true}},
      {string(kBody) + "force_backward: true",
       {"loss needs backward computation.",
        "side does not need backward computation.",
        "ip needs backward computation.",
        "f_frozen_0_split does not need backward computation.",
        "frozen does not need backward computation."},
       {true, true, true, true, true}},
      // propagate_down false on stop's bottom cuts ip off from the loss.
      {kBlocked,
       {"loss needs backward computation.", "stop needs backward computation.",
        "ip does not need backward computation."},
       {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    Net<float> net(FromText<NetParameter>(c.text));
    EXPECT_EQ(c.lines, log.MessagesEndingWith(" backward computation."));
    EXPECT_EQ(c.layer_need_backward, net.layer_need_backward());
  }
  {
    Net<float> forced(
        FromText<NetParameter>(string(kBody) + "force_backward: true"));
    // Forced backward reaches every bottom but the label of a loss, and
    // every parameter, even those that do not learn.
    EXPECT_EQ((vector<bool>{true, false}), forced.bottom_need_backward()[4]);
    EXPECT_EQ((vector<bool>{true}), forced.bottom_need_backward()[0]);
    EXPECT_TRUE(forced.layers()[0]->param_propagate_down(0));
    Net<float> plain(FromText<NetParameter>(kBody));
    // Layer 0 is frozen and layer 2 is ip. The bottom of ip needs no gradient because everything
    // above it is frozen, even though ip runs backward for its own weights.
    EXPECT_EQ((vector<bool>{false}), plain.bottom_need_backward()[0]);
    EXPECT_FALSE(plain.layers()[0]->param_propagate_down(0));
    EXPECT_EQ((vector<bool>{false}), plain.bottom_need_backward()[2]);
  }
}

// ---- Parameter sharing
// ------------------------------------------------------------

TEST(NetParamTest, SharesParametersByName) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  // ip1: w, bias; ip2: w (shared), bias.
  ASSERT_EQ(4u, net.params().size());
  // An owner has -1 and a sharer has the index of its owner in params(), so the third entry, ip2's
  // w, points at entry 0. Learnable parameters leave the sharer out, which moves ip2's bias from
  // index 3 in params() to index 2 there.
  EXPECT_EQ((vector<int>{-1, -1, 0, -1}), net.param_owners());
  ASSERT_EQ(3u, net.learnable_params().size());
  EXPECT_EQ(net.params()[0].get(), net.learnable_params()[0]);
  EXPECT_EQ(net.params()[3].get(), net.learnable_params()[2]);
  EXPECT_EQ(1u, net.param_names_index().size());
  EXPECT_EQ(0, net.param_names_index().at("w"));
  // Owner and sharer use the same memory for values and for gradients. Both backward passes
  // therefore add into one gradient, and a single update reaches both layers.
  EXPECT_EQ(net.params()[0]->data(), net.params()[2]->data());
  EXPECT_EQ(net.params()[0]->diff(), net.params()[2]->diff());
  EXPECT_EQ((vector<float>{1, 1, 1}), net.params_lr());
  EXPECT_EQ((vector<bool>{false, false, false}), net.has_params_lr());

  // One gradient, cleared and applied once for both layers.
  FillTinyInputs(&net);
  net.ForwardPrefilled();
  net.Backward();
  // Both are copies taken before Update, which changes the values in place by subtracting the
  // gradient. Were the shared weight updated once per layer, the result would be weight - 2 * grad
  // and the comparison would fail.
  const vector<float> weight = Data(*net.params()[0]);
  const vector<float> grad = Diff(*net.params()[0]);
  net.Update();
  for (size_t i = 0; i < weight.size(); ++i) {
    EXPECT_FLOAT_EQ(weight[i] - grad[i], net.params()[2]->cpu_data()[i]);
  }
  // All four entries are read, the sharer included, so that a gradient left behind in either view
  // of the weight would be seen.
  net.ClearParamDiffs();
  EXPECT_EQ(
      vector<double>(9 + 3 + 9 + 3, 0),
      AllValues(
          vector<Blob<float>*>{net.params()[0].get(), net.params()[1].get(),
                               net.params()[2].get(), net.params()[3].get()},
          true));
}

TEST(NetParamTest, MultipliersAndShapesOfSharedParameters) {
  // Writes one layer description that reads x and has no bias. The input has 6 columns, so k_out
  // outputs give a weight of k_out x 6: 12 values for 2 outputs and 18 for 3.
  auto layer = [](const string& name, int k_out, const string& settings) {
    return "layer { name: '" + name +
           "' type: 'NetTestInnerProduct' "
           "bottom: 'x' top: '" +
           name + "' " + settings +
           " inner_product_param { num_output: " + std::to_string(k_out) +
           " bias_term: false } } ";
  };
  const string input = "input: 'x' input_shape { dim: 2 dim: 6 } ";
  // A multiplier given by one of the sharers holds for the shared parameter, whichever layer gives
  // it; where both give one, the two must agree. By default shapes must be equal. PERMISSIVE
  // compares the counts alone, so 3 x 6 against 2 x 6 still fails, as 18 against 12.
  const struct {
    string text;
    vector<float> lr, decay;
    vector<bool> has_lr, has_decay;
    const char* death;
  } cases[] = {
      {input + layer("a", 2, "param { name: 'w' }") +
           layer("b", 2, "param { name: 'w' lr_mult: 2 decay_mult: 0 }"),
       {2},
       {0},
       {true},
       {true},
       nullptr},
      {input + layer("a", 2, "param { name: 'w' lr_mult: 0 }") +
           layer("b", 2, "param { name: 'w' }"),
       {0},
       {1},
       {true},
       {false},
       nullptr},
      {input + layer("a", 2, "param { name: '' }") +
           layer("b", 2, "param { name: '' }"),
       {1, 1},
       {1, 1},
       {false, false},
       {false, false},
       nullptr},
      {input + layer("a", 2, "param { name: 'w' lr_mult: 2 }") +
           layer("b", 2, "param { name: 'w' lr_mult: 3 }"),
       {},
       {},
       {},
       {},
       "Check failed: param_spec->lr_mult\\(\\) == "
       "params_lr_\\[learnable_param_id\\] \\(3 vs. 2\\) Shared param 'w' has "
       "mismatched lr_mult."},
      {input + layer("a", 2, "param { name: 'w' decay_mult: 2 }") +
           layer("b", 2, "param { name: 'w' decay_mult: 3 }"),
       {},
       {},
       {},
       {},
       "Shared param 'w' has mismatched decay_mult."},
      {input + layer("a", 2, "param { name: 'w' }") +
           layer("b", 3, "param { name: 'w' }"),
       {},
       {},
       {},
       {},
       "Check failed: this_blob->shape\\(\\) == owner_blob->shape\\(\\) Cannot "
       "share param 'w' owned by layer 'a' with layer 'b'; shape mismatch.  "
       "Owner layer param shape is 2 6 \\(12\\); sharing layer expects shape "
       "3 6 \\(18\\)"},
      {input + layer("a", 2, "param { name: 'w' }") +
           layer("b", 3, "param { name: 'w' share_mode: PERMISSIVE }"),
       {},
       {},
       {},
       {},
       "Check failed: this_blob->count\\(\\) == owner_blob->count\\(\\) \\(18 "
       "vs. 12\\) Cannot share param 'w' owned by layer 'a' with layer 'b'; "
       "count mismatch.  Owner layer param shape is 2 6 \\(12\\); sharing "
       "layer shape is 3 6 \\(18\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NetParameter param = FromText<NetParameter>(c.text);
    // A case with a message is expected to stop during construction, so there is no net to look at
    // and the other columns stay empty.
    if (c.death) {
      EXPECT_DEATH(Net<float> net(param), c.death);
      continue;
    }
    Net<float> net(param);
    EXPECT_EQ(c.lr, net.params_lr());
    EXPECT_EQ(c.decay, net.params_weight_decay());
    EXPECT_EQ(c.has_lr, net.has_params_lr());
    EXPECT_EQ(c.has_decay, net.has_params_decay());
  }
}

TEST(NetParamTest, APermissiveSharerKeepsItsShapeOverTheOwnersMemory) {
  // Layer a maps 6 columns to 2 outputs and b maps 2 columns to 6, so the weights are 2 x 6 and 6
  // x 2, with 12 values each. Equal counts are what permissive sharing asks for, and each layer
  // goes on indexing the same memory by its own shape.
  Net<float> net(FromText<NetParameter>(
      "input: 'x' input_shape { dim: 1 dim: 6 } "
      "input: 'z' input_shape { dim: 1 dim: 2 } "
      "layer { name: 'a' type: 'NetTestInnerProduct' bottom: 'x' top: 'a' "
      "        param { name: 'w' } inner_product_param { num_output: 2 "
      "        bias_term: false } } "
      "layer { name: 'b' type: 'NetTestInnerProduct' bottom: 'z' top: 'b' "
      "        param { name: 'w' share_mode: PERMISSIVE } "
      "        inner_product_param { num_output: 6 bias_term: false } }"));
  EXPECT_EQ((vector<int>{2, 6}), net.params()[0]->shape());
  EXPECT_EQ((vector<int>{6, 2}), net.params()[1]->shape());
  EXPECT_EQ(net.params()[0]->data(), net.params()[1]->data());
}

// ---- Running
// --------------------------------------------------------------------

template <typename TypeParam>
class NetGradientTest : public MultiModeTest<TypeParam> {};
// Every test of this suite runs once for each entry of AllModesAndTypes, with the number type
// taken from TypeParam.
TYPED_TEST_SUITE(NetGradientTest, AllModesAndTypes, ModeAndTypeNames);

// Central differences of the net's loss against the gradients of one
// backward pass: for the data input and for every learnable parameter,
// the shared weight included.
TYPED_TEST(NetGradientTest, BackwardMatchesCentralDifferencesOfTheLoss) {
  typedef typename TypeParam::Dtype Dtype;
  Net<Dtype> net(FromText<NetParameter>(kTinyNet));
  FillTinyInputs(&net);
  // The blobs to check are the data input and the three learnable parameters, 6 + 9 + 3 + 3 = 21
  // values. The target is left out: it is the label bottom of both losses, which even a forced
  // backward pass does not reach.
  vector<Blob<Dtype>*> checked{net.input_blobs()[0]};
  for (Blob<Dtype>* p : net.learnable_params()) checked.push_back(p);

  net.ClearParamDiffs();
  Dtype loss = 0;
  net.ForwardPrefilled(&loss);
  net.Backward();
  EXPECT_GT(loss, 0);
  // The gradients are copied out now, and in the same blob order as the loop below, so that index
  // addresses both.
  const vector<double> analytic = AllValues(checked, true);

  // Float needs a larger step because the difference of two nearly equal losses loses digits, and
  // dividing by a tiny step enlarges that error. Double keeps enough digits for 1e-4, where the
  // error of the difference formula itself is smaller and a tighter tolerance holds.
  const double step = sizeof(Dtype) == sizeof(float) ? 1e-2 : 1e-4;
  const double tolerance = sizeof(Dtype) == sizeof(float) ? 1e-2 : 1e-6;
  size_t index = 0;
  for (Blob<Dtype>* blob : checked) {
    for (int i = 0; i < blob->count(); ++i, ++index) {
      const Dtype original = blob->cpu_data()[i];
      Dtype plus = 0, minus = 0;
      // A change to the shared weight is seen by ip1 and ip2 at once, so the difference measures
      // the combined effect. It can match only if the backward pass added the contributions of
      // both layers.
      blob->mutable_cpu_data()[i] = original + step;
      net.ForwardPrefilled(&plus);
      blob->mutable_cpu_data()[i] = original - step;
      net.ForwardPrefilled(&minus);
      // The value is restored before the next element, since each difference has to vary one
      // element alone.
      blob->mutable_cpu_data()[i] = original;
      const double numeric = (plus - minus) / (2 * step);
      // The floor of 1 makes the tolerance absolute for small gradients and relative for large
      // ones. In float a gradient of 0.1 may be off by 0.01 and one of 5 by 0.05; without the
      // floor, gradients near zero would fail on rounding.
      const double scale =
          std::max({1.0, std::fabs(numeric), std::fabs(analytic[index])});
      EXPECT_NEAR(numeric, analytic[index], tolerance * scale)
          << "element " << i << " of checked blob " << index - i;
    }
  }
}

TYPED_TEST(NetGradientTest, GradientsAccumulateUntilCleared) {
  typedef typename TypeParam::Dtype Dtype;
  Net<Dtype> net(FromText<NetParameter>(kTinyNet));
  FillTinyInputs(&net);
  net.ClearParamDiffs();
  // The empty list leaves the inputs as they were filled. As Update is not called between the two
  // passes, the weights are the same in both, and the second must add the same gradient again.
  net.ForwardBackward({});
  const vector<double> once = AllValues(net.learnable_params(), true);
  net.ForwardBackward({});
  const vector<double> twice = AllValues(net.learnable_params(), true);
  for (size_t i = 0; i < once.size(); ++i) {
    EXPECT_NEAR(2 * once[i], twice[i],
                1e-4 * std::max(1.0, std::fabs(once[i])));
  }
  net.ClearParamDiffs();
  EXPECT_EQ(vector<double>(once.size(), 0),
            AllValues(net.learnable_params(), true));
}

// A blob that changed shape since the forward pass would have the layers
// read past what that pass sized (tops, masks, statistics): the backward
// pass is refused, naming the blob, before any layer runs, and a forward
// pass or a reshape makes it possible again.
TEST(NetBackwardTest, RefusesBlobsReshapedSinceTheForwardPass) {
  // Joined to each expected message below, which starts with the old and the new shape and their
  // counts.
  const char kAgain[] =
      " since the last forward pass; run forward (or reshape) before backward.";
  const struct {
    const char* blob;  // a blob name, or "w" for ip1's shared weight
    vector<int> shape;
    string message;
  } cases[] = {
      {"data",
       {4, 3},
       string("Blob 'data' changed shape from 2 3 (6) to 4 3 (12)") + kAgain},
      // The same count in another shape is refused too.
      {"data",
       {3, 2},
       string("Blob 'data' changed shape from 2 3 (6) to 3 2 (6)") + kAgain},
      {"out",
       {2, 4},
       string("Blob 'out' changed shape from 2 3 (6) to 2 4 (8)") + kAgain},
      {"w",
       {9},
       string("Parameter w of layer 'ip1' changed shape from 3 3 (9) to 9 "
              "(9)") +
           kAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Net<float> net(FromText<NetParameter>(kTinyNet));
    FillTinyInputs(&net);
    net.ForwardPrefilled();
    Blob<float>* blob = string(c.blob) == "w" ? net.params()[0].get()
                                              : net.blob_by_name(c.blob).get();
    // Copied before the reshape, because the shape has to be put back afterwards for the part of
    // the test that expects success.
    const vector<int> shape = blob->shape();
    blob->Reshape(c.shape);
    // With the gradients at zero, a layer that ran before the refusal would leave a trace that the
    // check after the catch can find.
    net.ClearParamDiffs();
    {
      // Within this scope a failed check throws CheckError instead of ending the process, so the
      // state of the net after the refusal can be examined. EXPECT_DEATH could not show that, as
      // its effects stay in the child process.
      ScopedThrowingChecks throwing;
      try {
        net.Backward();
        ADD_FAILURE() << "accepted";
      } catch (const CheckError& e) {
        EXPECT_EQ(c.message, e.what());
      }
    }
    EXPECT_EQ(vector<double>(AllValues(net.learnable_params(), true).size(), 0),
              AllValues(net.learnable_params(), true));
    // Outside the throwing scope the same refusal ends the process. The message is wrapped in
    // Literal because its parentheses would otherwise be read as regular expression groups.
    EXPECT_DEATH(net.BackwardTo(0), test::Literal(c.message));
    // A reshape sizes the layers for the current shapes (those of the inputs
    // and the parameters are the caller's), and so does a forward pass.
    blob->Reshape(shape);
    // Both inputs grow to 4 rows together, since the losses compare data computed from one with
    // the other. Reshape then sizes the layers for the new shapes, which is enough for Backward
    // even before another forward pass.
    net.blob_by_name("data")->Reshape(vector<int>{4, 3});
    net.blob_by_name("target")->Reshape(vector<int>{4, 3});
    net.Reshape();
    net.Backward();
    FillTinyInputs(&net);
    net.ForwardPrefilled();
    net.Backward();
  }
}

// Flatten run in place gives the blob its producer wrote another shape over
// the same elements: the producer's backward pass takes it, while a reshape
// from outside the passes is still refused.
TEST(NetBackwardTest, AnInPlaceFlattenIsNoReshapeSinceTheForwardPass) {
  // The kernel of 2 turns each 4 x 4 plane into 3 x 3, so conv1 is written as 2 x 4 x 3 x 3 and
  // flattened in place to 2 x 36, with 72 values either way. The convolution's backward pass thus
  // meets a shape it did not write, and must accept it.
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(mode == Kessra::CPU ? "CPU" : "GPU");
    Kessra::set_mode(mode);
    Net<float> net(FromText<NetParameter>(R"(
      name: "flat"
      input: "data" input_shape { dim: 2 dim: 3 dim: 4 dim: 4 }
      input: "label" input_shape { dim: 2 }
      layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
              convolution_param { num_output: 4 kernel_size: 2
                                  weight_filler { type: "gaussian" } } }
      layer { name: "flatten" type: "Flatten" bottom: "conv1" top: "conv1" }
      layer { name: "ip" type: "InnerProduct" bottom: "conv1" top: "ip"
              inner_product_param { num_output: 3
                                    weight_filler { type: "gaussian" } } }
      layer { name: "loss" type: "SoftmaxWithLoss" bottom: "ip"
              bottom: "label" top: "loss" }
    )"));
    FillGaussian(net.blob_by_name("data").get(), 0, 1, 3);
    SetData(net.blob_by_name("label").get(), {0, 2});
    // The second pass starts with conv1 still in its flattened shape, so the forward pass has to
    // cope with that and shape it again.
    for (int pass = 0; pass < 2; ++pass) {
      net.ClearParamDiffs();
      net.ForwardPrefilled();
      net.Backward();
    }
    EXPECT_EQ((vector<int>{2, 36}), net.blob_by_name("conv1")->shape());
    // The count stays 72, so it is the shape alone that gives the change away.
    net.blob_by_name("conv1")->Reshape(vector<int>{2, 4, 9});
    EXPECT_DEATH(net.Backward(),
                 test::Literal("Blob 'conv1' changed shape from 2 36 (72) to "
                               "2 4 9 (72) since the last forward pass"));
    // The loop ends in GPU mode, so without this line later tests would run in a mode they did not
    // choose.
    Kessra::set_mode(Kessra::CPU);
  }
}

// Before any forward pass the blobs have the shapes of set-up, so a backward
// pass reads within them. A forward pass or reshape that stopped part way
// leaves layers sized for different shapes: the backward pass is refused
// until one finishes.
TEST(NetBackwardTest, NeedsTheLastForwardPassOrReshapeToHaveFinished) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  net.Backward();
  FillTinyInputs(&net);
  // The target now has 3 rows while out has 2, so a pass gets through the earlier layers and stops
  // at a loss.
  net.blob_by_name("target")->Reshape(vector<int>{3, 3});
  const string message =
      "The last forward pass or reshape of net 'tiny' did not finish; run "
      "forward (or reshape) before backward.";
  // Both kinds of pass must leave the net marked as unfinished. The marking is checked after each
  // one, through the message of the refused Backward.
  for (const std::function<void()>& pass :
       {std::function<void()>([&] { net.ForwardPrefilled(); }),
        std::function<void()>([&] { net.Reshape(); })}) {
    ScopedThrowingChecks throwing;
    EXPECT_THROW(pass(), CheckError);
    try {
      net.Backward();
      ADD_FAILURE() << "accepted";
    } catch (const CheckError& e) {
      EXPECT_EQ(message, e.what());
    }
  }
  // An empty range runs no layer, so nothing is refused.
  net.BackwardFromTo(1, 2);
  // Putting the shape back is not enough. The layers may have been sized in the meantime, so
  // Backward stays refused until a Reshape or a forward pass gets to its end.
  net.blob_by_name("target")->Reshape(vector<int>{2, 3});
  EXPECT_DEATH(net.Backward(), test::Literal(message));
  net.Reshape();
  net.Backward();

  // A forward pass over part of the net vouches only for the layers it ran:
  // ip1 (layer 1) was sized for the data before it grew.
  net.blob_by_name("data")->Reshape(vector<int>{4, 3});
  // The data now has 4 rows, but layer 3, ip2, reads h, which still has the 2 rows of the last
  // Reshape. Layers 3 to 5 run on that, and a backward pass over the same layers is accepted. A
  // full one would reach ip1, whose bottom no longer has the shape it was sized for.
  net.ForwardFrom(3);
  net.BackwardTo(3);
  EXPECT_DEATH(net.Backward(),
               test::Literal("Blob 'data' changed shape from 2 3 (6) to 4 3 "
                             "(12) since the last forward pass"));
  // This brings layers 0 and 1 up to date with the 4 rows, and the backward pass then covers just
  // these two. Layers 2 to 5 remain sized for 2 rows, so the shape check has to go by the layers
  // in the range and not by the whole net.
  net.ForwardFromTo(0, 1);
  net.BackwardFrom(1);
}

// A forced backward pass asks every bottom for a gradient that its layer
// allows: an index, selector or box bottom takes none, and neither does any
// bottom of a layer without a backward pass, so the nets below build and run
// backward in either mode, and the bottoms that do take a gradient get one.
TEST(NetBackwardTest, AForcedBackwardPassLeavesOutBottomsThatTakeNoGradient) {
  const char kHead[] = "force_backward: true ";
  // The flags are those of the named layer's bottoms, in order, under a forced backward pass. The
  // last three cases turn the forward pass off and go straight from set-up to Backward; none of
  // their bottoms takes a gradient.
  const struct {
    string body;
    string layer;
    vector<bool> bottom_need_backward;
    bool forward = true;  // false: inputs too structured to fill here
  } cases[] = {
      {"input: 'data' input_shape { dim: 3 dim: 2 } "
       "input: 'index' input_shape { dim: 2 } "
       "input: 'target' input_shape { dim: 2 dim: 2 } "
       "layer { name: 'reindex' type: 'BatchReindex' bottom: 'data' "
       "        bottom: 'index' top: 'picked' } "
       "layer { name: 'loss' type: 'EuclideanLoss' bottom: 'picked' "
       "        bottom: 'target' top: 'loss' }",
       "reindex",
       {true, false}},
      {"input: 'a' input_shape { dim: 4 dim: 2 } "
       "input: 'b' input_shape { dim: 4 } "
       "input: 'selector' input_shape { dim: 4 } "
       "input: 'target' input_shape { dim: 4 dim: 2 } "
       "layer { name: 'filter' type: 'Filter' bottom: 'a' bottom: 'b' "
       "        bottom: 'selector' top: 'fa' top: 'fb' } "
       "layer { name: 'loss' type: 'EuclideanLoss' bottom: 'fa' "
       "        bottom: 'target' top: 'loss' } "
       "layer { name: 'silence' type: 'Silence' bottom: 'fb' }",
       "filter",
       {true, true, false}},
      {"input: 'words' input_shape { dim: 3 } "
       "input: 'target' input_shape { dim: 3 dim: 2 } "
       "layer { name: 'embed' type: 'Embed' bottom: 'words' top: 'rows' "
       "        embed_param { num_output: 2 input_dim: 4 "
       "                      weight_filler { type: 'gaussian' } } } "
       "layer { name: 'loss' type: 'EuclideanLoss' bottom: 'rows' "
       "        bottom: 'target' top: 'loss' }",
       "embed",
       {false}},
      {"input: 'deltas' input_shape { dim: 2 dim: 8 } "
       "input: 'rois' input_shape { dim: 2 dim: 5 } "
       "input: 'records' input_shape { dim: 2 dim: 6 } "
       "layer { name: 'iou' type: 'IOULoss' bottom: 'deltas' bottom: 'rois' "
       "        bottom: 'records' top: 'loss' loss_weight: 1 }",
       "iou",
       {true, false, false}},
      {"input: 'deltas' input_shape { dim: 2 dim: 8 } "
       "input: 'rois' input_shape { dim: 2 dim: 5 } "
       "input: 'records' input_shape { dim: 2 dim: 6 } "
       "layer { name: 'accuracy' type: 'BboxAccuracy' bottom: 'deltas' "
       "        bottom: 'rois' bottom: 'records' top: 'accuracy' }",
       "accuracy",
       {false, false, false}},
      {"input: 'scores' input_shape { dim: 2 dim: 3 } "
       "input: 'label' input_shape { dim: 2 } "
       "layer { name: 'accuracy' type: 'Accuracy' bottom: 'scores' "
       "        bottom: 'label' top: 'accuracy' }",
       "accuracy",
       {false, false}},
      {"input: 'scores' input_shape { dim: 2 dim: 7 dim: 2 dim: 3 } "
       "input: 'labels' input_shape { dim: 2 dim: 6 dim: 2 dim: 3 } "
       "layer { name: 'accuracy' type: 'DetectionAccuracy' bottom: 'scores' "
       "        bottom: 'labels' top: 'accuracy' top: 'recall' "
       "        detection_accuracy_param { field_h: 16 field_w: 16 "
       "          downsample_rate: 8 cls_num: 3 top_k: 2 } }",
       "accuracy",
       {false, false},
       false},
      {"input: 'scores' input_shape { dim: 2 dim: 7 dim: 4 dim: 5 } "
       "layer { name: 'boxes' type: 'BoxOutput' bottom: 'scores' top: 'boxes' "
       "        top: 'kept' box_output_param { field_h: 32 field_w: 32 "
       "          downsample_rate: 8 } }",
       "boxes",
       {false},
       false},
      {"input: 'rois' input_shape { dim: 6 dim: 5 } "
       "input: 'gt' input_shape { dim: 2 dim: 7 } "
       "layer { name: 'targets' type: 'ProposalTarget' bottom: 'rois' "
       "        bottom: 'gt' top: 't0' top: 't1' top: 't2' top: 't3' "
       "        top: 't4' top: 't5' top: 't6' "
       "        proposal_target_param { cls_num: 3 batch_size: 6 "
       "          num_img_per_batch: 2 img_width: 100 img_height: 60 } }",
       "targets",
       {false, false},
       false},
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (mode == Kessra::CPU ? "CPU: " : "GPU: ") << c.layer);
      Net<float> net(FromText<NetParameter>(kHead + c.body));
      // The position is looked up by name, because splits inserted by the net would shift a fixed
      // number. A name that is not found gives the number of layers, which the ASSERT below
      // catches before it is used as an index.
      const int layer_id =
          static_cast<int>(std::find(net.layer_names().begin(),
                                     net.layer_names().end(), c.layer) -
                           net.layer_names().begin());
      ASSERT_LT(layer_id, static_cast<int>(net.layers().size()));
      // The layer itself counts as needing backward even where none of its bottoms does, as for
      // the accuracy layers. That is how Backward gets to such a layer at all and shows that
      // calling it does no harm.
      EXPECT_TRUE(net.layer_need_backward()[layer_id]);
      EXPECT_EQ(c.bottom_need_backward, net.bottom_need_backward()[layer_id]);
      // Index values 2 and 0, every item selected, rows 3, 0, 1.
      for (int i = 0; i < net.num_inputs(); ++i) {
        // Random values come first, for every input. Inputs that must hold indices, labels or
        // boxes are then overwritten below, as a Gaussian value would not be usable as an index.
        FillGaussian(net.input_blobs()[i], 0, 0.1, kTestSeed + i);
      }
      if (net.has_blob("index"))
        SetData(net.blob_by_name("index").get(), {2, 0});
      if (net.has_blob("selector")) {
        SetData(net.blob_by_name("selector").get(), {1, 1, 1, 1});
      }
      if (net.has_blob("words"))
        SetData(net.blob_by_name("words").get(), {3, 0, 1});
      if (net.has_blob("label"))
        SetData(net.blob_by_name("label").get(), {0, 2});
      // The cases with records also have rois, so the lookup of rois finds a blob. The lists hold
      // two rows each, of 5 values for rois and 6 for records.
      if (net.has_blob("records")) {
        SetData(net.blob_by_name("rois").get(),
                {0, 0, 0, 9, 9, 0, 5, 5, 20, 20});
        SetData(net.blob_by_name("records").get(),
                {1, 1, 1, 10, 10, 0.5, 0, 0, 0, 0, 0, 0});
      }
      // Right after set-up the shapes are those the layers were sized for.
      if (c.forward) net.ForwardPrefilled();
      net.Backward();
      // The first bottom that takes a gradient got one from the loss.
      for (size_t b = 0; b < c.bottom_need_backward.size(); ++b) {
        // Looks at the first bottom that should take a gradient and stops there. For the cases
        // without a forward pass all the flags are false, so this loop checks nothing and the
        // point is just that Backward returns.
        if (!c.bottom_need_backward[b]) continue;
        EXPECT_GT(net.bottom_vecs()[layer_id][b]->asum_diff(), 0) << b;
        break;
      }
      // The word indices take no gradient, so the loop above has nothing to look at here; the
      // gradient has to show up in the embedding weight.
      if (c.layer == "embed") {
        EXPECT_GT(net.learnable_params()[0]->asum_diff(), 0);
      }
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

TEST(NetForwardTest, RunsLayerRangesWithinBounds) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  FillTinyInputs(&net);
  float total = 0;
  net.ForwardPrefilled(&total);
  const float loss = net.blob_by_name("loss")->cpu_data()[0];
  const float loss_h = net.blob_by_name("loss_h")->cpu_data()[0];
  EXPECT_FLOAT_EQ(loss + 0.5f * loss_h, total);
  // Both ends of a range are included: 4 to 4 runs the first loss alone, and 5 onwards the second
  // with its weight 0.5. Layers 0 to 3 hold no loss and return 0, as does the empty range from 2
  // to 1. The ranges work on the blobs the full pass left behind.
  EXPECT_FLOAT_EQ(loss, net.ForwardFromTo(4, 4));
  EXPECT_FLOAT_EQ(0.5f * loss_h, net.ForwardFrom(5));
  EXPECT_FLOAT_EQ(0, net.ForwardTo(3));
  EXPECT_EQ(0, net.ForwardFromTo(2, 1));
  net.BackwardFromTo(1, 2);  // runs nothing
  const int n = static_cast<int>(net.layers().size());
  EXPECT_DEATH(net.ForwardTo(n), "Check failed: end < layers_.size\\(\\) ");
  // The end is compared with an unsigned size, so -1 turns into a huge number and fails the upper
  // bound. That is why the message is the same as for n.
  EXPECT_DEATH(net.ForwardTo(-1), "Check failed: end < layers_.size\\(\\) ");
  EXPECT_DEATH(net.ForwardFrom(-1), "Check failed: start >= 0 ");
  EXPECT_DEATH(net.BackwardTo(-1), "Check failed: end >= 0 ");
  EXPECT_DEATH(net.BackwardFrom(n),
               "Check failed: start < layers_.size\\(\\) ");

  // A net without layers can be built but not run: its last index is -1, which the same bound
  // refuses in both directions.
  Net<float> empty(FromText<NetParameter>("input: 'x' input_shape { }"));
  EXPECT_DEATH(empty.ForwardPrefilled(), "Check failed: end < layers_.size");
  EXPECT_DEATH(empty.Backward(), "Check failed: start < layers_.size");
}

TEST(NetForwardTest, CopiesTheGivenBlobsIntoTheInputs) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  FillTinyInputs(&net);
  const vector<float> target = Data(*net.input_blobs()[1]);
  // Just the first of the two inputs is supplied. The other must keep the target it had, so a
  // caller may pass the leading inputs that changed and leave the rest prefilled.
  Blob<float> data(vector<int>{2, 3});
  SetData(&data, {1, 2, 3, 4, 5, 6});
  float loss = 0;
  const vector<Blob<float>*>& outputs = net.Forward({&data}, &loss);
  EXPECT_EQ(&outputs, &net.output_blobs());
  EXPECT_EQ(Data(data), Data(*net.input_blobs()[0]));
  EXPECT_EQ(target, Data(*net.input_blobs()[1]));
  // Running again from the inputs must give the same loss, now put together by hand from the two
  // outputs. The order in which the operands are evaluated does not matter, as both runs compute
  // the same values from the same inputs.
  EXPECT_FLOAT_EQ(net.ForwardPrefilled()[0]->cpu_data()[0] +
                      0.5f * net.output_blobs()[1]->cpu_data()[0],
                  loss);

  // The count of 6 is right and the shape is not, and the copy is still refused: the given blobs
  // do not reshape the inputs in this form of Forward.
  Blob<float> wrong(vector<int>{3, 2});
  EXPECT_DEATH(net.Forward({&wrong}),
               "Trying to copy blobs of different sizes.");
  EXPECT_DEATH(net.Forward({&data, &data, &data}),
               "Check failed: bottom.size\\(\\) <= net_input_blobs_.size\\(\\) "
               "\\(3 vs. 2\\) Forward was given more blobs than the net has "
               "inputs.");
}

TEST(NetForwardTest, TakesAndGivesSerializedBlobs) {
  Net<double> net(FromText<NetParameter>(
      "input: 'x' input_shape { dim: 1 dim: 1 } "
      "layer { name: 'ip' type: 'NetTestInnerProduct' bottom: 'x' top: 'y' "
      "        inner_product_param { num_output: 2 } }"));
  // One record of 2 x 3 with the values 0 to 5. It goes to the net whose input was declared with 1
  // row, so the input blob has to take its shape from the record, unlike in the form that takes
  // blobs.
  BlobProtoVector inputs;
  BlobProto* x = inputs.add_blobs();
  x->mutable_shape()->add_dim(2);
  x->mutable_shape()->add_dim(3);
  for (int i = 0; i < 6; ++i) x->add_double_data(i);
  // The net was built for 1 x 1 inputs; its weight is fixed at 2 x 1, so
  // only the shapes of the input blob follow the record.
  Net<double> wide(FromText<NetParameter>(
      "input: 'x' input_shape { dim: 1 dim: 3 } "
      "layer { name: 'ip' type: 'NetTestInnerProduct' bottom: 'x' top: 'y' "
      "        inner_product_param { num_output: 2 } }"));
  BlobProtoVector outputs;
  ASSERT_TRUE(
      outputs.ParseFromString(wide.Forward(inputs.SerializeAsString())));
  EXPECT_EQ((vector<int>{2, 3}), wide.input_blobs()[0]->shape());
  EXPECT_EQ((vector<double>{0, 1, 2, 3, 4, 5}), Data(*wide.input_blobs()[0]));
  ASSERT_EQ(1, outputs.blobs_size());
  // The output is read from the double field, as the net is a double one, and must equal the
  // output blob exactly, since nothing is narrowed on the way.
  EXPECT_EQ((vector<double>(Data(*wide.output_blobs()[0]))),
            (vector<double>(outputs.blobs(0).double_data().begin(),
                            outputs.blobs(0).double_data().end())));

  // A second record makes two for a net with one input. The serialized form wants exactly one
  // record per input, while the form that takes blobs accepts fewer.
  inputs.add_blobs()->CopyFrom(*x);
  EXPECT_DEATH(
      net.Forward(inputs.SerializeAsString()),
      "Check failed: blob_proto_vec.blobs_size\\(\\) == "
      "net_input_blobs_.size\\(\\) \\(2 vs. 1\\) Incorrect input size.");
  EXPECT_DEATH(
      net.Forward(string("\xff\xff\xff garbage")),
      "Check failed: blob_proto_vec.ParseFromString\\(input_blob_protos\\) "
      "Failed to parse the serialized input blobs.");
  // Without inputs the string is not read at all.
  Net<double> source(FromText<NetParameter>(
      "layer { name: 'src' type: 'NetTestSource' top: 's' }"));
  // The same kind of unreadable bytes is accepted here because the net has no inputs to fill. The
  // output holds the constants of the source layer, so element 5 is 5.
  ASSERT_TRUE(outputs.ParseFromString(source.Forward(string("\xff\xff\xff"))));
  ASSERT_EQ(1, outputs.blobs_size());
  EXPECT_EQ(6, outputs.blobs(0).double_data_size());
  EXPECT_EQ(5, outputs.blobs(0).double_data(5));
}

TEST(NetForwardTest, DebugInfoReportsMeansOfEveryBlob) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  FillTinyInputs(&net);
  net.set_debug_info(true);
  // The reported mean is that of absolute values: the sum of magnitudes divided by the count. It
  // is formatted through a stream with default settings, so that its digits agree with the logged
  // text.
  auto mean = [](const Blob<float>& blob, bool diff) {
    std::ostringstream text;
    text << (diff ? blob.asum_diff() : blob.asum_data()) / blob.count();
    return text.str();
  };
  // Two captures run side by side. The first keeps INFO messages alone; the second gives the
  // severity along with the text, which is needed for the summary line, as that is logged as an
  // ERROR.
  LogCapture log;
  test::LogCapture all;
  net.ForwardPrefilled();
  net.Backward();
  EXPECT_EQ((vector<string>{"    [Forward] Input data data: " +
                                mean(*net.input_blobs()[0], false),
                            "    [Forward] Input target data: " +
                                mean(*net.input_blobs()[1], false)}),
            log.Messages("    [Forward] Input "));
  // The forward lines call a parameter by its name where it has one and by its index otherwise,
  // hence w and 1. Comparing after the backward pass is fine because that pass changes gradients
  // and not data.
  EXPECT_EQ((vector<string>{"    [Forward] Layer ip2, top blob out data: " +
                                mean(*net.blob_by_name("out"), false),
                            "    [Forward] Layer ip2, param blob w data: " +
                                mean(*net.params()[2], false),
                            "    [Forward] Layer ip2, param blob 1 data: " +
                                mean(*net.params()[3], false)}),
            log.Messages("    [Forward] Layer ip2,"));
  // ip2's line for the shared weight shows its gradient so far; ip1 adds
  // its part later, so its line shows the final one.
  const vector<string> ip2_lines = log.Messages("    [Backward] Layer ip2,");
  ASSERT_EQ(3u, ip2_lines.size());
  EXPECT_EQ("    [Backward] Layer ip2, bottom blob h_ip1_0_split_0 diff: " +
                mean(*net.blob_by_name("h_ip1_0_split_0"), true),
            ip2_lines[0]);
  // rfind with position 0 tests for a prefix. The value is left out since ip1 has added to the
  // shared gradient by the time it could be read here.
  EXPECT_EQ(0u, ip2_lines[1].rfind("    [Backward] Layer ip2, param blob 0 "
                                   "diff: ",
                                   0));
  EXPECT_EQ("    [Backward] Layer ip2, param blob 1 diff: " +
                mean(*net.params()[3], true),
            ip2_lines[2]);
  EXPECT_EQ((vector<string>{"    [Backward] Layer ip1, param blob 0 diff: " +
                            mean(*net.params()[0], true)}),
            log.Messages("    [Backward] Layer ip1, param blob 0"));
  bool summary = false;
  for (const auto& line : all.lines()) {
    if (line.first == google::GLOG_ERROR &&
        line.second.rfind("    [Backward] All net params (data, diff): L1 "
                          "norm = (",
                          0) == 0) {
      summary = true;
    }
  }
  EXPECT_TRUE(summary);

  // Only the root solver's thread writes the INFO lines.
  log.Clear();
  Kessra::set_root_solver(false);
  net.ForwardPrefilled();
  net.Backward();
  Kessra::set_root_solver(true);
  EXPECT_TRUE(log.Messages("    [").empty());
}

TEST(NetForwardTest, UpdateDebugInfoNamesTheOwnerOfASharedParameter) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  FillTinyInputs(&net);
  // The means in the table below are taken from the net as it stands, so a pass has to be run
  // before the table is built, and nothing may change the net until the lines are compared.
  net.ClearParamDiffs();
  net.ForwardBackward({});
  auto mean = [](const Blob<float>& blob, bool diff) {
    std::ostringstream text;
    text << (diff ? blob.asum_diff() : blob.asum_data()) / blob.count();
    return text.str();
  };
  // Net parameters: ip1's w (0) and bias (1), ip2's shared w (2) and bias (3).
  const struct {
    int param_id;
    string line;
  } cases[] = {
      {0, "    [Update] Layer ip1, param w data: " +
              mean(*net.params()[0], false) +
              "; diff: " + mean(*net.params()[0], true)},
      {3, "    [Update] Layer ip2, param 1 data: " +
              mean(*net.params()[3], false) +
              "; diff: " + mean(*net.params()[3], true)},
      {2,
       "    [Update] Layer ip2, param blob w (owned by layer ip1, param w) "
       "diff: " +
           mean(*net.params()[2], true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param_id);
    LogCapture log;
    net.UpdateDebugInfo(c.param_id);
    EXPECT_EQ((vector<string>{c.line}), log.Messages("    [Update] "));
    log.Clear();
    Kessra::set_root_solver(false);
    net.UpdateDebugInfo(c.param_id);
    Kessra::set_root_solver(true);
    EXPECT_TRUE(log.Messages("    [Update] ").empty());
  }
}

// ---- Weights
// ---------------------------------------------------------------------

class NetWeightsTest : public test::TempDirTest {
 protected:
  // The tiny net after one training step, so its weights differ from a fresh
  // net's.
  template <typename Dtype>
  std::unique_ptr<Net<Dtype>> TrainedTinyNet() {
    std::unique_ptr<Net<Dtype>> net(
        new Net<Dtype>(FromText<NetParameter>(kTinyNet)));
    FillTinyInputs(net.get());
    // The order matters: clear, run, then update. Update subtracts the gradient as it is, with no
    // learning rate, so one step moves the weights well away from those a fresh net starts with.
    net->ClearParamDiffs();
    net->ForwardBackward({});
    net->Update();
    return net;
  }

  template <typename Dtype>
  string Save(const Net<Dtype>& net, const string& name,
              bool write_diff = false) {
    const string path = Path(name);
    // The ending of the name picks the format, so "tiny.kessramodel.h5" is written as HDF5 and
    // "tiny.kessramodel" as a binary message. The size is tested first because the subtraction
    // would wrap around for names shorter than three characters. The returned path can be handed
    // straight to CopyTrainedLayersFrom.
    if (name.size() > 3 && name.substr(name.size() - 3) == ".h5") {
      net.ToHDF5(path, write_diff);
    } else {
      NetParameter param;
      net.ToProto(&param, write_diff);
      WriteProtoToBinaryFile(param, path);
    }
    return path;
  }
};

TEST_F(NetWeightsTest, SavedWeightsLoadIntoAFreshNet) {
  for (const string name : {"tiny.kessramodel", "tiny.kessramodel.h5"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Net<float>> trained = TrainedTinyNet<float>();
    const string path = Save(*trained, name);
    Net<float> fresh(FromText<NetParameter>(kTinyNet));
    // Without a difference to begin with, the equality after loading would prove nothing.
    ASSERT_NE(ParamValues(*trained), ParamValues(fresh));
    LogCapture log;
    fresh.CopyTrainedLayersFrom(path);
    EXPECT_TRUE(log.Messages("Ignoring source layer").empty());
    // The comparison is exact: a float written by a float net must come back bit for bit in either
    // format. Just the mixed case below, double values read into a float net, needs a tolerance
    // for the narrowing.
    EXPECT_EQ(ParamValues(*trained), ParamValues(fresh));
    // The shared weight is still one blob.
    EXPECT_EQ(fresh.params()[0]->data(), fresh.params()[2]->data());
    FillTinyInputs(&fresh);
    float trained_loss = 0, fresh_loss = 0;
    trained->ForwardPrefilled(&trained_loss);
    fresh.ForwardPrefilled(&fresh_loss);
    EXPECT_EQ(trained_loss, fresh_loss);

    // Either precision reads what the other wrote.
    std::unique_ptr<Net<double>> trained_double = TrainedTinyNet<double>();
    // Writes over the file of the float net, so path now leads to the double net's weights.
    Save(*trained_double, name);
    fresh.CopyTrainedLayersFrom(path);
    const vector<double> expected = ParamValues(*trained_double);
    const vector<double> actual = ParamValues(fresh);
    EXPECT_TRUE(ValuesNear(expected, actual, 1e-6));
  }
}

TEST_F(NetWeightsTest, TheWireFormHoldsTheLayersWithTheirBlobs) {
  std::unique_ptr<Net<float>> trained = TrainedTinyNet<float>();
  for (bool write_diff : {false, true}) {
    NetParameter param;
    // Set beforehand so the check below can tell that ToProto replaces the message instead of
    // adding to what was in it.
    param.set_force_backward(true);
    trained->ToProto(&param, write_diff);
    EXPECT_EQ("tiny", param.name());
    EXPECT_EQ(2, param.input_size());
    EXPECT_EQ("target", param.input(1));
    EXPECT_FALSE(param.has_force_backward());
    EXPECT_EQ(0, param.input_shape_size());
    // The saved layers are those of the built net, so the two inserted splits are among them and
    // ip2 is at index 3. The inputs are saved by name and without their shapes.
    ASSERT_EQ(6, param.layer_size());
    EXPECT_EQ("Split", param.layer(0).type());
    EXPECT_EQ(0, param.layer(0).blobs_size());
    const LayerParameter& ip2 = param.layer(3);
    EXPECT_EQ(TEST, ip2.phase());
    ASSERT_EQ(2, ip2.blobs_size());  // the shared weight too
    EXPECT_EQ(9, ip2.blobs(0).data_size());
    EXPECT_EQ(write_diff ? 9 : 0, ip2.blobs(0).diff_size());
    // The loss layer's default weight is written back.
    ASSERT_EQ(1, param.layer(4).loss_weight_size());
    EXPECT_EQ(1, param.layer(4).loss_weight(0));
  }
}

TEST_F(NetWeightsTest, TheHdf5FormStoresSharedValuesOnceUnderTheirOwner) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  for (bool write_diff : {false, true}) {
    SCOPED_TRACE(write_diff);
    const string path = Save(net, "tiny.h5", write_diff);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    auto exists = [file](const char* link) {
      return H5Lexists(file, link, H5P_DEFAULT) > 0;
    };
    // Every layer has a group under data, even a split or a loss that has no parameters, and
    // within it the datasets are named by parameter index. The weight of ip2 is missing there
    // because ip1 owns it.
    for (const char* link :
         {"data", "data/target_input_1_split", "data/ip1", "data/ip1/0",
          "data/ip1/1", "data/h_ip1_0_split", "data/ip2", "data/ip2/1",
          "data/loss", "data/loss_h"}) {
      EXPECT_TRUE(exists(link)) << link;
    }
    EXPECT_FALSE(exists("data/ip2/0"));
    const hid_t loss = H5Gopen2(file, "data/loss", H5P_DEFAULT);
    EXPECT_EQ(0, hdf5_get_num_links(loss));
    H5Gclose(loss);
    EXPECT_EQ(write_diff, exists("diff"));
    // The diff group is written on request and differs from data in one respect: the shared weight
    // has an entry under the sharer too, so diff/ip2/0 exists where data/ip2/0 does not.
    if (write_diff) {
      for (const char* link : {"diff/ip1/0", "diff/ip1/1", "diff/ip2/0",
                               "diff/ip2/1", "diff/loss"}) {
        EXPECT_TRUE(exists(link)) << link;
      }
    }
    Blob<float> stored;
    const hid_t ip1 = H5Gopen2(file, "data/ip1", H5P_DEFAULT);
    hdf5_load_nd_dataset(ip1, "0", 0, 32, &stored);
    H5Gclose(ip1);
    EXPECT_EQ(Data(*net.params()[0]), Data(stored));
    H5Fclose(file);
  }
  // A net whose ip2 owns its weight finds nothing to load it from.
  NetParameter unshared = FromText<NetParameter>(kTinyNet);
  // Index 1 is ip2 here, as the description has no splits yet. Without its param entry the layer
  // owns its weight, and the file, which stored the weight under ip1 alone, has one dataset where
  // two are needed.
  unshared.mutable_layer(1)->clear_param();
  Net<float> owner(unshared);
  EXPECT_DEATH(owner.CopyTrainedLayersFrom(Path("tiny.h5")),
               "Incompatible number of blobs for layer ip2");
}

TEST_F(NetWeightsTest, AnOlderLayoutWeightsFileLoads) {
  // The older form gives each blob four dims. The net must take 1 x 1 x 3 x 3 for its 3 x 3 weight
  // and 1 x 1 x 1 x 3 for its bias of 3, although the numbers of axes differ.
  const NetParameter v1 = FromText<NetParameter>(
      "name: 'v1' "
      "layers { name: 'ip1' type: INNER_PRODUCT "
      "  blobs { num: 1 channels: 1 height: 3 width: 3 "
      "          data: 1 data: 2 data: 3 data: 4 data: 5 data: 6 data: 7 "
      "          data: 8 data: 9 } "
      "  blobs { num: 1 channels: 1 height: 1 width: 3 "
      "          data: -1 data: -2 data: -3 } } "
      "layers { name: 'gone' type: RELU }");
  const string path = Path("v1.kessramodel");
  WriteProtoToBinaryFile(v1, path);
  Net<float> net(FromText<NetParameter>(kTinyNet));
  // Kept from before the load, because the file has nothing for ip2 and its bias must not change.
  // Its weight does change, through the one it shares with ip1.
  const vector<float> ip2_bias = Data(*net.params()[3]);
  LogCapture log;
  net.CopyTrainedLayersFrom(path);
  EXPECT_EQ((vector<string>{"Ignoring source layer gone"}),
            log.Messages("Ignoring source layer"));
  EXPECT_EQ((vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}), Data(*net.params()[0]));
  EXPECT_EQ((vector<float>{-1, -2, -3}), Data(*net.params()[1]));
  // ip2 shares the weight and keeps its own bias.
  EXPECT_EQ(Data(*net.params()[0]), Data(*net.params()[2]));
  EXPECT_EQ(ip2_bias, Data(*net.params()[3]));
}

TEST_F(NetWeightsTest, MismatchedWeightsStop) {
  const string narrow_text =
      "input: 'data' input_shape { dim: 2 dim: 3 } "
      "layer { name: 'ip1' type: 'NetTestInnerProduct' bottom: 'data' "
      "        top: 'h' inner_product_param { num_output: 2 } }";
  // Gives ip1 a 2 x 3 weight and a bias of 2, against 3 x 3 and 3 in the tiny net. The same
  // mismatch is then written in both formats, so both loaders can be held to one message.
  Net<float> narrow(FromText<NetParameter>(narrow_text));
  Save(narrow, "narrow.kessramodel");
  Save(narrow, "narrow.h5");
  NetParameter no_bias_text = FromText<NetParameter>(narrow_text);
  // With 3 outputs the weight would fit, so the missing bias is the one difference and the count
  // of blobs is what gets refused.
  no_bias_text.mutable_layer(0)->mutable_inner_product_param()->set_num_output(
      3);
  no_bias_text.mutable_layer(0)->mutable_inner_product_param()->set_bias_term(
      false);
  Net<float> no_bias(no_bias_text);
  Save(no_bias, "no_bias.kessramodel");
  // Three datasets for a layer of two parameter blobs.
  {
    const hid_t file = H5Fcreate(Path("three.h5").c_str(), H5F_ACC_TRUNC,
                                 H5P_DEFAULT, H5P_DEFAULT);
    const hid_t data =
        H5Gcreate2(file, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t ip1 =
        H5Gcreate2(data, "ip1", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // The contents do not matter: three datasets for two parameters are refused by their number.
    Blob<float> any(vector<int>{3});
    for (const char* name : {"0", "1", "2"})
      hdf5_save_nd_dataset(ip1, name, any);
    H5Gclose(ip1);
    H5Gclose(data);
    H5Fclose(file);
  }
  const string kShapeMismatch =
      "Cannot copy param 0 weights from layer 'ip1'; shape mismatch.  Source "
      "param shape is 2 3 \\(6\\); target param shape is 3 3 \\(9\\). To "
      "learn this layer's parameters from scratch rather than copying from a "
      "saved net, rename the layer.";
  const struct {
    const char* file;
    string message;
  } cases[] = {
      {"narrow.kessramodel", kShapeMismatch},
      {"narrow.h5", kShapeMismatch},
      {"no_bias.kessramodel",
       "Check failed: target_blobs.size\\(\\) == source_layer.blobs_size\\(\\) "
       "\\(2 vs. 1\\) Incompatible number of blobs for layer ip1"},
      {"three.h5",
       "Check failed: num_source_params <= target_blobs.size\\(\\) \\(3 vs. "
       "2\\) Incompatible number of blobs for layer ip1"},
      {"missing.h5", "Couldn't open .*missing.h5"},
      {"not_a_message.kessramodel", "Failed to parse NetParameter file: "},
  };
  WriteFile("not_a_message.kessramodel", "\xff\xff\xff\xff");
  Net<float> net(FromText<NetParameter>(kTinyNet));
  const vector<double> before = ParamValues(net);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_DEATH(net.CopyTrainedLayersFrom(Path(c.file)), c.message);
  }
  // In throwing mode the net keeps its values when a shape does not fit.
  {
    // The death tests above leave this process untouched and so say nothing about the net after a
    // refusal. Here the refusal happens in this process, and afterwards both the values and the 3
    // x 3 shape must be as before.
    ScopedThrowingChecks throwing;
    EXPECT_THROW(net.CopyTrainedLayersFrom(Path("narrow.h5")), CheckError);
  }
  EXPECT_EQ(before, ParamValues(net));
  EXPECT_EQ((vector<int>{3, 3}), net.params()[0]->shape());
}

// A weights file that fits the first layers and not a later one is refused
// before any layer changes, in either format. A dataset that declares
// billions of values is refused by its dims, before it is read.
TEST_F(NetWeightsTest, RefusedWeightsLeaveEveryLayerAlone) {
  std::unique_ptr<Net<float>> trained = TrainedTinyNet<float>();
  NetParameter param;
  trained->ToProto(&param);
  // Finds the bias of ip2, blob 1 of that layer. The change has to sit in a late layer: ip1 fits,
  // so a loader that copied layer by layer would already have changed it when it reached the bad
  // blob. The null result has a cast so that both returns have one type, as the lambda's deduced
  // return type requires.
  auto ip2_bias = [](NetParameter* net) {
    for (LayerParameter& layer : *net->mutable_layer()) {
      if (layer.name() == "ip2") return layer.mutable_blobs(1);
    }
    ADD_FAILURE() << "no ip2";
    return static_cast<BlobProto*>(nullptr);
  };
  NetParameter late_shape = param;
  // Shape and number of values both become 4, so the record agrees with itself and disagrees with
  // the net. The next file instead keeps the shape 3 and holds 4 values, which is a record that
  // contradicts itself and is refused by a different check.
  ip2_bias(&late_shape)->mutable_shape()->set_dim(0, 4);
  ip2_bias(&late_shape)->add_data(1);
  WriteProtoToBinaryFile(late_shape, Path("late_shape.kessramodel"));
  NetParameter late_count = param;
  ip2_bias(&late_count)->add_data(1);
  WriteProtoToBinaryFile(late_count, Path("late_count.kessramodel"));

  // ip1 comes before ip2 in the file's name order too.
  auto replace_ip2_bias = [&](const string& name, bool declared_only) {
    // Starts from a valid file and exchanges one dataset, so everything that is read before it
    // fits.
    trained->ToHDF5(Path(name));
    const hid_t file = H5Fopen(Path(name).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t ip2 = H5Gopen2(file, "data/ip2", H5P_DEFAULT);
    ASSERT_GE(H5Ldelete(ip2, "1", H5P_DEFAULT), 0);
    if (declared_only) {
      // A chunked dataset can declare its full size without taking up the space, as no values are
      // written. At 4 bytes each the declared values would need about 8.6 GB, so a loader that
      // read before comparing shapes would try to allocate that much.
      const hsize_t dims[1] = {2147483647};
      const hsize_t chunk[1] = {1024};
      const hid_t space = H5Screate_simple(1, dims, NULL);
      const hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
      ASSERT_GE(H5Pset_chunk(plist, 1, chunk), 0);
      const hid_t dataset = H5Dcreate2(ip2, "1", H5T_NATIVE_FLOAT, space,
                                       H5P_DEFAULT, plist, H5P_DEFAULT);
      ASSERT_GE(dataset, 0);
      H5Dclose(dataset);
      H5Pclose(plist);
      H5Sclose(space);
    } else {
      hdf5_save_nd_dataset(ip2, "1", Blob<float>(vector<int>{4}));
    }
    H5Gclose(ip2);
    H5Fclose(file);
  };
  replace_ip2_bias("late_shape.h5", false);
  replace_ip2_bias("late_declared.h5", true);

  const string mismatch =
      "Cannot copy param 1 weights from layer 'ip2'; shape mismatch.  Source "
      "param shape is ";
  const struct {
    const char* file;
    string message;
  } cases[] = {
      {"late_shape.kessramodel",
       mismatch + "4 (4); target param shape is 3 (3)"},
      {"late_count.kessramodel",
       "Check failed: count_ == proto.data_size() (3 vs. 4)"},
      {"late_shape.h5", mismatch + "4 (4); target param shape is 3 (3)"},
      {"late_declared.h5",
       mismatch + "2147483647 (2147483647); target param shape is 3 (3)"},
  };
  Net<float> fresh(FromText<NetParameter>(kTinyNet));
  const vector<double> before = ParamValues(fresh);
  ASSERT_NE(before, ParamValues(*trained));
  // Stays in force to the end of the test, so a failure of the last load would be thrown as well.
  // The messages are searched for as plain text here, which is why their parentheses are not
  // escaped.
  ScopedThrowingChecks throwing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      fresh.CopyTrainedLayersFrom(Path(c.file));
      ADD_FAILURE() << "accepted";
    } catch (const CheckError& e) {
      EXPECT_NE(string(e.what()).find(c.message), string::npos) << e.what();
    }
    // Checked after every refusal, so that a file which left a partial load behind is named by the
    // trace.
    EXPECT_EQ(before, ParamValues(fresh));
  }
  // The untouched files still load whole.
  fresh.CopyTrainedLayersFrom(Save(*trained, "whole.h5"));
  EXPECT_EQ(ParamValues(*trained), ParamValues(fresh));
}

// Weights and descriptions that are not regular files are refused by name,
// before anything opens them for good: a FIFO would block the open.
TEST_F(NetWeightsTest, FilesThatAreNotRegularAreRefused) {
  const string fifo_h5 = Path("fifo.h5");
  const string fifo = Path("fifo.kessramodel");
  for (const string& name : {fifo_h5, fifo}) {
    // A FIFO that is already there is accepted, so this set-up may run more than once over the
    // same directory.
    ASSERT_TRUE(mkfifo(name.c_str(), 0600) == 0 || errno == EEXIST);
  }
  const string dir = Path("dir.h5");
  std::filesystem::create_directories(dir);
  Net<float> net(FromText<NetParameter>(kTinyNet));
  // A FIFO under either ending, a directory and a device: the refusal must come ahead of the
  // choice of format. The constructor that reads a description is held to the same rule below.
  for (const string& name : {fifo_h5, fifo, dir, string("/dev/zero")}) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(net.CopyTrainedLayersFrom(name),
                 test::Literal(name + " is not a regular file"));
  }
  EXPECT_DEATH(Net<float>(dir, TEST),
               test::Literal("Check failed: is_regular_file " + dir +
                             " is not a regular file"));
}

TEST_F(NetWeightsTest, WritingFailuresStop) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  // The parent directory does not exist, so the file cannot be created. The second case names the
  // directory itself. The reason given by the system has to be part of both messages, and the
  // directory must be empty afterwards.
  const string no_dir = Path("no/such/dir.h5");
  EXPECT_DEATH(
      net.ToHDF5(no_dir),
      test::Literal("Check failed: file_hid >= 0 (-1 vs. 0) "
                    "Couldn't open " +
                    no_dir + " to save weights: No such file or directory"));
  EXPECT_DEATH(net.ToHDF5(Path("")),
               test::Literal("Couldn't open " + Path("") +
                             " to save weights: Is a directory"));
  EXPECT_TRUE(test::FilesIn(Path("")).empty());
}

// A full disk (a limit on file sizes) fails each form's write with the
// system's reason, and the weights saved before stay whole.
TEST_F(NetWeightsTest, AFailedSaveKeepsTheEarlierWeights) {
  std::unique_ptr<Net<float>> trained = TrainedTinyNet<float>();
  Net<float> fresh(FromText<NetParameter>(kTinyNet));
  for (const string name : {"tiny.kessramodel", "tiny.kessramodel.h5"}) {
    SCOPED_TRACE(name);
    const string path = Save(*trained, name);
    // The earlier file is kept byte for byte, since a comparison of loaded weights alone could
    // miss a change elsewhere in the file.
    const string earlier = test::ReadWholeFile(path);
    try {
      ScopedThrowingChecks throwing;
      // 64 bytes is less than either form needs: the binary message alone holds 24 floats, which
      // is 96 bytes. The limit and the throwing mode end with the try block, before the catch
      // runs, so the reads and the load that follow are not affected.
      test::ScopedFileSizeLimit full_disk(64);
      Save(fresh, name);
      ADD_FAILURE() << "the save did not fail";
    } catch (const CheckError& error) {
      EXPECT_NE(string(error.what()).find(path + ": File too large"),
                string::npos)
          << error.what();
    }
    EXPECT_EQ(test::ReadWholeFile(path), earlier);
    Net<float> loaded(FromText<NetParameter>(kTinyNet));
    loaded.CopyTrainedLayersFrom(path);
    EXPECT_EQ(ParamValues(loaded), ParamValues(*trained));
  }
  // Just the two good files may be there, so a failed save must not leave a partly written file
  // under another name.
  EXPECT_EQ(test::FilesIn(Path("")),
            (std::set<string>{"tiny.kessramodel", "tiny.kessramodel.h5"}));
}

// The HDF5 form keeps one group per layer name, so a net that repeats a name
// is refused before any file is made; the wire form lists the layers and
// holds both.
TEST_F(NetWeightsTest, RepeatedLayerNamesAreRefusedUpFrontInHdf5) {
  NetParameter twice = FromText<NetParameter>(kTinyNet);
  // Index 3 of the description is loss_h, which now has the name of the layer before it. The net
  // itself accepts this, and the top blobs keep their different names.
  twice.mutable_layer(3)->set_name("loss");
  Net<float> net(twice);
  EXPECT_DEATH(net.ToHDF5(Path("twice.h5")),
               "Cannot save HDF5 weights: layer name loss is used more than "
               "once, and the file keeps one group per layer name");
  EXPECT_TRUE(test::FilesIn(Path("")).empty());
  NetParameter saved;
  // The binary form keeps a list of layers, so both entries named loss must come back from it.
  ASSERT_TRUE(ReadProtoFromBinaryFile(Save(net, "twice.kessramodel"), &saved));
  EXPECT_EQ(std::count_if(saved.layer().begin(), saved.layer().end(),
                          [](const LayerParameter& layer) {
                            return layer.name() == "loss";
                          }),
            2);
}

// An empty file is most likely a save that never happened; as a message it
// would name no layer and copy nothing.
TEST_F(NetWeightsTest, EmptyWeightsFilesAreRefused) {
  Net<float> net(FromText<NetParameter>(kTinyNet));
  const string binary = WriteFile("empty.kessramodel", "");
  EXPECT_DEATH(net.CopyTrainedLayersFrom(binary),
               test::Literal("Failed to parse NetParameter file: " + binary +
                             ": the file is empty"));
  const string hdf5 = WriteFile("empty.kessramodel.h5", "");
  EXPECT_DEATH(net.CopyTrainedLayersFrom(hdf5),
               test::Literal("Couldn't open " + hdf5));
}

TEST(NetShareTrainedLayersTest, SharesDataButNotDiffs) {
  std::unique_ptr<Net<float>> train(
      new Net<float>(FromText<NetParameter>(kTinyNet)));
  NetParameter test_param = FromText<NetParameter>(kTinyNet);
  // Index 2 of the description is loss, so the training net has a layer with no partner here. It
  // has no parameters and is passed over with a log line, while ip1 and ip2 are matched by name.
  test_param.mutable_layer(2)->set_name("loss_renamed");
  Net<float> test_net(test_param);
  LogCapture log;
  test_net.ShareTrainedLayersWith(train.get());
  EXPECT_EQ((vector<string>{"Ignoring source layer loss"}),
            log.Messages("Ignoring source layer"));
  // A write through the one net is read through the other, which a copy of the values would not
  // show.
  train->params()[1]->mutable_cpu_data()[0] = 42;
  EXPECT_EQ(42, test_net.params()[1]->cpu_data()[0]);
  FillTinyInputs(train.get());
  train->ClearParamDiffs();
  test_net.ClearParamDiffs();
  train->ForwardBackward({});
  // The 15 values are the shared weight once and the two biases, 9 + 3 + 3. They stay 0 although
  // the training net ran backward, since each net keeps gradients of its own.
  EXPECT_EQ(vector<double>(15, 0),
            AllValues(test_net.learnable_params(), true));

  NetParameter other = FromText<NetParameter>(kTinyNet);
  other.mutable_layer(0)->mutable_inner_product_param()->set_num_output(2);
  // With 2 outputs in ip1 the two weights become 2 x 3 and 3 x 2. Sharing them by name would stop
  // the construction of this net, so the param entry of ip2 is removed to get as far as the call
  // under test.
  other.mutable_layer(1)->clear_param();
  Net<float> mismatched(other);
  EXPECT_DEATH(mismatched.ShareTrainedLayersWith(train.get()),
               "Check failed: target_blobs\\[j\\]->shape\\(\\) == "
               "source_blob->shape\\(\\) Cannot share param 0 weights from "
               "layer 'ip1'; shape mismatch.  Source param shape is 3 3 "
               "\\(9\\); target param shape is 2 3 \\(6\\)");
}

// ---- A net from a description file
// ------------------------------------------------

class NetFromFileTest : public test::TempDirTest {};

TEST_F(NetFromFileTest, ThePhaseGivenReplacesTheFilesPhase) {
  const string path =
      WriteFile("net.prototxt",
                "name: 'f' state { phase: TEST level: 3 stage: 's' } "
                "layer { name: 'src' type: 'NetTestSource' top: 'x' } "
                "layer { name: 'test_only' type: 'NetTestSource' top: 'y' "
                "        include { phase: TEST } } "
                "layer { name: 'deep' type: 'NetTestSource' top: 'z' "
                "        include { min_level: 3 stage: 's' } }");
  // The phase passed in takes the place of the one in the file before the layers are filtered, so
  // test_only is dropped here. Level and stages still come from the file: deep asks for both and
  // stays in either net.
  Net<float> train(path, TRAIN);
  EXPECT_EQ(TRAIN, train.phase());
  EXPECT_EQ((vector<string>{"src", "deep"}), train.layer_names());
  EXPECT_EQ(TRAIN, train.layers()[0]->layer_param().phase());
  Net<float> test_net(path, TEST);
  EXPECT_EQ((vector<string>{"src", "test_only", "deep"}),
            test_net.layer_names());
  EXPECT_DEATH({ Net<float> missing(Path("missing.prototxt"), TEST); },
               "missing.prototxt");
}

TEST_F(NetFromFileTest, AnOlderLayoutBuildsTheSameNet) {
  const string v1 = WriteFile(
      "v1.prototxt",
      "name: 'n' input: 'data' input_dim: 2 input_dim: 3 input_dim: 1 "
      "input_dim: 1 "
      "layers { name: 'split' type: SPLIT bottom: 'data' top: 'a' top: 'b' } "
      "layers { name: 'ip' type: INNER_PRODUCT bottom: 'a' top: 'ip' "
      "         blobs_lr: 2 blobs_lr: 3 "
      "         inner_product_param { num_output: 2 } }");
  const string current = WriteFile(
      "current.prototxt",
      "name: 'n' input: 'data' input_dim: 2 input_dim: 3 input_dim: 1 "
      "input_dim: 1 "
      "layer { name: 'split' type: 'Split' bottom: 'data' top: 'a' top: 'b' } "
      "layer { name: 'ip' type: 'InnerProduct' bottom: 'a' top: 'ip' "
      "        param { lr_mult: 2 } param { lr_mult: 3 } "
      "        inner_product_param { num_output: 2 } }");
  // The older text uses an enum for the type and blobs_lr for the rates, where the current one has
  // a string and param entries. The saved forms of both nets must agree in full, weights included,
  // and the rates 2 and 3 must end up as the multipliers.
  Net<float> from_v1(v1, TRAIN);
  Net<float> from_current(current, TRAIN);
  NetParameter a, b;
  from_v1.ToProto(&a);
  from_current.ToProto(&b);
  EXPECT_EQ(b.DebugString(), a.DebugString());
  EXPECT_EQ(from_current.blob_names(), from_v1.blob_names());
  EXPECT_EQ((vector<float>{2, 3}), from_v1.params_lr());
}

TEST(NetTest, AnInPlaceLayerOfATypeThatRefusesItStopsTheNet) {
  // Global pooling of a 1 x 1 plane keeps the shape, but the type refuses
  // every in-place top.
  EXPECT_DEATH(Net<float>(FromText<NetParameter>(R"(
    input: "x" input_shape { dim: 1 dim: 2 dim: 1 dim: 1 }
    layer { name: "pool" type: "Pooling" bottom: "x" top: "x"
            pooling_param { global_pooling: true } }
  )")),
               "Pooling Layer does not allow in-place computation.");
}

}  // namespace
}  // namespace kessra
