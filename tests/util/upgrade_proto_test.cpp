/*
 * Checks how older net and solver descriptions are brought to the current layout, from whole files
 * down to single conversion steps. A net moves from V0 to V1 and then to the current layout, and
 * data transformation settings are moved while the entries are still V1; a solver only has its
 * enumerated type turned into a name. Most results are compared as printed text, and the log line
 * by line with severities, so a LogCapture is set up before the calls it observes. Problems that
 * let the conversion continue show up as a false return plus error lines, while malformed input
 * ends the process and is tested in a child.
 */
#include "kessra/util/upgrade_proto.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kessra/util/io.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using test::Literal;
using test::LogCapture;
using test::ReadWholeFile;
using test::TestData;

using LogLines = std::vector<std::pair<google::LogSeverity, std::string>>;
// Severities are compared along with the texts, so a message that moves from error to warning
// fails a test even if its wording stays.
constexpr google::LogSeverity kInfo = google::GLOG_INFO;
constexpr google::LogSeverity kWarning = google::GLOG_WARNING;
constexpr google::LogSeverity kError = google::GLOG_ERROR;

// Expected after a V0 conversion whether it went cleanly or had problems; two tests below compare
// it in full.
const char kV0Note[] =
    "Note that future Kessra releases will not support V0NetParameter; use "
    "the net upgrade tool for text descriptions and the one for binary "
    "weights upgrade this and any other net protos to the new "
    "format.";

