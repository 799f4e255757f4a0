// The schema's inventory, formats and proto2 semantics as readers rely on them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kessra/proto/kessra.pb.h"

namespace kessra {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Pins the compiled schema against tables written out by hand: its messages, enums, packing,
// defaults and presence rules, and the bytes it writes. The tests reach the schema through the
// file descriptor returned here, make messages by name, and fill or inspect them by reflection,
// text format or raw bytes. Descriptor walks look at top-level messages only, which is enough
// because the inventory test requires that no message nests another. A deliberate schema change
// has to be matched in these tables, while the field-by-field round trip picks up new fields by
// itself.
const FileDescriptor* SchemaFile() { return BlobShape::descriptor()->file(); }

// A fresh, empty message of the schema's type `name`.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  // Looks up the short name, without the package, so "Datum" finds kessra.Datum. An unknown name
  // records a failure and gives null.
  const Descriptor* descriptor = SchemaFile()->FindMessageTypeByName(name);
  EXPECT_NE(descriptor, nullptr) << name;
  if (descriptor == nullptr) return nullptr;
  // The generated factory gives the compiled class rather than a dynamic one, so the object
  // matches the generated descriptors. New() makes it on the heap without an arena, and the
  // unique_ptr owns it.
  return std::unique_ptr<Message>(
      MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Gives two lower-case digits a byte with a blank between bytes, so {0x0a, 0x03} becomes "0a 03".
// A mismatch then prints as readable text instead of raw control characters.
std::string Hex(const std::string& bytes) {
  std::string out;
  // Four characters are the exact need: a blank, two digits and the closing NUL.
  char buffer[4];
  // Reading the bytes as unsigned keeps 0xac at 172. As a negative char it would be widened with
  // its sign and print more than two digits.
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof(buffer), "%s%02x", out.empty() ? "" : " ", c);
    out += buffer;
  }
  return out;
}

// Takes ints because a value such as 0x80 in a braced list of signed char would be a narrowing
// error. Building the string byte by byte also keeps zeros, at which a plain C string would end.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Compares by position, so a message that is moved, added or removed shows up, and a changed
// number of fields does too. The field counts say nothing of names or numbers; other tests cover a
// part of those.
TEST(SchemaTest, InventoryMatchesTheDeclaredMessagesInOrder) {
  struct Row {
    const char* name;
    int field_count;
  };
  const Row kMessages[] = {
      {"BlobShape", 1},
      {"BlobProto", 9},
      {"BlobProtoVector", 1},
      {"Datum", 7},
      {"FillerParameter", 8},
      {"NetParameter", 9},
      {"SolverParameter", 40},
      {"SolverState", 4},
      {"NetState", 3},
      {"NetStateRule", 5},
      {"ParamSpec", 4},
      {"LayerParameter", 63},
      {"TransformationParameter", 7},
      {"LossParameter", 2},
      {"AccuracyParameter", 3},
      {"ArgMaxParameter", 3},
      {"ConcatParameter", 2},
      {"BatchNormParameter", 3},
      {"ContrastiveLossParameter", 2},
      {"ConvolutionParameter", 17},
      {"DataParameter", 10},
      {"DropoutParameter", 1},
      {"DummyDataParameter", 6},
      {"EltwiseParameter", 3},
      {"EmbedParameter", 5},
      {"ExpParameter", 3},
      {"FlattenParameter", 2},
      {"HDF5DataParameter", 3},
      {"HDF5OutputParameter", 1},
      {"HingeLossParameter", 1},
      {"ImageDataParameter", 12},
      {"InfogainLossParameter", 1},
      {"InnerProductParameter", 5},
      {"LogParameter", 3},
      {"LRNParameter", 6},
      {"MemoryDataParameter", 4},
      {"MVNParameter", 3},
      {"PoolingParameter", 12},
      {"PowerParameter", 3},
      {"PythonParameter", 4},
      {"ReductionParameter", 3},
      {"ReLUParameter", 2},
      {"ReshapeParameter", 3},
      {"SigmoidParameter", 1},
      {"SliceParameter", 3},
      {"SoftmaxParameter", 2},
      {"TanHParameter", 1},
      {"TileParameter", 2},
      {"ThresholdParameter", 1},
      {"WindowDataParameter", 13},
      {"WindowPedDataParameter", 16},
      {"ImageGtDataParameter", 25},
      {"ImageGt2DataParameter", 26},
      {"ImageGt3DataParameter", 28},
      {"DetectionParameter", 14},
      {"DetectionAccuracyParameter", 11},
      {"ROIPoolingParameter", 4},
      {"BoxOutputParameter", 9},
      {"ProposalTargetParameter", 12},
      {"BBoxAccuracyParameter", 2},
      {"IOULossParameter", 2},
      {"SmoothL1LossParameter", 1},
      {"SPPParameter", 3},
      {"V1LayerParameter", 43},
      {"V0LayerParameter", 38},
      {"PReLUParameter", 2},
  };
  const FileDescriptor* file = SchemaFile();
  // Registered with the generated pool at load, under its own name.
  EXPECT_EQ(file->name(), "kessra.proto");
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                "kessra.proto"),
            file);
  EXPECT_EQ(file->package(), "kessra");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Options of zero size mean that the file sets no file-level option.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  // Both sizes are asserted before the loop because it indexes kMessages with the file's own
  // count; a longer file would read past the table.
  ASSERT_EQ(file->message_type_count(), 66);
  ASSERT_EQ(std::size(kMessages), 66u);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    SCOPED_TRACE(message->name());
    EXPECT_EQ(message->name(), kMessages[i].name);
    EXPECT_EQ(message->field_count(), kMessages[i].field_count);
    // The walks in the other tests visit only the file's direct messages. A nested message would
    // escape them, so this line is what makes those walks complete.
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    for (int f = 0; f < message->field_count(); ++f) {
      // Parsing and serializing fail or complain when a required field is missing. With none in
      // the schema, a partly filled or even empty message is valid, which the tests below depend
      // on.
      EXPECT_NE(message->field(f)->label(), FieldDescriptor::LABEL_REQUIRED)
          << message->field(f)->name();
    }
  }
  // The enum test takes the top-level enum by index 0 and relies on there being one.
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "Phase");
}

