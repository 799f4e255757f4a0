/*
 * Checks how a net description is rewritten when one blob has several uses: a Split layer goes in
 * after the blob's producer and each use gets a top of its own. The table test parses text into
 * nets, runs the rewrite and compares the result as text. A second test covers a bottom that no
 * earlier layer has produced, which must end the process. The last test calls the naming and
 * layer-building helpers directly, pinning the name scheme that the table's expected nets spell
 * out by hand.
 */
#include "kessra/util/insert_splits.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

#include "kessra/proto/kessra.pb.h"

namespace kessra {
namespace {

// A parse error is recorded without stopping the test, because gtest's fatal ASSERT macros need a
// function returning void. The caller then goes on with whatever was parsed.
NetParameter NetFromText(const std::string& text) {
  NetParameter param;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &param))
      << text;
  return param;
}

// A nonzero loss weight counts as a use of its top, and it takes copy 0. In the third case 'ip'
// has weight 1 and one reader, so two uses: the split carries weights 1 and 0, 'ip' drops to 0,
// and 'acc' reads copy 1. An explicit zero weight is no use, so there the readers 'u' and 'v' take
// copies 0 and 1 and the split has no weights. Where a top is named twice, the readers belong to
// the later one; each top then has a single use and no split appears.
TEST(InsertSplitsTest, RewritesBlobsWithSeveralUses) {
  const struct {
    // Label shown with a failure.
    const char* what;
    const char* input;
    const char* expected;  // empty: the input comes out unchanged
  } cases[] = {
      {"single uses and an unread loss top",
       "name: 'n' input: 'data' "
       "layer { name: 'ip' type: 'IP' bottom: 'data' top: 'ip' } "
       "layer { name: 'loss' type: 'L' bottom: 'ip' top: 'loss' "
       "        loss_weight: 2 }",
       ""},
      {"an input read twice",
       "input: 'data' input: 'label' "
       "layer { name: 'a' type: 'T' bottom: 'data' top: 'a' } "
       "layer { name: 'b' type: 'T' bottom: 'data' bottom: 'label' top: 'b' }",
       "input: 'data' input: 'label' "
       "layer { name: 'data_input_0_split' type: 'Split' bottom: 'data' "
       "        top: 'data_input_0_split_0' top: 'data_input_0_split_1' } "
       "layer { name: 'a' type: 'T' bottom: 'data_input_0_split_0' top: 'a' } "
       "layer { name: 'b' type: 'T' bottom: 'data_input_0_split_1' "
       "        bottom: 'label' top: 'b' }"},
      {"a loss top read by another layer",
       "input: 'data' "
       "layer { name: 'ip' type: 'IP' bottom: 'data' top: 'ip' "
       "        loss_weight: 1 } "
       "layer { name: 'acc' type: 'Accuracy' bottom: 'ip' top: 'acc' }",
       "input: 'data' "
       "layer { name: 'ip' type: 'IP' bottom: 'data' top: 'ip' "
       "        loss_weight: 0 } "
       "layer { name: 'ip_ip_0_split' type: 'Split' bottom: 'ip' "
       "        top: 'ip_ip_0_split_0' top: 'ip_ip_0_split_1' "
       "        loss_weight: 1 loss_weight: 0 } "
       "layer { name: 'acc' type: 'Accuracy' bottom: 'ip_ip_0_split_1' "
       "        top: 'acc' }"},
      {"two loss tops, the first also read: the second keeps its weight",
       "input: 'x' "
       "layer { name: 'two' type: 'T' bottom: 'x' top: 'p' top: 'q' "
       "        loss_weight: 3 loss_weight: 5 } "
       "layer { name: 'r' type: 'T' bottom: 'p' top: 'r' }",
       "input: 'x' "
       "layer { name: 'two' type: 'T' bottom: 'x' top: 'p' top: 'q' "
       "        loss_weight: 0 loss_weight: 5 } "
       "layer { name: 'p_two_0_split' type: 'Split' bottom: 'p' "
       "        top: 'p_two_0_split_0' top: 'p_two_0_split_1' "
       "        loss_weight: 3 loss_weight: 0 } "
       "layer { name: 'r' type: 'T' bottom: 'p_two_0_split_1' top: 'r' }"},
      {"a top named twice with one weight: the weight is the first top's",
       "input: 'x' "
       "layer { name: 'dup' type: 'T' bottom: 'x' top: 'p' top: 'p' "
       "        loss_weight: 1 } "
       "layer { name: 'r' type: 'T' bottom: 'p' top: 'r' }",
       ""},
      {"one layer reading a blob twice",
       "input: 'x' "
       "layer { name: 'sq' type: 'Mul' bottom: 'x' bottom: 'x' top: 'y' }",
       "input: 'x' "
       "layer { name: 'x_input_0_split' type: 'Split' bottom: 'x' "
       "        top: 'x_input_0_split_0' top: 'x_input_0_split_1' } "
       "layer { name: 'sq' type: 'Mul' bottom: 'x_input_0_split_0' "
       "        bottom: 'x_input_0_split_1' top: 'y' }"},
      {"an in-place chain: the split follows the in-place layer",
       "input: 'd' "
       "layer { name: 'conv' type: 'C' bottom: 'd' top: 'c' } "
       "layer { name: 'relu' type: 'R' bottom: 'c' top: 'c' } "
       "layer { name: 'u' type: 'T' bottom: 'c' top: 'u' } "
       "layer { name: 'v' type: 'T' bottom: 'c' top: 'v' }",
       "input: 'd' "
       "layer { name: 'conv' type: 'C' bottom: 'd' top: 'c' } "
       "layer { name: 'relu' type: 'R' bottom: 'c' top: 'c' } "
       "layer { name: 'c_relu_0_split' type: 'Split' bottom: 'c' "
       "        top: 'c_relu_0_split_0' top: 'c_relu_0_split_1' } "
       "layer { name: 'u' type: 'T' bottom: 'c_relu_0_split_0' top: 'u' } "
       "layer { name: 'v' type: 'T' bottom: 'c_relu_0_split_1' top: 'v' }"},
      {"an explicit zero weight on a top read twice",
       "input: 'd' "
       "layer { name: 'p' type: 'T' bottom: 'd' top: 'p' loss_weight: 0 } "
       "layer { name: 'u' type: 'T' bottom: 'p' top: 'u' } "
       "layer { name: 'v' type: 'T' bottom: 'p' top: 'v' }",
       "input: 'd' "
       "layer { name: 'p' type: 'T' bottom: 'd' top: 'p' loss_weight: 0 } "
       "layer { name: 'p_p_0_split' type: 'Split' bottom: 'p' "
       "        top: 'p_p_0_split_0' top: 'p_p_0_split_1' } "
       "layer { name: 'u' type: 'T' bottom: 'p_p_0_split_0' top: 'u' } "
       "layer { name: 'v' type: 'T' bottom: 'p_p_0_split_1' top: 'v' }"},
      {"every other field of a copied layer stays, NaN weighs as a loss",
       "input: 'd' input: 'e' force_backward: true "
       "layer { name: 'm' type: 'T' bottom: 'd' bottom: 'e' top: 'm' "
       "        propagate_down: false propagate_down: true "
       "        param { name: 'w' lr_mult: 2 } loss_weight: nan "
       "        include { phase: TRAIN } } "
       "layer { name: 'n' type: 'T' bottom: 'm' bottom: 'e' top: 'n' "
       "        propagate_down: true propagate_down: false }",
       "input: 'd' input: 'e' force_backward: true "
       "layer { name: 'e_input_1_split' type: 'Split' bottom: 'e' "
       "        top: 'e_input_1_split_0' top: 'e_input_1_split_1' } "
       "layer { name: 'm' type: 'T' bottom: 'd' bottom: 'e_input_1_split_0' "
       "        top: 'm' propagate_down: false propagate_down: true "
       "        param { name: 'w' lr_mult: 2 } loss_weight: 0 "
       "        include { phase: TRAIN } } "
       "layer { name: 'm_m_0_split' type: 'Split' bottom: 'm' "
       "        top: 'm_m_0_split_0' top: 'm_m_0_split_1' "
       "        loss_weight: nan loss_weight: 0 } "
       "layer { name: 'n' type: 'T' bottom: 'm_m_0_split_1' "
       "        bottom: 'e_input_1_split_1' top: 'n' "
       "        propagate_down: true propagate_down: false }"},
  };
  for (const auto& c : cases) {
    // Set before the parsing, so that a malformed literal is also reported with its case.
    SCOPED_TRACE(c.what);
    const NetParameter input = NetFromText(c.input);
    // The field is a char pointer; wrapping it in std::string tests the text instead of the
    // address.
    const NetParameter expected =
        NetFromText(std::string(c.expected).empty() ? c.input : c.expected);
    NetParameter actual;
    // Most cases give the net no name, so a rewrite that merged into its output instead of
    // replacing it would show this one in the comparison.
    actual.set_name("left over");
    InsertSplits(input, &actual);
    // Comparing text lets the NaN weight match, which a numeric comparison would not. Fields print
    // in a fixed order, so their order in the literals is free, but the order of layers, tops and
    // weights counts.
    EXPECT_EQ(expected.DebugString(), actual.DebugString());
  }
}