// Uses EXPECT because ASSERT cannot return from a function with a result. Text that does not parse
// fails the test and is printed, but the caller carries on with whatever was read.
template <typename T>
T ParseText(const std::string& text) {
  T message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// The printed form shows which fields are set, not just their values: a type set to the empty
// string prints, an unset one does not. Where an expected message is parsed and printed too, the
// order of fields in its literal does not matter, but the order of repeated entries does.
template <typename T>
std::string PrintText(const T& message) {
  std::string text;
  EXPECT_TRUE(TextFormat::PrintToString(message, &text));
  return text;
}

// Adds nothing to the base fixture except the name the tests are grouped under.
class UpgradeTest : public test::TempDirTest {};

// ---- Golden files
// ------------------------------------------------------------

TEST_F(UpgradeTest, V0NetWithPaddingLayersReadsInTheCurrentLayout) {
  const std::string file = TestData("v0_net_with_padding.prototxt");
  LogCapture log;
  NetParameter net;
  // Upgrades as part of reading, so the caller gets the current layout without a further call.
  ReadNetParamsFromTextFileOrDie(file, &net);
  // The golden file is compared as raw text, without parsing. It has to match the printer's
  // spacing and field order exactly, so a comment or a reformatted line in it would fail the test.
  EXPECT_EQ(PrintText(net),
            ReadWholeFile(TestData("v0_net_with_padding.upgraded.prototxt")));
  // V0 to V1, then V1 to the current layout; the V0 step already put the
  // transformation settings in place, so the data step does not run.
  const LogLines expected = {
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V0LayerParameter: " +
           file},
      {kInfo,
       "Successfully upgraded file specified using deprecated "
       "V0LayerParameter"},
      {kWarning, kV0Note},
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V1LayerParameter: " +
           file},
      {kInfo,
       "Successfully upgraded file specified using deprecated "
       "V1LayerParameter"},
  };
  // The whole log is compared, so an extra line, a missing one or a changed order fails.
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(UpgradeTest, V1NetWithOlderDataSettingsReadsInTheCurrentLayout) {
  const std::string file = TestData("v1_net_with_older_data_settings.prototxt");
  LogCapture log;
  NetParameter net;
  ReadNetParamsFromTextFileOrDie(file, &net);
  EXPECT_EQ(PrintText(net),
            ReadWholeFile(
                TestData("v1_net_with_older_data_settings.upgraded.prototxt")));
  // The data step comes before the V1 step because it looks at the older `layers` entries, and the
  // V1 step replaces those with `layer` entries. In the other order the settings would stay behind
  // in data_param.
  const LogLines expected = {
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "transformation parameters: " +
           file},
      {kInfo,
       "Successfully upgraded file specified using deprecated data "
       "transformation parameters."},
      {kWarning,
       "Note that future Kessra releases will only support "
       "transform_param messages for transformation fields."},
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V1LayerParameter: " +
           file},
      {kInfo,
       "Successfully upgraded file specified using deprecated "
       "V1LayerParameter"},
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(UpgradeTest, V1BinaryWeightsReadInTheCurrentLayout) {
  // Built in code rather than kept as a binary test file, so the input can be read here.
  NetParameter weights;
  weights.set_name("v1_weights");
  V1LayerParameter* conv = weights.add_layers();
  conv->set_name("conv1");
  conv->set_type(V1LayerParameter::CONVOLUTION);
  conv->add_bottom("data");
  conv->add_top("conv1");
  // One rate for the weights and one for the bias. In the current layout they become the lr_mult
  // of two param entries, 1 and 2.
  conv->add_blobs_lr(1);
  conv->add_blobs_lr(2);
  conv->mutable_convolution_param()->set_num_output(2);
  conv->mutable_convolution_param()->add_kernel_size(1);
  BlobProto* weight = conv->add_blobs();
  // Dimensions in the older four-number form: 2 x 1 x 1 x 2 makes 4 values, as many as are added
  // below.
  weight->set_num(2);
  weight->set_channels(1);
  weight->set_height(1);
  weight->set_width(2);
  // The values here and in the bias are sums of powers of two, so they print exactly and the
  // golden text does not depend on rounding.
  for (float v : {0.5f, -1.0f, 2.0f, 0.25f}) weight->add_data(v);
  BlobProto* bias = conv->add_blobs();
  bias->set_num(1);
  bias->set_channels(1);
  bias->set_height(1);
  bias->set_width(2);
  bias->add_data(0.125f);
  bias->add_data(-0.125f);
  V1LayerParameter* fc = weights.add_layers();
  fc->set_name("fc1");
  fc->set_type(V1LayerParameter::INNER_PRODUCT);
  fc->add_bottom("conv1");
  fc->add_top("fc1");
  fc->mutable_inner_product_param()->set_num_output(1);
  // Without a bias term this layer carries a single blob.
  fc->mutable_inner_product_param()->set_bias_term(false);
  BlobProto* fc_weight = fc->add_blobs();
  // This blob gives its dimensions through the shape message instead, 1 x 2 for 2 values, so both
  // forms pass through the conversion.
  fc_weight->mutable_shape()->add_dim(1);
  fc_weight->mutable_shape()->add_dim(2);
  fc_weight->add_data(3);
  fc_weight->add_data(4);
  const std::string file = Path("v1.kessramodel");
  WriteProtoToBinaryFile(weights, file);

  // Starts after the file is written, so that nothing from the setup can end up in the compared
  // log.
  LogCapture log;
  NetParameter net;
  // The binary reader goes through the same upgrade and logs the same lines as the text reader.
  // The net has no V0 entries and no older transformation settings, which leaves the V1 step
  // alone.
  ReadNetParamsFromBinaryFileOrDie(file, &net);
  EXPECT_EQ(PrintText(net),
            ReadWholeFile(TestData("v1_weights.upgraded.prototxt")));
  const LogLines expected = {
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V1LayerParameter: " +
           file},
      {kInfo,
       "Successfully upgraded file specified using deprecated "
       "V1LayerParameter"},
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(UpgradeTest, SolverWithOlderTypeFieldReadsWithTheTypeName) {
  const std::string file = TestData("solver_with_solver_type.prototxt");
  LogCapture log;
  SolverParameter solver;
  ReadSolverParamsFromTextFileOrDie(file, &solver);
  EXPECT_EQ(
      PrintText(solver),
      ReadWholeFile(TestData("solver_with_solver_type.upgraded.prototxt")));
  // The enumerated field must be gone and not merely copied: a description with both fields set is
  // fatal, so a result that kept it could not be upgraded again after being saved.
  EXPECT_FALSE(solver.has_solver_type());
  EXPECT_TRUE(solver.has_type());
  const LogLines expected = {
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "'solver_type' field (enum)': " +
           file},
      {kInfo,
       "Successfully upgraded file specified using deprecated "
       "'solver_type' field (enum) to 'type' field (string)."},
      {kWarning,
       "Note that future Kessra releases will only support 'type' "
       "field (string) for a solver's type."},
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(UpgradeTest, CurrentDescriptionsComeOutUnchangedAndSilent) {
  // The net's data layer keeps scale inside data_param: only the older
  // layout's layers are looked at for that.
  const std::string net_file = TestData("current_net.prototxt");
  NetParameter expected_net;
  // A plain parse with no upgrade gives the reference that the upgrading readers must reproduce.
  ASSERT_TRUE(ReadProtoFromTextFile(net_file, &expected_net));
  const SolverParameter expected_solver =
      ParseText<SolverParameter>("net: \"n\" base_lr: 0.1 type: \"Nesterov\"");
  const std::string solver_file = Path("solver.prototxt");
  WriteProtoToTextFile(expected_solver, solver_file);
  const std::string weights_file = Path("net.kessramodel");
  // The same net is stored in binary form, so one reference serves both readers.
  WriteProtoToBinaryFile(expected_net, weights_file);

  LogCapture log;
  NetParameter net;
  ReadNetParamsFromTextFileOrDie(net_file, &net);
  EXPECT_TRUE(MessageDifferencer::Equals(net, expected_net));
  NetParameter from_binary;
  ReadNetParamsFromBinaryFileOrDie(weights_file, &from_binary);
  EXPECT_TRUE(MessageDifferencer::Equals(from_binary, expected_net));
  SolverParameter solver;
  ReadSolverParamsFromTextFileOrDie(solver_file, &solver);
  EXPECT_TRUE(MessageDifferencer::Equals(solver, expected_solver));
  // Messages that have already been through a reader go through again. True here means that there
  // were no problems, not that anything was changed.
  EXPECT_TRUE(UpgradeNetAsNeeded("in-memory", &net));
  EXPECT_TRUE(UpgradeSolverAsNeeded("in-memory", &solver));
  // One capture spans the three reads and the two direct calls, so the empty log covers all five.
  EXPECT_EQ(log.lines(), LogLines());
  EXPECT_FALSE(NetNeedsUpgrade(net));
}

// ---- The V0 layout
// ------------------------------------------------------------

TEST_F(UpgradeTest, V0SettingsWithoutAPlaceAreReportedAndTheRestConverts) {
  struct Case {
    const char* name;
    const char* v0_layer;  // the nested layer of one entry
    const char* expected;  // the converted V1 entry, less bottom and top
    // Expected error lines, in order. An empty list also means that the conversion has to return
    // true.
    std::vector<std::string> errors;
  };
  // A setting that the layer's type has no place for is reported and skipped, and the others still
  // convert: for lrn, the four lrn_param values find their place while group and concat_dim give
  // one error each. new_num and new_channels are the exception, dropped without a word. The
  // message names the setting by its V1 name, so shuffle_images is reported as shuffle, and with
  // no type set the text ends right after "layer type ".
  const Case cases[] = {
      {"num_output on pool",
       "name: \"p\" type: \"pool\" num_output: 3 kernelsize: 2 stride: 2",
       "name: \"p\" type: POOLING pooling_param { kernel_size: 2 stride: 2 }",
       {"Unknown parameter num_output for layer type pool"}},
      {"dropout_ratio on conv",
       "name: \"c\" type: \"conv\" dropout_ratio: 0.2 kernelsize: 5 stride: 2",
       "name: \"c\" type: CONVOLUTION convolution_param { kernel_size: 5 "
       "stride: 2 }",
       {"Unknown parameter dropout_ratio for layer type conv"}},
      {"transformation settings on any type",
       "type: \"conv\" cropsize: 3 mirror: false scale: 2 meanfile: \"m\"",
       "type: CONVOLUTION transform_param { scale: 2 mirror: false crop_size: "
       "3 "
       "mean_file: \"m\" }",
       {}},
      {"new_num and new_channels dropped",
       "type: \"images\" new_num: 2 new_channels: 3 new_height: 4 new_width: 5 "
       "shuffle_images: true source: \"l\" batchsize: 2 rand_skip: 1",
       "type: IMAGE_DATA image_data_param { source: \"l\" batch_size: 2 "
       "rand_skip: 1 shuffle: true new_height: 4 new_width: 5 }",
       {}},
      {"window settings",
       "type: \"window_data\" det_fg_threshold: 0.6 det_bg_threshold: 0.4 "
       "det_fg_fraction: 0.5 det_context_pad: 8 det_crop_mode: \"square\"",
       "type: WINDOW_DATA window_data_param { fg_threshold: 0.6 "
       "bg_threshold: 0.4 fg_fraction: 0.5 context_pad: 8 crop_mode: "
       "\"square\" }",
       {}},
      // The window layer scales by its own setting, not by transform_param's.
      {"window scale",
       "type: \"window_data\" scale: 0.5 cropsize: 8",
       "type: WINDOW_DATA window_data_param { scale: 0.5 } "
       "transform_param { crop_size: 8 }",
       {}},
      {"no type",
       "name: \"x\" num_output: 1 shuffle_images: true mirror: true",
       "name: \"x\" transform_param { mirror: true }",
       {"Unknown parameter num_output for layer type ",
        "Unknown parameter shuffle for layer type "}},
      {"everything else by kind",
       "type: \"lrn\" local_size: 3 alpha: 2 beta: 1 k: 3 group: 2 "
       "blobs_lr: 1 weight_decay: 0 blobs { num: 1 } concat_dim: 2",
       "type: LRN blobs { num: 1 } blobs_lr: 1 weight_decay: 0 "
       "lrn_param { local_size: 3 alpha: 2 beta: 1 k: 3 }",
       {"Unknown parameter group for layer type lrn",
        "Unknown parameter concat_dim for layer type lrn"}},
      {"outputs of the other kinds",
       "type: \"hdf5_output\" hdf5_output_param { file_name: \"o.h5\" }",
       "type: HDF5_OUTPUT hdf5_output_param { file_name: \"o.h5\" }",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V1LayerParameter entry;
    // Connections sit on the outer entry and not in the nested layer, so they have to be carried
    // over in each case, whatever the type.
    entry.add_bottom("in");
    entry.add_top("out");
    *entry.mutable_layer() = ParseText<V0LayerParameter>(c.v0_layer);
    V1LayerParameter expected = ParseText<V1LayerParameter>(c.expected);
    expected.add_bottom("in");
    expected.add_top("out");

    LogCapture log;
    V1LayerParameter converted;
    // Left in on purpose: the conversion must clear its output first. In the cases that give no
    // name, "stale" would otherwise appear in the printed result.
    converted.set_name("stale");
    // Reported settings make the result false, yet the next check still expects the rest of the
    // layer to be converted.
    EXPECT_EQ(UpgradeV0LayerParameter(entry, &converted), c.errors.empty());
    EXPECT_EQ(PrintText(converted), PrintText(expected));
    LogLines expected_log;
    // Unplaced settings are logged as errors, not warnings, though the process goes on.
    for (const std::string& e : c.errors) expected_log.emplace_back(kError, e);
    EXPECT_EQ(log.lines(), expected_log);
  }
}

TEST_F(UpgradeTest, V0NetWithProblemsIsReportedAndStillConverted) {
  // Three kinds of trouble in one net: a setting that pool has no place for, a padding layer whose
  // output nobody reads, and an entry without a nested layer.
  const NetParameter v0 = ParseText<NetParameter>(R"(
    name: "n" input: "data" input_dim: 1 input_dim: 1 input_dim: 2 input_dim: 2
    input_shape { dim: 7 } force_backward: true debug_info: true
    layers { layer { name: "p" type: "pool" num_output: 3 } bottom: "data" top: "p" }
    layers { layer { name: "dead_pad" type: "padding" pad: 4 } bottom: "p" top: "unused" }
    layers { bottom: "p" top: "q" }
  )");
  LogCapture log;
  // The upgrade replaces the message in place, so it gets a copy of the parsed input.
  NetParameter net = v0;
  // False because of num_output on the pool layer, even though the V1 step that follows succeeds.
  // A failure in an earlier step is not overwritten by a later success.
  EXPECT_FALSE(UpgradeNetAsNeeded("v0.prototxt", &net));
  // input and input_dim survive, input_shape and debug_info do not; the
  // unread padding layer goes without a word; the entry without a nested
  // layer keeps only its blobs.
  const NetParameter expected = ParseText<NetParameter>(R"(
    name: "n" input: "data" input_dim: 1 input_dim: 1 input_dim: 2 input_dim: 2
    force_backward: true
    layer { name: "p" type: "Pooling" bottom: "data" top: "p" }
    layer { bottom: "p" top: "q" }
  )");
  // Both steps ran: "pool" became the enumerated POOLING in V1 and then the name "Pooling".
  EXPECT_EQ(PrintText(net), PrintText(expected));
  // The first step swaps its success line for an error but still gives the note about V0, and the
  // second step logs as usual.
  const LogLines expected_log = {
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V0LayerParameter: v0.prototxt"},
      {kError, "Unknown parameter num_output for layer type pool"},
      {kError,
       "Warning: had one or more problems upgrading V0NetParameter to "
       "NetParameter (see above); continuing anyway."},
      {kWarning, kV0Note},
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V1LayerParameter: v0.prototxt"},
      {kInfo,
       "Successfully upgraded file specified using deprecated "
       "V1LayerParameter"},
  };
  EXPECT_EQ(log.lines(), expected_log);
}

TEST_F(UpgradeTest, MalformedV0NetsAreFatal) {
  struct Case {
    const char* name;
    const char* net;
    // The fatal text, with the failed condition and, for count checks, both values: "(2 vs. 1)" is
    // two blobs found where one is required.
    std::string message;
  };
  // Padding may only feed conv or pool, and both it and a conv that reads it must have a single
  // input; the padding must have a single output too. A bottom has to be a net input or the top of
  // an earlier layer. The layer number in the message counts from zero, so "layer 1" is the second
  // entry. V0 type names have to match exactly: "conv" is known, "convolution" is not.
  const Case cases[] = {
      {"padding in front of relu",
       R"(input: "data"
          layers { layer { type: "padding" pad: 1 } bottom: "data" top: "padded" }
          layers { layer { type: "relu" } bottom: "padded" top: "r" })",
       "Check failed: layer_param.type() == \"conv\" || layer_param.type() == "
       "\"pool\" Padding layer input to non-convolutional / non-pooling layer "
       "type relu"},
      {"conv with two bottoms behind padding",
       R"(input: "data" input: "more"
          layers { layer { type: "padding" pad: 1 } bottom: "data" top: "padded" }
          layers { layer { type: "conv" } bottom: "padded" bottom: "more" top: "c" })",
       "Check failed: layer_connection.bottom_size() == 1 (2 vs. 1) Conv Layer "
       "takes a single blob as input."},
      {"padding with two bottoms",
       R"(input: "data" input: "more"
          layers { layer { type: "padding" } bottom: "data" bottom: "more" top: "padded" }
          layers { layer { type: "pool" } bottom: "padded" top: "p" })",
       "Check failed: source_layer.bottom_size() == 1 (2 vs. 1) Padding Layer "
       "takes a single blob as input."},
      {"padding with two tops",
       R"(input: "data"
          layers { layer { type: "padding" } bottom: "data" top: "padded" top: "x" }
          layers { layer { type: "pool" } bottom: "padded" top: "p" })",
       "Check failed: source_layer.top_size() == 1 (2 vs. 1) Padding Layer "
       "produces a single blob as output."},
      {"bottom nobody produces",
       R"(input: "data"
          layers { layer { type: "relu" } bottom: "data" top: "r" }
          layers { layer { type: "relu" } bottom: "nowhere" top: "s" })",
       "Unknown blob input nowhere to layer 1"},
      {"unknown V0 type name",
       R"(layers { layer { type: "convolution" } top: "c" })",
       "Unknown layer name: convolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed outside the death test, so that a typo in the literal fails as a parse error and is
    // not taken for the expected death.
    NetParameter net = ParseText<NetParameter>(c.net);
    // The messages contain parentheses, dots and bars, which a death test would read as a pattern,
    // so they go through Literal first.
    EXPECT_DEATH(UpgradeNetAsNeeded("bad.prototxt", &net), Literal(c.message));
  }
}