// Renders an enum as one line of NAME=number pairs and compares it with the table, so a
// renumbered, renamed, reordered or added value fails with both lines in the message.
TEST(SchemaTest, EnumsDeclareExactlyTheirValues) {
  struct Row {
    const char* name;  // message and enum, or the top-level enum
    // Pairs stand in declaration order, not by number: in LayerType, ABSVAL=35 comes before
    // ACCURACY=1.
    const char* values;
  };
  const Row kEnums[] = {
      {"FillerParameter.VarianceNorm", "FAN_IN=0 FAN_OUT=1 AVERAGE=2"},
      {"SolverParameter.SnapshotFormat", "HDF5=0 BINARYPROTO=1"},
      {"SolverParameter.SolverMode", "CPU=0 GPU=1"},
      {"SolverParameter.SolverType",
       "SGD=0 NESTEROV=1 ADAGRAD=2 RMSPROP=3 ADADELTA=4 ADAM=5"},
      {"ParamSpec.DimCheckMode", "STRICT=0 PERMISSIVE=1"},
      {"ConvolutionParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"DataParameter.DB", "LEVELDB=0 LMDB=1"},
      {"EltwiseParameter.EltwiseOp", "PROD=0 SUM=1 MAX=2"},
      {"HingeLossParameter.Norm", "L1=1 L2=2"},
      {"LRNParameter.NormRegion", "ACROSS_CHANNELS=0 WITHIN_CHANNEL=1"},
      {"LRNParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"PoolingParameter.PoolMethod", "MAX=0 AVE=1 STOCHASTIC=2"},
      {"PoolingParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"ReductionParameter.ReductionOp", "SUM=1 ASUM=2 SUMSQ=3 MEAN=4"},
      {"ReLUParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"SigmoidParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"SoftmaxParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"TanHParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"SPPParameter.PoolMethod", "MAX=0 AVE=1 STOCHASTIC=2"},
      {"SPPParameter.Engine", "DEFAULT=0 KESSRA=1 CUDNN=2"},
      {"V1LayerParameter.LayerType",
       "NONE=0 ABSVAL=35 ACCURACY=1 ARGMAX=30 BNLL=2 CONCAT=3 "
       "CONTRASTIVE_LOSS=37 CONVOLUTION=4 DATA=5 DECONVOLUTION=39 DROPOUT=6 "
       "DUMMY_DATA=32 EUCLIDEAN_LOSS=7 ELTWISE=25 EXP=38 FLATTEN=8 "
       "HDF5_DATA=9 HDF5_OUTPUT=10 HINGE_LOSS=28 IM2COL=11 IMAGE_DATA=12 "
       "INFOGAIN_LOSS=13 INNER_PRODUCT=14 LRN=15 MEMORY_DATA=29 "
       "MULTINOMIAL_LOGISTIC_LOSS=16 MVN=34 POOLING=17 POWER=26 RELU=18 "
       "SIGMOID=19 SIGMOID_CROSS_ENTROPY_LOSS=27 SILENCE=36 SOFTMAX=20 "
       "SOFTMAX_LOSS=21 SPLIT=22 SLICE=33 TANH=23 WINDOW_DATA=24 "
       "THRESHOLD=31"},
      {"V1LayerParameter.DimCheckMode", "STRICT=0 PERMISSIVE=1"},
      {"V0LayerParameter.PoolMethod", "MAX=0 AVE=1 STOCHASTIC=2"},
      {"Phase", "TRAIN=0 TEST=1"},
  };
  // Every enum of the file, in file order: nested ones message by message.
  std::vector<const EnumDescriptor*> enums;
  const FileDescriptor* file = SchemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (int e = 0; e < file->message_type(i)->enum_type_count(); ++e) {
      enums.push_back(file->message_type(i)->enum_type(e));
    }
  }
  // The single top-level enum goes last, matching the final row of the table.
  enums.push_back(file->enum_type(0));
  // Stops before the loop if the sizes differ, since kEnums is indexed by the position in the
  // other list.
  ASSERT_EQ(enums.size(), std::size(kEnums));
  for (size_t i = 0; i < enums.size(); ++i) {
    const EnumDescriptor* e = enums[i];
    // A nested enum has a containing message and is named with it, as "LRNParameter.Engine";
    // without that prefix the several enums called Engine could not be told apart. A top-level
    // enum has a null containing type.
    const std::string name =
        e->containing_type() == nullptr
            ? e->name()
            : e->containing_type()->name() + "." + e->name();
    SCOPED_TRACE(name);
    EXPECT_EQ(name, kEnums[i].name);
    std::string values;
    for (int v = 0; v < e->value_count(); ++v) {
      // The blank goes before each value but the first, so the line has none at its end and can
      // equal the table's text.
      if (v > 0) values += " ";
      values +=
          e->value(v)->name() + "=" + std::to_string(e->value(v)->number());
    }
    EXPECT_EQ(values, kEnums[i].values);
  }
}

// Packing decides the bytes written, so a change here would alter new files even though protobuf
// parsers accept both forms. The whole set is compared, which catches a field that becomes packed
// as well as one that stops being so.
TEST(SchemaTest, OnlyTheBlobValueListsAndDimsArePacked) {
  std::set<std::string> packed;
  const FileDescriptor* file = SchemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    for (int f = 0; f < message->field_count(); ++f) {
      if (message->field(f)->is_packed())
        packed.insert(message->field(f)->full_name());
    }
  }
  const std::set<std::string> expected = {
      "kessra.BlobShape.dim", "kessra.BlobProto.data", "kessra.BlobProto.diff",
      "kessra.BlobProto.double_data", "kessra.BlobProto.double_diff"};
  EXPECT_EQ(packed, expected);
}

// Checks the bytes themselves, which a round trip cannot do: a changed field number or packing
// would still read back its own output. A tag is the field number times 8 plus the wire type, so
// 0x0a is field 1 with a length (type 2) and 0x35 is field 6 with four fixed bytes (type 5).
TEST(SchemaTest, PackedFieldsEncodeAsOneRunAndOthersValueByValue) {
  struct Row {
    const char* message;
    const char* text;
    // Held as a string with a length because the encodings contain zero bytes. In the first row,
    // 300 becomes ac 02: the low seven bits 0x2c with the continuation bit set, then 2. With the
    // 01 before it the run is three bytes long, hence the 03.
    std::string bytes;
  };
  const Row kRows[] = {
      // Packed: one length-delimited run.
      {"BlobShape", "dim: 1 dim: 300", Bytes({0x0a, 0x03, 0x01, 0xac, 0x02})},
      {"BlobProto", "data: 1 data: 2",
       Bytes({0x2a, 0x08, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40})},
      {"BlobProto", "diff: 1 diff: 2",
       Bytes({0x32, 0x08, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40})},
      {"BlobProto", "double_data: 1 double_data: 2",
       Bytes({0x42, 0x10, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0,
              0x40})},
      {"BlobProto", "double_diff: 1",
       Bytes({0x4a, 0x08, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      // Unpacked: a tag before every value.
      {"Datum", "float_data: 1 float_data: 2",
       Bytes({0x35, 0, 0, 0x80, 0x3f, 0x35, 0, 0, 0, 0x40})},
      {"NetParameter", "input_dim: 1 input_dim: 2", Bytes({0x20, 1, 0x20, 2})},
      {"TransformationParameter", "mean_value: 1 mean_value: 2",
       Bytes({0x2d, 0, 0, 0x80, 0x3f, 0x2d, 0, 0, 0, 0x40})},
      {"ConvolutionParameter", "pad: 1 pad: 2", Bytes({0x18, 1, 0x18, 2})},
      {"LayerParameter", "propagate_down: true propagate_down: false",
       Bytes({0x58, 1, 0x58, 0})},
      {"LayerParameter", "loss_weight: 1 loss_weight: 2",
       Bytes({0x2d, 0, 0, 0x80, 0x3f, 0x2d, 0, 0, 0, 0x40})},
      {"SolverParameter", "test_iter: 5 test_iter: 6",
       Bytes({0x18, 5, 0x18, 6})},
      {"DummyDataParameter", "num: 1 num: 2", Bytes({0x10, 1, 0x10, 2})},
      {"ProposalTargetParameter", "bbox_mean: 1",
       Bytes({0x5d, 0, 0, 0x80, 0x3f})},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.message) + " { " + row.text + " }");
    std::unique_ptr<Message> message = NewMessage(row.message);
    // The values come in as text, so the expected bytes depend on the serializer and not on the
    // binary parser.
    ASSERT_TRUE(TextFormat::ParseFromString(row.text, message.get()));
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(row.bytes));
  }
}

// Every settings message of a layer, each with a setting away from its
// default.
const char kLayerWithEverySettingsMessage[] = R"(
  name: "all" type: "Everything" bottom: "in" top: "out" phase: TRAIN
  loss_weight: 0.5 param { name: "w" share_mode: PERMISSIVE lr_mult: 2 }
  blobs { shape { dim: 2 } data: 1 data: 2 } propagate_down: false
  include { phase: TEST min_level: 1 stage: "s" }
  transform_param { scale: 0.5 mirror: true crop_size: 3 mean_value: 4 }
  loss_param { ignore_label: -1 normalize: false }
  accuracy_param { top_k: 5 axis: -1 ignore_label: 3 }
  argmax_param { out_max_val: true top_k: 2 axis: 1 }
  batch_norm_param { use_global_stats: false eps: 0.01 }
  concat_param { axis: 2 }
  contrastive_loss_param { margin: 2 legacy_version: true }
  convolution_param { num_output: 8 pad: 1 kernel_size: 3 stride: 2 group: 2
                      weight_filler { type: "xavier" variance_norm: AVERAGE }
                      engine: KESSRA axis: 1 force_nd_im2col: true }
  data_param { source: "db" batch_size: 16 backend: LMDB prefetch: 2 }
  dropout_param { dropout_ratio: 0.25 }
  dummy_data_param { data_filler { value: 3 } shape { dim: 1 dim: 2 } }
  eltwise_param { operation: MAX coeff: 1 stable_prod_grad: false }
  embed_param { num_output: 4 input_dim: 10 bias_term: false }
  exp_param { base: 2 scale: 3 shift: 1 }
  flatten_param { axis: 2 end_axis: 3 }
  hdf5_data_param { source: "list.txt" batch_size: 4 shuffle: true }
  hdf5_output_param { file_name: "out.h5" }
  hinge_loss_param { norm: L2 }
  image_data_param { source: "images.txt" new_height: 32 new_width: 32 is_color: false }
  infogain_loss_param { source: "infogain.binaryproto" }
  inner_product_param { num_output: 10 bias_filler { type: "constant" value: 0.1 } axis: 2 }
  log_param { base: 10 }
  lrn_param { local_size: 3 alpha: 0.0001 beta: 0.5 norm_region: WITHIN_CHANNEL k: 2 engine: CUDNN }
  memory_data_param { batch_size: 2 channels: 3 height: 4 width: 5 }
  mvn_param { normalize_variance: false across_channels: true eps: 0.001 }
  pooling_param { pool: STOCHASTIC kernel_h: 2 kernel_w: 3 stride_h: 1 stride_w: 2 global_pooling: false }
  power_param { power: 2 scale: 0.5 shift: 1 }
  prelu_param { filler { value: 0.25 } channel_shared: true }
  python_param { module: "m" layer: "L" param_str: "p" share_in_parallel: true }
  reduction_param { operation: MEAN axis: 1 coeff: 2 }
  relu_param { negative_slope: 0.1 engine: KESSRA }
  reshape_param { shape { dim: 0 dim: -1 } axis: 1 num_axes: 2 }
  sigmoid_param { engine: CUDNN }
  softmax_param { engine: KESSRA axis: 2 }
  spp_param { pyramid_height: 3 pool: AVE engine: CUDNN }
  slice_param { axis: 1 slice_point: 2 slice_point: 4 }
  tanh_param { engine: KESSRA }
  threshold_param { threshold: 0.5 }
  tile_param { axis: 1 tiles: 3 }
  window_data_param { source: "windows.txt" fg_threshold: 0.7 crop_mode: "square" context_pad: 16 }
  image_gt_data_param { source: "gt.txt" downsample_rate: 8 field_h: 32 field_w: 16 fg_img_multiple: 2 }
  detection_param { cls_num: 2 lambda: 0.5 sample_mode: "bootstrap" objectness: true }
  detection_accuracy_param { cls_num: 2 top_k: 2 field_xyr: 3 dump_output: true }
  roi_pooling_param { pooled_h: 7 pooled_w: 7 spatial_scale: 0.0625 pad_ratio: 0.1 }
  box_output_param { fg_thr: 0.3 nms_type: "IOMU" field_h: 32 field_w: 16 downsample_rate: 8 max_nms_num: 100 }
  proposal_target_param { cls_num: 3 batch_size: 64 fg_thr: 0.6 bbox_mean: 0 bbox_std: 0.1 }
  image_gt2_data_param { source: "gt2.txt" output_gt_boxes: true root_folder: "/images/" }
  smooth_l1_loss_param { sigma: 3 }
  image_gt3_data_param { source: "gt3.txt" short_size: 480 long_size: 640 aspect_shuffle: true }
  window_ped_data_param { source: "ped.txt" crop_size_width: 32 crop_size_height: 64 occlusion: true }
  bbox_accuracy_param { bbox_mean: 0 bbox_std: 0.2 }
  iou_loss_param { bbox_mean: 0 bbox_std: 0.3 }
)";