// Layer order matters: 'later' does get produced, but only after its reader.
TEST(InsertSplitsTest, ABottomMustBeProducedEarlier) {
  const NetParameter later = NetFromText(
      "input: 'd' "
      "layer { name: 'reader' type: 'T' bottom: 'd' bottom: 'later' top: 'r' } "
      "layer { name: 'writer' type: 'T' bottom: 'd' top: 'later' }");
  NetParameter actual;
  // The statement runs in a child process, whose error output must match the pattern. The
  // parentheses are escaped because the pattern is a regular expression. The index is 1 since 'd'
  // is bottom 0.
  EXPECT_DEATH(InsertSplits(later, &actual),
               "Unknown bottom blob 'later' \\(layer 'reader', bottom index "
               "1\\)");
}

TEST(InsertSplitsTest, NamesPutTheBlobFirst) {
  // Net inputs use "input" as the layer name, and the number is the blob's position among the
  // inputs.
  EXPECT_EQ("data_input_3_split", SplitLayerName("input", "data", 3));
  // The first number is the blob's index in its layer and the last is the copy; they differ here
  // so that a swap would show.
  EXPECT_EQ("blob_layer_1_split_12", SplitBlobName("layer", "blob", 1, 12));
  LayerParameter split;
  // With no parenthesis after it, TEST is not expanded as the gtest macro and names the phase
  // value. The expected layer has no include rule, so configuring must clear what the message held
  // before.
  split.add_include()->set_phase(TEST);
  // Three copies with weight 0.5 give weights 0.5, 0 and 0: only the first copy carries the loss,
  // so it is counted once. The value 0.5 is exact in float and prints the same on both sides.
  ConfigureSplitLayer("l", "b", 0, 3, 0.5f, &split);
  LayerParameter expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'b_l_0_split' type: 'Split' bottom: 'b' top: 'b_l_0_split_0' "
      "top: 'b_l_0_split_1' top: 'b_l_0_split_2' loss_weight: 0.5 "
      "loss_weight: 0 loss_weight: 0",
      &expected));
  EXPECT_EQ(expected.DebugString(), split.DebugString());
}

}  // namespace
}  // namespace kessra