TEST_F(UpgradeTest, PaddingFoldsIntoTheLayerThatReadsIt) {
  // Traced: conv reads data_pad, so its bottom becomes "data" and its pad becomes 2. The padding's
  // value replaces the layer's own 9 and is not added to it. The second padding reads and writes
  // "c", so the pool gets pad 3 and its bottom is the padding's input, again "c".
  const NetParameter v0 = ParseText<NetParameter>(R"(
    input: "data"
    layers { layer { type: "padding" pad: 2 } bottom: "data" top: "data_pad" }
    layers { layer { name: "c" type: "conv" pad: 9 } bottom: "data_pad" top: "c" }
    layers { layer { type: "padding" pad: 3 } bottom: "c" top: "c" }
    layers { layer { name: "p" type: "pool" } bottom: "c" top: "p" }
  )");
  NetParameter folded;
  // Called by itself, so the layers keep their nested V0 form and just the folding is seen. The
  // input is left alone and the result goes to a separate message.
  UpgradeV0PaddingLayers(v0, &folded);
  // A later producer of a name replaces the earlier one: "p" reads the
  // in-place padding's output.
  const NetParameter expected = ParseText<NetParameter>(R"(
    input: "data"
    layers { layer { name: "c" type: "conv" pad: 2 } bottom: "data" top: "c" }
    layers { layer { name: "p" type: "pool" pad: 3 } bottom: "c" top: "p" }
  )");
  // Both padding entries are gone, leaving two layers of the original four.
  EXPECT_EQ(PrintText(folded), PrintText(expected));
}