// Takes one layer through text, binary and text again, and then through binary inside a solver.
// The text above has to name each settings message; the descriptor walk fails when one is absent.
TEST(SchemaTest, TextDescriptionWithEverySettingsMessageRoundTrips) {
  LayerParameter layer;
  ASSERT_TRUE(
      TextFormat::ParseFromString(kLayerWithEverySettingsMessage, &layer));
  // The description really reaches every settings message (fields 100 up).
  const Descriptor* descriptor = LayerParameter::descriptor();
  const Reflection* reflection = layer.GetReflection();
  // Counts the fields whose number is at least 100. The inventory gives LayerParameter 63 fields,
  // so 52 of them here leave 11 for the layer's own settings.
  int settings_messages = 0;
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const FieldDescriptor* field = descriptor->field(f);
    if (field->number() < 100) continue;
    ++settings_messages;
    // HasField may be asked only of singular fields; a repeated one would be a fatal misuse of
    // reflection.
    ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE) << field->name();
    EXPECT_TRUE(reflection->HasField(layer, field)) << field->name();
  }
  // A new settings message changes this total and also needs an entry in the text above, or the
  // presence check in the loop fails.
  EXPECT_EQ(settings_messages, 52);

  LayerParameter from_binary;
  // Parsing replaces what the target held and returns false on malformed bytes, so the comparison
  // runs only on a complete message.
  ASSERT_TRUE(from_binary.ParseFromString(layer.SerializeAsString()));
  // This comparison counts presence: a field set to its default differs from an unset one. The
  // layer's "phase: TRAIN" must therefore come back as set.
  EXPECT_TRUE(MessageDifferencer::Equals(layer, from_binary));
  // Equal messages could still be written differently; this also requires the same bytes after one
  // trip.
  EXPECT_EQ(from_binary.SerializeAsString(), layer.SerializeAsString());

  std::string text;
  // Prints the copy that came from binary, so the final comparison with the first layer covers
  // both formats in a chain.
  ASSERT_TRUE(TextFormat::PrintToString(from_binary, &text));
  LayerParameter from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(layer, from_text));

  // The whole description inside a net and a solver survives as well.
  SolverParameter solver;
  *solver.mutable_net_param()->add_layer() = layer;
  // Gives the solver a field of its own beside the nested net.
  solver.set_solver_type(SolverParameter::ADAM);
  SolverParameter solver_back;
  ASSERT_TRUE(solver_back.ParseFromString(solver.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(solver, solver_back));
}

// Sets every field of `message` (two entries of every repeated one) to a
// value away from its default, down to `depth` levels of nesting.
void SetEveryField(Message* message, int depth) {
  // Walks the descriptor instead of naming fields, so a field added to the schema is covered
  // without an edit here. The switch names the ten C++ types that protobuf fields can have.
  const Descriptor* descriptor = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const FieldDescriptor* field = descriptor->field(f);
    // Two entries give a repeated field a second element, so lost or swapped elements can show up
    // where the two values differ.
    const int count = field->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const bool rep = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          // Negative numbers take the long ten-byte varint form on the wire. A repeated field gets
          // -7 and -8.
          rep ? r->AddInt32(message, field, -7 - k)
              : r->SetInt32(message, field, -7);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // Minus 2 to the 40th does not fit in 32 bits, so a narrowed value would not survive.
          rep ? r->AddInt64(message, field, -(1LL << 40) - k)
              : r->SetInt64(message, field, -(1LL << 40));
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          // 4000000000 is above the largest signed 32-bit number and would turn negative if it
          // were treated as signed.
          rep ? r->AddUInt32(message, field, 4000000000u + k)
              : r->SetUInt32(message, field, 4000000000u);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(message, field, 1)
              : r->SetUInt64(message, field, 1);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          // The repeated values 0.125 and 1.125 are exact in binary, while 0.3f is not: the text
          // form has to print enough digits to give back the same float.
          rep ? r->AddFloat(message, field, 0.125f + k)
              : r->SetFloat(message, field, 0.3f);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // 1e-300 is far below the range of a float, so a double passed through one would come
          // back as zero.
          rep ? r->AddDouble(message, field, 0.1 + k)
              : r->SetDouble(message, field, 1e-300);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          // Negating the declared default gives a singular field the other value whichever default
          // it has. A repeated field gets true and then false.
          rep ? r->AddBool(message, field, k == 0)
              : r->SetBool(message, field, !field->default_value_bool());
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          // The explicit length of 5 keeps the NUL, where the plain constructor would stop.
          // Newline, quote, tab and NUL need escapes in text format, and the appended field name
          // gives the fields of a message different values, so a mix-up is seen.
          const std::string value = std::string("v\n\"\t\0", 5) + field->name();
          rep ? r->AddString(message, field, value)
              : r->SetString(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
          const EnumDescriptor* e = field->enum_type();
          // Counts back from the last declared value, and the remainder keeps the index in range
          // even for an enum of one value. With three values, the entries of a repeated field take
          // index 2 and then 1; with two values, 1 and then 0. A singular field takes the last
          // value.
          const auto* value =
              e->value(e->value_count() - 1 - k % e->value_count());
          rep ? r->AddEnum(message, field, value)
              : r->SetEnum(message, field, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // The parent message owns the object returned here. It is created even at the depth
          // limit, so an empty message is still present and has to survive as such.
          Message* sub = rep ? r->AddMessage(message, field)
                             : r->MutableMessage(message, field);
          // The limit ends the descent even for a type that contains itself. A depth of 0 still
          // sets the plain fields of the message at hand and leaves its messages empty.
          if (depth > 0) SetEveryField(sub, depth - 1);
          break;
        }
      }
    }
  }
}