// ---- The V1 layout
// ------------------------------------------------------------

TEST_F(UpgradeTest, V1LayersConvertFieldByField) {
  struct Case {
    const char* name;
    const char* v1;
    const char* expected;
    // The expected return value. It is false when something was ignored, even if everything else
    // was converted.
    bool fully;
    std::vector<std::string> errors;
  };
  // The parallel lists are matched by index and may end early. Index 0 has a name, a mode, rate 1
  // and decay 0; index 1 has a name and rate 2; index 2 has just the name "w3". Missing values
  // stay unset instead of getting a default. NONE differs from no type at all: the first sets an
  // empty type, the second leaves the field unset. The settings case repeats its text on both
  // sides because those fields keep their names, so one that is forgotten in the conversion shows
  // up as a difference.
  const Case cases[] = {
      {"NONE gives an empty type that is set",
       "type: NONE",
       "type: \"\"",
       true,
       {}},
      {"no type gives no type", "name: \"n\"", "name: \"n\"", true, {}},
      {"parallel lists of different lengths",
       "blobs_lr: 1 blobs_lr: 2 weight_decay: 0 param: \"\" param: \"\" "
       "param: \"w3\" blob_share_mode: STRICT",
       "param { name: \"\" share_mode: STRICT lr_mult: 1 decay_mult: 0 } "
       "param { name: \"\" lr_mult: 2 } param { name: \"w3\" }",
       true,
       {}},
      {"rules, losses and every settings message",
       "include { phase: TRAIN } exclude { not_stage: \"x\" } loss_weight: 2 "
       "accuracy_param { top_k: 2 } argmax_param { top_k: 3 } "
       "concat_param { axis: 2 } contrastive_loss_param { margin: 3 } "
       "convolution_param { group: 2 } data_param { prefetch: 1 } "
       "dropout_param { dropout_ratio: 0.1 } dummy_data_param { num: 1 } "
       "eltwise_param { operation: MAX } exp_param { base: 2 } "
       "hdf5_data_param { shuffle: true } hdf5_output_param { file_name: \"f\" "
       "} "
       "hinge_loss_param { norm: L2 } image_data_param { is_color: false } "
       "infogain_loss_param { source: \"i\" } inner_product_param { axis: 2 } "
       "lrn_param { k: 3 } memory_data_param { width: 2 } "
       "mvn_param { across_channels: true } pooling_param { pool: AVE } "
       "power_param { shift: 1 } relu_param { negative_slope: 0.5 } "
       "sigmoid_param { engine: CUDNN } softmax_param { axis: 2 } "
       "slice_param { axis: 2 } tanh_param { engine: KESSRA } "
       "threshold_param { threshold: 1 } window_data_param { context_pad: 1 } "
       "transform_param { scale: 2 } loss_param { ignore_label: 1 }",
       "include { phase: TRAIN } exclude { not_stage: \"x\" } loss_weight: 2 "
       "accuracy_param { top_k: 2 } argmax_param { top_k: 3 } "
       "concat_param { axis: 2 } contrastive_loss_param { margin: 3 } "
       "convolution_param { group: 2 } data_param { prefetch: 1 } "
       "dropout_param { dropout_ratio: 0.1 } dummy_data_param { num: 1 } "
       "eltwise_param { operation: MAX } exp_param { base: 2 } "
       "hdf5_data_param { shuffle: true } hdf5_output_param { file_name: \"f\" "
       "} "
       "hinge_loss_param { norm: L2 } image_data_param { is_color: false } "
       "infogain_loss_param { source: \"i\" } inner_product_param { axis: 2 } "
       "lrn_param { k: 3 } memory_data_param { width: 2 } "
       "mvn_param { across_channels: true } pooling_param { pool: AVE } "
       "power_param { shift: 1 } relu_param { negative_slope: 0.5 } "
       "sigmoid_param { engine: CUDNN } softmax_param { axis: 2 } "
       "slice_param { axis: 2 } tanh_param { engine: KESSRA } "
       "threshold_param { threshold: 1 } window_data_param { context_pad: 1 } "
       "transform_param { scale: 2 } loss_param { ignore_label: 1 }",
       true,
       {}},
      {"nested V0 layer ignored",
       "name: \"v1\" type: RELU layer { name: \"v0\" type: \"conv\" }",
       "name: \"v1\" type: \"ReLU\"",
       false,
       {"Input NetParameter has V0 layer -- ignoring."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LayerParameter converted;
    // Must not survive: the first case sets no name, so a leftover one would show.
    converted.set_name("stale");
    // For the nested V0 layer the result is false, while the name and type of the outer entry
    // still come through.
    EXPECT_EQ(
        UpgradeV1LayerParameter(ParseText<V1LayerParameter>(c.v1), &converted),
        c.fully);
    EXPECT_EQ(PrintText(converted),
              PrintText(ParseText<LayerParameter>(c.expected)));
    LogLines expected_log;
    for (const std::string& e : c.errors) expected_log.emplace_back(kError, e);
    EXPECT_EQ(log.lines(), expected_log);
  }

  // Every enumerated type has its name, in the order of the numbers.
  const char* const kNames[] = {"",
                                "Accuracy",
                                "BNLL",
                                "Concat",
                                "Convolution",
                                "Data",
                                "Dropout",
                                "EuclideanLoss",
                                "Flatten",
                                "HDF5Data",
                                "HDF5Output",
                                "Im2col",
                                "ImageData",
                                "InfogainLoss",
                                "InnerProduct",
                                "LRN",
                                "MultinomialLogisticLoss",
                                "Pooling",
                                "ReLU",
                                "Sigmoid",
                                "Softmax",
                                "SoftmaxWithLoss",
                                "Split",
                                "TanH",
                                "WindowData",
                                "Eltwise",
                                "Power",
                                "SigmoidCrossEntropyLoss",
                                "HingeLoss",
                                "MemoryData",
                                "ArgMax",
                                "Threshold",
                                "DummyData",
                                "Slice",
                                "MVN",
                                "AbsVal",
                                "Silence",
                                "ContrastiveLoss",
                                "Exp",
                                "Deconvolution"};
  // Covers the numbers 0 to 39, one for each entry of kNames. A new type needs a new entry and a
  // higher bound here, and the test that treats 40 as unknown has to move with it.
  for (int value = 0; value < 40; ++value) {
    // Compares the characters, since both sides are C strings and their addresses may differ.
    EXPECT_STREQ(
        UpgradeV1LayerType(static_cast<V1LayerParameter_LayerType>(value)),
        kNames[value])
        << value;
  }
}

TEST_F(UpgradeTest, V1NetWithCurrentLayersAsWellDropsThem) {
  // Has one layer in each layout. The two lists are not merged: the converted `layers` entries
  // take the place of what `layer` held.
  NetParameter net = ParseText<NetParameter>(R"(
    name: "mixed" input: "data" state { phase: TRAIN }
    layer { name: "current" type: "ReLU" }
    layers { name: "old" type: TANH bottom: "data" top: "t" }
  )");
  LogCapture log;
  // Losing the "current" layer counts as a problem, so the result is false although the V1 layer
  // itself converts.
  EXPECT_FALSE(UpgradeNetAsNeeded("mixed.prototxt", &net));
  // Fields of the net outside the layer lists, here name, input and state, are carried over.
  EXPECT_EQ(PrintText(net), PrintText(ParseText<NetParameter>(R"(
    name: "mixed" input: "data" state { phase: TRAIN }
    layer { name: "old" type: "TanH" bottom: "data" top: "t" }
  )")));
  // The success line is absent. A step ends with either that line or the error saying that it
  // continues anyway.
  const LogLines expected_log = {
      {kInfo,
       "Attempting to upgrade input file specified using deprecated "
       "V1LayerParameter: mixed.prototxt"},
      {kError,
       "Input NetParameter to be upgraded already specifies 'layer' "
       "fields; these will be ignored for the upgrade."},
      {kError,
       "Warning: had one or more problems upgrading V1LayerParameter "
       "(see above); continuing anyway."},
  };
  EXPECT_EQ(log.lines(), expected_log);
}

TEST_F(UpgradeTest, FailedV1LayerIsNamedAndKept) {
  // Built in memory: a V1 entry with a nested layer but no V0 upgrade to
  // remove it.
  const NetParameter v1 = ParseText<NetParameter>(R"(
    layers { name: "a" type: RELU }
    layers { name: "b" type: RELU layer { } }
  )");
  LogCapture log;
  NetParameter net;
  // Calls the net-level step directly, which leaves out the checks and the opening and closing log
  // lines of UpgradeNetAsNeeded.
  EXPECT_FALSE(UpgradeV1Net(v1, &net));
  // ASSERT, because reading layer(1) below is out of range if the failed entry was dropped.
  ASSERT_EQ(net.layer_size(), 2);
  EXPECT_EQ(net.layer(1).name(), "b");
  // The layer conversion says what was wrong and the net conversion adds which entry it was,
  // counting from zero. Entry 0 converts and leaves no line.
  const LogLines expected_log = {
      {kError, "Input NetParameter has V0 layer -- ignoring."},
      {kError, "Upgrade of input layer 1 failed."},
  };
  EXPECT_EQ(log.lines(), expected_log);
}

TEST_F(UpgradeTest, DataTransformationMovesOnlyFromTheOlderLayout) {
  struct Case {
    const char* name;
    const char* net;
    // What NetNeedsDataUpgrade must answer before anything is moved.
    bool needs;
    const char* after;  // the net after UpgradeNetDataTransformation
  };
  // The empty messages in the expected texts matter: the step makes transform_param and the
  // settings message of the layer's own kind present even when nothing moves, while a RELU layer
  // gets neither. In the conflict case crop_size 5 from data_param replaces the 3, and mirror
  // stays because data_param does not set it. Settings in the message of another kind are not
  // looked at, so mirror stays in image_data_param.
  const Case cases[] = {
      {"current layout only",
       "layer { type: \"Data\" data_param { scale: 0.5 } }", false,
       "layer { type: \"Data\" data_param { scale: 0.5 } }"},
      {"settings inside the wrong kind's message",
       "layers { type: DATA image_data_param { mirror: true } }", false,
       "layers { type: DATA data_param { } image_data_param { mirror: true } "
       "transform_param { } }"},
      {"the data parameters win over transform_param",
       "layers { type: DATA data_param { crop_size: 5 } transform_param { "
       "crop_size: 3 mirror: true } } "
       "layers { type: IMAGE_DATA } layers { type: RELU }",
       true,
       "layers { type: DATA data_param { } transform_param { crop_size: 5 "
       "mirror: true } } "
       "layers { type: IMAGE_DATA image_data_param { } transform_param { } } "
       "layers { type: RELU }"},
      // The window layer reads its own scale: it stays where it is.
      {"window scale stays",
       "layers { type: WINDOW_DATA window_data_param { scale: 0.5 "
       "fg_threshold: 0.7 } }",
       false,
       "layers { type: WINDOW_DATA window_data_param { scale: 0.5 "
       "fg_threshold: 0.7 } "
       "transform_param { } }"},
      {"window settings but scale move",
       "layers { type: WINDOW_DATA window_data_param { scale: 0.5 crop_size: 8 "
       "mirror: true "
       "mean_file: 'm' } }",
       true,
       "layers { type: WINDOW_DATA window_data_param { scale: 0.5 } "
       "transform_param { crop_size: 8 mirror: true mean_file: 'm' } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetParameter net = ParseText<NetParameter>(c.net);
    // Asked first, since the upgrade removes the very fields this looks for.
    EXPECT_EQ(NetNeedsDataUpgrade(net), c.needs);
    // Runs in the false cases too, which shows what the step does when called without need.
    UpgradeNetDataTransformation(&net);
    // For the first case this means no change at all: entries in the current layout are passed
    // over.
    EXPECT_EQ(PrintText(net), PrintText(ParseText<NetParameter>(c.after)));
  }
  // A moved field is unset again in its older place.
  NetParameter net = ParseText<NetParameter>(
      "layers { type: DATA data_param { scale: 0.5 } }");
  UpgradeNetDataTransformation(&net);
  // Checked on its own because the value alone could not tell an unset field from one set to its
  // default.
  EXPECT_FALSE(net.layers(0).data_param().has_scale());
  // An unset field reads as its default of 1, so code that still looks here does not apply the 0.5
  // a second time.
  EXPECT_EQ(net.layers(0).data_param().scale(), 1.0f);
}

TEST_F(UpgradeTest, MalformedV1LayersAreFatal) {
  V1LayerParameter layer;
  // Added as a bare number because the text parser rejects values that the enumeration does not
  // have.
  layer.mutable_blob_share_mode()->Add(7);
  LayerParameter converted;
  EXPECT_DEATH(UpgradeV1LayerParameter(layer, &converted),
               Literal("Unknown blob_share_mode: 7"));
  // 40 is the first number after the known types, which end at 39.
  EXPECT_DEATH(UpgradeV1LayerType(static_cast<V1LayerParameter_LayerType>(40)),
               Literal("Unknown V1LayerParameter layer type: 40"));
}

// ---- Solver descriptions
// ----------------------------------------------------------

TEST_F(UpgradeTest, SolverTypeUpgrade) {
  struct Case {
    const char* solver;
    // Also the expected has_type() afterwards, as none of the inputs sets a type of its own.
    bool needs;
    const char* after;
  };
  // Each enumerated value has a fixed spelling as a name, for example RMSPROP becomes "RMSProp".
  // The ADAM case carries a net with V1 layers, which comes out unchanged: the solver upgrade does
  // not reach into nested nets. With no solver_type, no type is filled in.
  const Case cases[] = {
      {"solver_type: SGD", true, "type: \"SGD\""},
      {"solver_type: NESTEROV", true, "type: \"Nesterov\""},
      {"solver_type: ADAGRAD", true, "type: \"AdaGrad\""},
      {"solver_type: RMSPROP rms_decay: 0.9", true,
       "rms_decay: 0.9 type: \"RMSProp\""},
      {"solver_type: ADADELTA", true, "type: \"AdaDelta\""},
      {"solver_type: ADAM train_net_param { layers { type: RELU } }", true,
       "train_net_param { layers { type: RELU } } type: \"Adam\""},
      {"base_lr: 1", false, "base_lr: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.solver);
    SolverParameter solver = ParseText<SolverParameter>(c.solver);
    EXPECT_EQ(SolverNeedsTypeUpgrade(solver), c.needs);
    // True in the last case as well, where there is nothing to do.
    EXPECT_TRUE(UpgradeSolverAsNeeded("s.prototxt", &solver));
    EXPECT_EQ(PrintText(solver),
              PrintText(ParseText<SolverParameter>(c.after)));
    // Tells an absent type from one that was set but happens to be wrong.
    EXPECT_EQ(solver.has_type(), c.needs);
  }

  // Called directly on a description that needs nothing.
  LogCapture log;
  SolverParameter solver;
  // Unlike UpgradeSolverAsNeeded, which first checks the need and returns true, the step itself
  // treats a needless call as an error and returns false.
  EXPECT_FALSE(UpgradeSolverType(&solver));
  EXPECT_FALSE(solver.has_type());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(log.lines(),
            (LogLines{{kError, "Warning: solver type already up to date. "}}));
}

TEST_F(UpgradeTest, SolverWithBothTypeFieldsIsFatal) {
  // The two fields agree here and it is still fatal: the upgrade does not compare them, it refuses
  // the combination. The parser accepts it, so the failure comes from the upgrade.
  SolverParameter solver =
      ParseText<SolverParameter>("solver_type: ADAM type: \"Adam\"");
  EXPECT_DEATH(
      UpgradeSolverAsNeeded("s.prototxt", &solver),
      Literal("Check failed: !solver_param->has_solver_type() || "
              "!solver_param->has_type() Failed to upgrade solver: old "
              "solver_type field (enum) and new type field (string) "
              "cannot be both specified in solver proto text."));
}

// ---- Reading files
// -----------------------------------------------------------------

TEST_F(UpgradeTest, UnreadableDescriptionFilesAreFatal) {
  // The brace is never closed, so the text fails to parse as a net and as a solver alike, and one
  // file serves both readers.
  const std::string garbage = WriteFile("garbage", "layers {");
  // Both bytes say that another byte follows, so the input ends in the middle of the first field
  // tag.
  const std::string bad_binary = WriteFile("garbage.bin", "\xff\xff");
  const std::string missing = Path("missing.prototxt");
  // Shared by the calls below: each read happens in a child process, so these stay empty here.
  NetParameter net;
  SolverParameter solver;
  EXPECT_DEATH(ReadNetParamsFromTextFileOrDie(garbage, &net),
               Literal("Check failed: ReadProtoFromTextFile(param_file, param) "
                       "Failed to parse NetParameter file: " +
                       garbage));
  // Same wording as for text files, but the failed condition names the binary reader, which tells
  // the two apart.
  EXPECT_DEATH(
      ReadNetParamsFromBinaryFileOrDie(bad_binary, &net),
      Literal("Check failed: ReadProtoFromBinaryFile(param_file, param) "
              "Failed to parse NetParameter file: " +
              bad_binary));
  EXPECT_DEATH(ReadSolverParamsFromTextFileOrDie(garbage, &solver),
               Literal("Check failed: ReadProtoFromTextFile(param_file, param) "
                       "Failed to parse SolverParameter file: " +
                       garbage));
  // A missing file stops with its own message, before the check for parse failures, and the path
  // in it shows which file was meant.
  const std::string not_found = Literal("File not found: " + missing);
  EXPECT_DEATH(ReadNetParamsFromTextFileOrDie(missing, &net), not_found);
  EXPECT_DEATH(ReadNetParamsFromBinaryFileOrDie(missing, &net), not_found);
  EXPECT_DEATH(ReadSolverParamsFromTextFileOrDie(missing, &solver), not_found);
}

}  // namespace
}  // namespace kessra