// Gives each message type its own turn as the outermost one, so settings that lie too deep under
// one type are still filled when their own type comes up.
TEST(SchemaTest, EveryFieldOfEveryMessageRoundTripsInBothFormats) {
  const FileDescriptor* file = SchemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const std::string name = file->message_type(i)->name();
    SCOPED_TRACE(name);
    std::unique_ptr<Message> message = NewMessage(name);
    // Depth 2 fills three levels. From SolverParameter these are the solver, its net and the net's
    // layers; the settings messages inside those layers exist but stay empty.
    SetEveryField(message.get(), 2);

    std::unique_ptr<Message> from_binary = NewMessage(name);
    ASSERT_TRUE(from_binary->ParseFromString(message->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*message, *from_binary));

    std::string text;
    // Prints the original rather than the binary copy, so a fault in one format is not blamed on
    // the other.
    ASSERT_TRUE(TextFormat::PrintToString(*message, &text));
    std::unique_ptr<Message> from_text = NewMessage(name);
    ASSERT_TRUE(TextFormat::ParseFromString(text, from_text.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*message, *from_text));
  }
}

// In proto2 a field set to its default differs from one never set, and readers can ask which it
// was. A row sets a field to the value it would read anyway, so only presence can tell the two
// messages apart.
TEST(SchemaTest, OptionalFieldsKeepPresenceEvenAtTheirDefault) {
  struct Row {
    const char* message;
    const char* field;
    const char* text;  // sets the field to its default value
  };
  const Row kRows[] = {
      {"LayerParameter", "phase", "phase: TRAIN"},
      {"LossParameter", "ignore_label", "ignore_label: 0"},
      {"NetStateRule", "phase", "phase: TRAIN"},
      {"NetStateRule", "min_level", "min_level: 0"},
      {"NetStateRule", "max_level", "max_level: 0"},
      {"BlobProto", "num", "num: 0"},
      {"BlobProto", "channels", "channels: 0"},
      {"BlobProto", "height", "height: 0"},
      {"BlobProto", "width", "width: 0"},
      {"ConvolutionParameter", "pad_h", "pad_h: 0"},
      {"ConvolutionParameter", "kernel_w", "kernel_w: 0"},
      {"ConvolutionParameter", "stride_h", "stride_h: 0"},
      {"PoolingParameter", "kernel_size", "kernel_size: 0"},
      {"PoolingParameter", "stride_w", "stride_w: 0"},
      {"PoolingParameter", "pad", "pad: 0"},
      {"SolverParameter", "solver_type", "solver_type: SGD"},
      {"SolverParameter", "type", "type: \"SGD\""},
      {"BatchNormParameter", "use_global_stats", "use_global_stats: false"},
      {"ArgMaxParameter", "axis", "axis: 0"},
      {"AccuracyParameter", "ignore_label", "ignore_label: 0"},
      {"DataParameter", "scale", "scale: 1"},
      {"ImageDataParameter", "mirror", "mirror: false"},
      {"WindowDataParameter", "crop_size", "crop_size: 0"},
      {"ImageGtDataParameter", "resize_width", "resize_width: 0"},
      {"ProposalTargetParameter", "fg_thr", "fg_thr: 0.5"},
      {"V1LayerParameter", "type", "type: NONE"},
      {"V1LayerParameter", "layer", "layer { }"},
      {"V0LayerParameter", "pad", "pad: 0"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    std::unique_ptr<Message> unset = NewMessage(row.message);
    const FieldDescriptor* field =
        unset->GetDescriptor()->FindFieldByName(row.field);
    // A field name missing from the schema ends the test here, before the null descriptor is
    // handed to reflection.
    ASSERT_NE(field, nullptr);
    // The fresh message is the control: without it, a field that always reported itself as set
    // would pass.
    EXPECT_FALSE(unset->GetReflection()->HasField(*unset, field));

    std::unique_ptr<Message> set = NewMessage(row.message);
    ASSERT_TRUE(TextFormat::ParseFromString(row.text, set.get()));
    // The descriptor found through "unset" serves here too, because both objects are of the same
    // generated type.
    EXPECT_TRUE(set->GetReflection()->HasField(*set, field));
    // Presence survives the wire format too.
    std::unique_ptr<Message> back = NewMessage(row.message);
    ASSERT_TRUE(back->ParseFromString(set->SerializeAsString()));
    // A set field is written even when it holds its default. A serializer that dropped defaults
    // would lose the presence here, although the value read would be the same.
    EXPECT_TRUE(back->GetReflection()->HasField(*back, field));
  }

  // The generated accessors show the same.
  LayerParameter layer;
  EXPECT_FALSE(layer.has_phase());
  layer.set_phase(TRAIN);
  EXPECT_TRUE(layer.has_phase());
  layer.clear_phase();
  EXPECT_FALSE(layer.has_phase());
  SolverParameter solver;
  // Sets the enum field, which is separate from the string field "type".
  solver.set_solver_type(SolverParameter::SGD);
  EXPECT_TRUE(solver.has_solver_type());
  // The string field stays unset and yet reads "SGD" from its default, so its value alone does not
  // show whether a solver was chosen through it; that takes has_type().
  EXPECT_FALSE(solver.has_type());
  EXPECT_EQ(solver.type(), "SGD");
}

// Reads each listed field from an empty message and compares the value and whether the schema
// declares it. Code that reads an unset field gets these values, so a changed default alters the
// meaning of descriptions that leave the field out.
TEST(SchemaTest, UnsetFieldsReadTheirDeclaredDefaults) {
  struct Row {
    const char* message;
    const char* field;
    // Without a declared default a field reads zero, false, the empty string or the enum's first
    // value: NetStateRule.phase gives TRAIN, the first value of Phase, while NetState.phase
    // declares TEST.
    bool declared;         // whether the schema declares a default
    // Text form puts strings in quotes and writes enums by name, so an empty string is a pair of
    // quotes and not an empty text.
    const char* expected;  // the unset field's value in text form
  };
  const Row kRows[] = {
      {"FillerParameter", "type", true, "\"constant\""},
      {"FillerParameter", "max", true, "1"},
      {"FillerParameter", "sparse", true, "-1"},
      {"FillerParameter", "variance_norm", true, "FAN_IN"},
      {"NetState", "phase", true, "TEST"},
      {"NetStateRule", "phase", false, "TRAIN"},
      {"ParamSpec", "share_mode", false, "STRICT"},
      {"ParamSpec", "lr_mult", true, "1"},
      {"ParamSpec", "decay_mult", true, "1"},
      {"SolverParameter", "regularization_type", true, "\"L2\""},
      {"SolverParameter", "type", true, "\"SGD\""},
      {"SolverParameter", "delta", true, "1e-08"},
      {"SolverParameter", "momentum2", true, "0.999"},
      {"SolverParameter", "clip_gradients", true, "-1"},
      {"SolverParameter", "random_seed", true, "-1"},
      {"SolverParameter", "snapshot_format", true, "BINARYPROTO"},
      {"SolverParameter", "solver_mode", true, "GPU"},
      {"SolverParameter", "test_initialization", true, "true"},
      {"SolverParameter", "average_loss", true, "1"},
      {"SolverParameter", "lr_policy", false, "\"\""},
      {"SolverParameter", "base_lr", false, "0"},
      {"LossParameter", "normalize", true, "true"},
      {"TransformationParameter", "scale", true, "1"},
      {"ConvolutionParameter", "bias_term", true, "true"},
      {"ConvolutionParameter", "engine", true, "DEFAULT"},
      {"ConvolutionParameter", "kernel_h", false, "0"},
      {"PoolingParameter", "stride", true, "1"},
      {"LRNParameter", "beta", true, "0.75"},
      {"BatchNormParameter", "moving_average_fraction", true, "0.999"},
      {"BatchNormParameter", "eps", true, "1e-05"},
      {"MVNParameter", "eps", true, "1e-09"},
      {"ExpParameter", "base", true, "-1"},
      {"FlattenParameter", "end_axis", true, "-1"},
      {"ReshapeParameter", "num_axes", true, "-1"},
      {"EltwiseParameter", "operation", true, "SUM"},
      {"HingeLossParameter", "norm", true, "L1"},
      {"ReductionParameter", "operation", true, "SUM"},
      {"DataParameter", "prefetch", true, "4"},
      {"ImageDataParameter", "batch_size", true, "1"},
      {"ImageDataParameter", "root_folder", true, "\"\""},
      {"WindowDataParameter", "crop_mode", true, "\"warp\""},
      {"WindowPedDataParameter", "crop_mode", true, "\"warp\""},
      {"V0LayerParameter", "det_crop_mode", true, "\"warp\""},
      {"DetectionParameter", "sample_mode", true, "\"random\""},
      {"DetectionAccuracyParameter", "field_xyr", true, "4"},
      {"BoxOutputParameter", "nms_type", true, "\"IOU\""},
      {"ProposalTargetParameter", "bg_thr_lw", true, "0.1"},
      {"ProposalTargetParameter", "batch_size", true, "128"},
      {"PythonParameter", "param_str", true, "\"\""},
      {"V0LayerParameter", "concat_dim", true, "1"},
      {"V1LayerParameter", "type", false, "NONE"},
      {"Datum", "encoded", true, "false"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    std::unique_ptr<Message> message = NewMessage(row.message);
    const FieldDescriptor* field =
        message->GetDescriptor()->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    // This separates a declared default that equals the implicit one, such as Datum.encoded being
    // false, from no declaration at all.
    EXPECT_EQ(field->has_default_value(), row.declared);
    std::string value;
    // The index -1 is what the printer takes for a singular field; a repeated one would need the
    // number of an element.
    TextFormat::PrintFieldValueToString(*message, field, -1, &value);
    EXPECT_EQ(value, row.expected);
  }

  // Through the generated accessors, with their C++ types.
  EXPECT_EQ(SolverParameter().delta(), 1e-08f);
  // The float suffix matters: 0.999 as a double is not equal to the nearest float, so an
  // unsuffixed literal would fail.
  EXPECT_EQ(SolverParameter().momentum2(), 0.999f);
  EXPECT_EQ(SolverParameter().random_seed(), -1);
  EXPECT_EQ(NetState().phase(), TEST);
  EXPECT_EQ(NetState().level(), 0);
  EXPECT_EQ(FillerParameter().type(), "constant");
  EXPECT_EQ(FillerParameter().value(), 0.0f);
  EXPECT_EQ(HingeLossParameter().norm(), HingeLossParameter::L1);
  EXPECT_EQ(ReductionParameter().operation(), ReductionParameter::SUM);
  // This enum starts at 1, so code must not take 0 for its first value.
  EXPECT_EQ(ReductionParameter::SUM, 1);
  // A message-typed field of a default instance is that type's default.
  EXPECT_EQ(&LayerParameter().convolution_param(),
            &ConvolutionParameter::default_instance());
  // An unset message field can be read through without a null check, and the inner type's declared
  // default of 1 is found, not 0.
  EXPECT_EQ(LayerParameter().transform_param().scale(), 1.0f);
}

// Tests the numbers at and beside an enum's limits. LayerType ends at 39, so 39 is valid and 40 is
// not; Norm has no 0, so both 0 and 3 are refused. A value added to the end of a listed enum can
// make one of these rows fail.
TEST(SchemaTest, EnumValidityAndNames) {
  struct Row {
    const char* name;
    // The generated validity functions share one signature, so a table can hold them as plain
    // pointers and the loop needs no code per enum.
    bool (*is_valid)(int);
    int value;
    bool valid;
  };
  const Row kRows[] = {
      {"HingeLossParameter_Norm", HingeLossParameter_Norm_IsValid, 0, false},
      {"HingeLossParameter_Norm", HingeLossParameter_Norm_IsValid, 1, true},
      {"HingeLossParameter_Norm", HingeLossParameter_Norm_IsValid, 3, false},
      {"ReductionParameter_ReductionOp", ReductionParameter_ReductionOp_IsValid,
       0, false},
      {"ReductionParameter_ReductionOp", ReductionParameter_ReductionOp_IsValid,
       4, true},
      {"ReductionParameter_ReductionOp", ReductionParameter_ReductionOp_IsValid,
       5, false},
      {"V1LayerParameter_LayerType", V1LayerParameter_LayerType_IsValid, 0,
       true},
      {"V1LayerParameter_LayerType", V1LayerParameter_LayerType_IsValid, 39,
       true},
      {"V1LayerParameter_LayerType", V1LayerParameter_LayerType_IsValid, 40,
       false},
      {"SolverParameter_SolverType", SolverParameter_SolverType_IsValid, 5,
       true},
      {"SolverParameter_SolverType", SolverParameter_SolverType_IsValid, 6,
       false},
      {"Phase", Phase_IsValid, 1, true},
      {"Phase", Phase_IsValid, 2, false},
      // No enum accepts a negative number.
      {"FillerParameter_VarianceNorm", FillerParameter_VarianceNorm_IsValid, -1,
       false},
      {"SolverParameter_SnapshotFormat", SolverParameter_SnapshotFormat_IsValid,
       -1, false},
      {"SolverParameter_SolverMode", SolverParameter_SolverMode_IsValid, -1,
       false},
      {"SolverParameter_SolverType", SolverParameter_SolverType_IsValid, -1,
       false},
      {"ParamSpec_DimCheckMode", ParamSpec_DimCheckMode_IsValid, -1, false},
      {"ConvolutionParameter_Engine", ConvolutionParameter_Engine_IsValid, -1,
       false},
      {"DataParameter_DB", DataParameter_DB_IsValid, -1, false},
      {"EltwiseParameter_EltwiseOp", EltwiseParameter_EltwiseOp_IsValid, -1,
       false},
      {"HingeLossParameter_Norm", HingeLossParameter_Norm_IsValid, -1, false},
      {"LRNParameter_NormRegion", LRNParameter_NormRegion_IsValid, -1, false},
      {"LRNParameter_Engine", LRNParameter_Engine_IsValid, -1, false},
      {"PoolingParameter_PoolMethod", PoolingParameter_PoolMethod_IsValid, -1,
       false},
      {"PoolingParameter_Engine", PoolingParameter_Engine_IsValid, -1, false},
      {"ReductionParameter_ReductionOp", ReductionParameter_ReductionOp_IsValid,
       -1, false},
      {"ReLUParameter_Engine", ReLUParameter_Engine_IsValid, -1, false},
      {"SigmoidParameter_Engine", SigmoidParameter_Engine_IsValid, -1, false},
      {"SoftmaxParameter_Engine", SoftmaxParameter_Engine_IsValid, -1, false},
      {"TanHParameter_Engine", TanHParameter_Engine_IsValid, -1, false},
      {"SPPParameter_PoolMethod", SPPParameter_PoolMethod_IsValid, -1, false},
      {"SPPParameter_Engine", SPPParameter_Engine_IsValid, -1, false},
      {"V1LayerParameter_LayerType", V1LayerParameter_LayerType_IsValid, -1,
       false},
      {"V1LayerParameter_DimCheckMode", V1LayerParameter_DimCheckMode_IsValid,
       -1, false},
      {"V0LayerParameter_PoolMethod", V0LayerParameter_PoolMethod_IsValid, -1,
       false},
      {"Phase", Phase_IsValid, -1, false},
  };
  for (const Row& row : kRows) {
    // The row's name is printed on failure because the function pointer alone would not tell which
    // enum was asked.
    EXPECT_EQ(row.is_valid(row.value), row.valid)
        << row.name << " " << row.value;
  }

  EXPECT_EQ(
      ReductionParameter_ReductionOp_descriptor()->FindValueByNumber(4)->name(),
      "MEAN");
  // For a number that is not declared, the descriptor gives null and the name function below gives
  // an empty string. Callers have to check for the one that matches the call they use.
  EXPECT_EQ(ReductionParameter_ReductionOp_descriptor()->FindValueByNumber(7),
            nullptr);
  EXPECT_EQ(ReductionParameter_ReductionOp_Name(4), "MEAN");
  EXPECT_EQ(ReductionParameter_ReductionOp_Name(7), "");
  // Descriptors are unique objects in their pool, so comparing addresses is enough to show that
  // this is the enum of the same file.
  EXPECT_EQ(Phase_descriptor(), SchemaFile()->enum_type(0));
  // The full name joins package, message and enum with dots, while the generated C++ function
  // joins the last two with an underscore.
  EXPECT_EQ(FillerParameter_VarianceNorm_descriptor()->full_name(),
            "kessra.FillerParameter.VarianceNorm");
}

// The two formats treat an undeclared number differently: text rejects the input, binary accepts
// it and leaves the field unset. Both enums used here begin at 1, which makes 0 such a number.
TEST(SchemaTest, EnumsWithoutZeroNeitherParseNorSetZero) {
  // Text: a name or number the enum does not declare fails the whole parse.
  HingeLossParameter hinge;
  EXPECT_TRUE(TextFormat::ParseFromString("norm: L2", &hinge));
  EXPECT_EQ(hinge.norm(), HingeLossParameter::L2);
  // A failed parse gives no usable message; the object can be used again because the next parse
  // clears it first.
  EXPECT_FALSE(TextFormat::ParseFromString("norm: L3", &hinge));
  ReductionParameter reduction;
  // The text parser takes enum numbers as well as names, but only declared ones: 0 is refused, and
  // 4 below is read as MEAN.
  EXPECT_FALSE(TextFormat::ParseFromString("operation: 0", &reduction));
  EXPECT_TRUE(TextFormat::ParseFromString("operation: 4", &reduction));
  EXPECT_EQ(reduction.operation(), ReductionParameter::MEAN);

  // Binary: the number 0 leaves the field unset, reading the first value.
  ASSERT_TRUE(hinge.ParseFromString(Bytes({0x08, 0x00})));
  // The bytes are field 1 as a varint with the value 0. Parsing cleared the message first, so no
  // value from the text parses above remains, and the 0 is not stored as the norm.
  EXPECT_FALSE(hinge.has_norm());
  // The value read is L1 although the input said 0, so a reader has to ask has_norm() before
  // taking it as the sender's choice.
  EXPECT_EQ(hinge.norm(), HingeLossParameter::L1);
  ASSERT_TRUE(reduction.ParseFromString(Bytes({0x08, 0x00})));
  // Here too the earlier MEAN is gone, and SUM is read as the first declared value.
  EXPECT_FALSE(reduction.has_operation());
  EXPECT_EQ(reduction.operation(), ReductionParameter::SUM);
}

// A file written with a larger enum has to pass through this schema without loss. The undeclared
// number goes to the message's unknown fields, the field itself looks unset, and serializing
// writes the same bytes out again.
TEST(SchemaTest, UnknownEnumNumbersFromBinaryAreKeptAndWrittenBack) {
  struct Row {
    const char* message;
    const char* field;
    // Holds a tag and one value. In f0 01 06 the tag bytes give 0x70 + 1 * 128 = 240, which is
    // field 30 as a varint, and 6 is one above ADAM=5. In 28 28 the tag is field 5 and the value
    // is 40, one above the highest LayerType.
    std::string bytes;
  };
  const Row kRows[] = {
      {"HingeLossParameter", "norm", Bytes({0x08, 0x03})},
      {"HingeLossParameter", "norm", Bytes({0x08, 0x00})},
      {"NetState", "phase", Bytes({0x08, 0x07})},
      {"ConvolutionParameter", "engine", Bytes({0x78, 0x03})},
      {"V1LayerParameter", "type", Bytes({0x28, 0x28})},
      {"SolverParameter", "solver_type", Bytes({0xf0, 0x01, 0x06})},
      // Repeated enum field 1002, value 5.
      {"V1LayerParameter", "blob_share_mode", Bytes({0xd0, 0x3e, 0x05})},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field + " " +
                 Hex(row.bytes));
    std::unique_ptr<Message> message = NewMessage(row.message);
    // Parsing succeeds although the number is undeclared, so a true result does not prove that the
    // field was understood.
    ASSERT_TRUE(message->ParseFromString(row.bytes));
    const FieldDescriptor* field =
        message->GetDescriptor()->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    const Reflection* reflection = message->GetReflection();
    // Presence does not exist for repeated fields and asking for it is a misuse of reflection, so
    // an empty list is the matching check.
    if (field->is_repeated()) {
      EXPECT_EQ(reflection->FieldSize(*message, field), 0);
    } else {
      EXPECT_FALSE(reflection->HasField(*message, field));
      // The field must read its declared or implicit default, not the number received: for
      // NetState.phase that is TEST, although the bytes say 7.
      EXPECT_EQ(reflection->GetEnum(*message, field)->number(),
                field->default_value_enum()->number());
    }
    // Exactly one entry shows that the number was set aside once, neither dropped nor doubled.
    EXPECT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    // A row holds a single field, so its bytes can be compared whole without regard to the order
    // in which known and unknown fields are written.
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(row.bytes));
  }
  HingeLossParameter hinge;
  ASSERT_TRUE(hinge.ParseFromString(Bytes({0x08, 0x03})));
  EXPECT_EQ(hinge.norm(), HingeLossParameter::L1);
  // The received number can still be read here, under the wire type it came with, while norm()
  // reports L1.
  EXPECT_EQ(hinge.unknown_fields().field(0).varint(), 3u);
}

}  // namespace
}  // namespace kessra
