// What every registered layer type must do, checked from one table: the GPU
// mode gives the CPU results, a cuDNN class gives its plain class's results,
// the backward pass agrees with finite differences, and an empty batch gives
// an empty result (or a loss of 0) without leaving a device error behind.
// Each check runs in float and double.
//
// A new layer type adds its row (or one row per setting worth covering) to
// Table() below; a type without a row fails EveryRegisteredTypeHasARow. Its
// own test file then holds only what is particular to it: hand-computed
// values, messages, settings the table cannot state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/memory_data_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/check.hpp"
#include "kessra/util/device_alternate.hpp"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "support/in_place_layer.hpp"

namespace kessra {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- What a row states ----------------------------------------------------

// A bottom: Gaussian values, or class labels 0 .. num_classes - 1, or values
// drawn uniformly from [low, high] when high > low, or the given values (for
// structured inputs such as label maps; an empty case of such a bottom has no
// values to take).
struct BottomSpec {
  std::vector<int> shape;
  int num_classes = 0;
  double stddev = 1;
  double low = 0;
  double high = 0;
  std::vector<double> values = {};
};

BottomSpec Values(std::vector<int> shape, double stddev = 1) {
  return BottomSpec{std::move(shape), 0, stddev};
}

BottomSpec Labels(std::vector<int> shape, int num_classes) {
  return BottomSpec{std::move(shape), num_classes, 1};
}

// For inputs that must lie in a range, such as probabilities.
BottomSpec Uniform(std::vector<int> shape, double low, double high) {
  return BottomSpec{std::move(shape), 0, 1, low, high};
}

enum class Objective { kNone, kExhaustive, kEltwise, kSingle };

// How the numeric gradient check runs: kNone for a type without a backward.
struct GradientSpec {
  Objective objective = Objective::kNone;
  double step = 1e-2;
  double threshold = 1e-3;
  // As GradientChecker takes it; -1 in a row with gradient requests checks
  // the requested bottoms only.
  int check_bottom = -1;
  double kink_range = -1;  // inputs this close to a kink are not checked
  std::vector<double> kinks = {0};
  int top_id = -1;  // kSingle: the one top element that is checked
  int top_element = -1;
};

GradientSpec NoGradient() { return GradientSpec(); }

GradientSpec Exhaustive(double step, double threshold, int check_bottom = -1) {
  return GradientSpec{Objective::kExhaustive, step, threshold, check_bottom,
                      -1};
}

GradientSpec Eltwise(double step, double threshold, double kink_range = -1) {
  return GradientSpec{Objective::kEltwise, step, threshold, -1, kink_range};
}

// A check that skips inputs within kink_range of any of `kinks`.
GradientSpec AwayFrom(std::vector<double> kinks, double kink_range,
                      GradientSpec spec) {
  spec.kinks = std::move(kinks);
  spec.kink_range = kink_range;
  return spec;
}

// One top element as the objective, for a type whose other top elements
// only show values and pass no gradient back.
GradientSpec SingleElement(double step, double threshold, int check_bottom,
                           int top_id, int top_element) {
  return GradientSpec{
      Objective::kSingle, step, threshold, check_bottom, -1, {0}, top_id,
      top_element};
}

// Bottom shapes with an empty extent, and the values each top must then hold;
// a top without listed values must be empty.
struct EmptyCase {
  std::vector<std::vector<int>> bottom_shapes;
  std::vector<std::vector<double>> top_values;
};

EmptyCase Empty(std::vector<std::vector<int>> bottom_shapes,
                std::vector<std::vector<double>> top_values = {}) {
  return EmptyCase{std::move(bottom_shapes), std::move(top_values)};
}

// Picks the plain class (false) or the cuDNN class (true) of a type that has
// both, through the description's engine.
typedef void (*EngineSetter)(LayerParameter* param, bool cudnn);

template <typename P, P* (LayerParameter::*Mutable)()>
void SetEngine(LayerParameter* param, bool cudnn) {
  (param->*Mutable)()->set_engine(cudnn ? P::CUDNN : P::KESSRA);
}

const EngineSetter kConvolutionEngine =
    &SetEngine<ConvolutionParameter,
               &LayerParameter::mutable_convolution_param>;
const EngineSetter kPoolingEngine =
    &SetEngine<PoolingParameter, &LayerParameter::mutable_pooling_param>;
const EngineSetter kLRNEngine =
    &SetEngine<LRNParameter, &LayerParameter::mutable_lrn_param>;
const EngineSetter kReLUEngine =
    &SetEngine<ReLUParameter, &LayerParameter::mutable_relu_param>;
const EngineSetter kSigmoidEngine =
    &SetEngine<SigmoidParameter, &LayerParameter::mutable_sigmoid_param>;
const EngineSetter kSoftmaxEngine =
    &SetEngine<SoftmaxParameter, &LayerParameter::mutable_softmax_param>;
const EngineSetter kTanHEngine =
    &SetEngine<TanHParameter, &LayerParameter::mutable_tanh_param>;

struct LayerFeed {
  void (*as_float)(Layer<float>*) = nullptr;
  void (*as_double)(Layer<double>*) = nullptr;
};

template <typename Dtype>
std::function<void(Layer<Dtype>*)> FeedOf(const LayerFeed& feed);

template <>
std::function<void(Layer<float>*)> FeedOf<float>(const LayerFeed& feed) {
  if (feed.as_float == nullptr) return nullptr;
  return feed.as_float;
}

template <>
std::function<void(Layer<double>*)> FeedOf<double>(const LayerFeed& feed) {
  if (feed.as_double == nullptr) return nullptr;
  return feed.as_double;
}

// Hands four items of 2 x 3 x 1 values and their labels to a MemoryData
// layer; the arrays outlive every run.
template <typename Dtype>
void FeedMemoryData(Layer<Dtype>* layer) {
  static Dtype data[24], labels[4];
  for (int k = 0; k < 24; ++k) data[k] = static_cast<Dtype>(k) / 8 - 1;
  for (int k = 0; k < 4; ++k) labels[k] = static_cast<Dtype>(3 - k);
  MemoryDataLayer<Dtype>* memory = dynamic_cast<MemoryDataLayer<Dtype>*>(layer);
  ASSERT_NE(memory, nullptr);
  memory->Reset(data, labels, 4);
}

const LayerFeed kMemoryDataFeed = {&FeedMemoryData<float>,
                                   &FeedMemoryData<double>};

struct Row {
  std::string description;  // the layer's text form, type included
  std::vector<BottomSpec> bottoms;
  int num_tops;
  GradientSpec gradient;
  std::vector<EmptyCase> empty;   // none for a type that takes no bottoms
  EngineSetter engine = nullptr;  // for a type with a cuDNN class
  std::vector<bool> propagate_down = {};  // empty: every bottom
  // For a type that reads files: writes them and answers the settings that
  // read them, merged into the description when the row runs.
  std::string (*fixture)() = nullptr;
  bool has_backward = true;  // false: a type whose backward pass stops
  bool in_place = false;     // the layer runs with its bottom as its top
  // For a type whose input is handed over through its own interface: gives
  // it to the layer between set-up and forward.
  LayerFeed feed = {};
  // false: a type whose CPU pass stops, so the checks run it in GPU mode
  // only (without a CPU forward pass there is no CPU result to compare).
  bool cpu_forward = true;
  bool cpu_backward = true;
  // The type accepts top 0 as bottom 0; otherwise it refuses every in-place
  // top.
  bool accepts_in_place = false;
};

// The row run in place: every check then drives an element-wise layer whose
// one bottom is its top, as a net does when both name the same blob.
Row InPlace(Row row) {
  row.in_place = true;
  row.accepts_in_place = true;
  return row;
}

// The row of a type that accepts top 0 as bottom 0: the in-place column
// compares that run with this one, whose checks run out of place.
Row InPlaceToo(Row row) {
  row.accepts_in_place = true;
  return row;
}

// The row of a type that has no backward pass: only its forward passes run.
Row ForwardOnly(Row row) {
  row.has_backward = false;
  return row;
}

// The row of a type whose backward pass exists on the GPU only: the modes
// are compared in forward, and the gradient is checked in GPU mode.
Row GPUBackwardOnly(Row row) {
  row.cpu_backward = false;
  return row;
}

// The row of a type whose passes exist on the GPU only.
Row GPUOnly(Row row) {
  row.cpu_forward = false;
  row.cpu_backward = false;
  return row;
}

// The modes in which a row's forward pass (and, with `backward`, its
// backward pass) runs.
std::vector<Kessra::Brew> Modes(const Row& row, bool backward) {
  if (row.cpu_forward && (!backward || row.cpu_backward)) {
    return {Kessra::CPU, Kessra::GPU};
  }
  return {Kessra::GPU};
}

// Descriptions the rows share.
std::string InnerProduct(const std::string& settings) {
  return "type: 'InnerProduct' inner_product_param { num_output: 3 "
         "weight_filler { type: 'gaussian' std: 1 } "
         "bias_filler { type: 'uniform' min: -1 max: 1 } " +
         settings + " }";
}

// A convolution-family layer with Gaussian weights and uniform biases.
std::string Conv(const std::string& type, const std::string& settings) {
  return "type: '" + type + "' convolution_param { " + settings +
         " weight_filler { type: 'gaussian' std: 1 } "
         "bias_filler { type: 'uniform' min: -1 max: 1 } }";
}

std::string SoftmaxWithLoss(const std::string& settings) {
  return "type: 'SoftmaxWithLoss' " + settings;
}

// The label map of a detection loss or accuracy row: (2, 6, 2, 3) on a grid
// of 8 pixels per cell, with positive cells of classes 1 and 2, background
// cells on both sides of the 0.5 overlap threshold, and for every cell a box
// of 20 x 12 pixels near its centre. Each item has at most three negative
// candidates, so any sampling takes them all whatever the scores.
BottomSpec DetectionLabelMap() {
  const int num = 2, height = 2, width = 3, spatial_dim = height * width;
  const std::vector<int> labels = {1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0};
  const std::vector<double> overlaps = {0.8, 0.1,  0.6, 0.7, 0.2,  0.3,
                                        0.1, 0.55, 0.9, 0.3, 0.45, 0.5};
  std::vector<double> values;
  for (int n = 0; n < num; ++n) {
    std::vector<double> item(6 * spatial_dim);
    for (int s = 0; s < spatial_dim; ++s) {
      const int row = s / width, col = s % width;
      item[s] = labels[n * spatial_dim + s];
      item[spatial_dim + s] = (col + 0.5) * 8 + 1.5;
      item[2 * spatial_dim + s] = (row + 0.5) * 8 - 2;
      item[3 * spatial_dim + s] = 20;
      item[4 * spatial_dim + s] = 12;
      item[5 * spatial_dim + s] = overlaps[n * spatial_dim + s];
    }
    values.insert(values.end(), item.begin(), item.end());
  }
  return BottomSpec{{num, 6, height, width}, 0, 1, 0, 0, values};
}

std::string Detection(const std::string& settings) {
  return "type: 'Detection' detection_param { field_h: 16 field_w: 16 "
         "downsample_rate: 8 " +
         settings + " }";
}

std::string DetectionAccuracy(const std::string& settings) {
  return "type: 'DetectionAccuracy' detection_accuracy_param { "
         "field_h: 16 field_w: 16 downsample_rate: 8 " +
         settings + " }";
}

std::string BoxOutput(const std::string& settings) {
  return "type: 'BoxOutput' box_output_param { " + settings + " }";
}

// Four sampled regions (item, x1, y1, x2, y2) and their matched ground truth
// (label, x1, y1, x2, y2, overlap) for the box losses and box accuracy: every
// edge of a region lies at least 3 pixels from its ground truth's, so small
// deltas and finite-difference steps cross no tie, and one row is background
// and one a ground-truth copy of overlap 0.99.
BottomSpec RoiRows() {
  return BottomSpec{{4, 5}, 0, 1, 0, 0, {0, 10, 10, 29, 29, 0, 5, 5, 20, 25,
                                         1, 40, 30, 70, 50, 1, 0, 0, 15, 15}};
}

BottomSpec GroundTruthRows() {
  return BottomSpec{
      {4, 6}, 0, 1, 0, 0, {1, 14, 13, 35, 33, 0.6,  0, 0, 0, 0,  0,  0,
                           2, 36, 34, 66, 57, 0.99, 1, 3, 4, 19, 18, 0.5}};
}

// ---- The table --------------------------------------------------------------
//
// One row per type, or per setting worth covering: the description, the
// bottoms, the number of tops, the gradient check, the empty cases, and for a
// type with a cuDNN class its engine and for label bottoms the gradient
// requests. A new type reads, for example:
//
//   {"type: 'AbsVal'", {Values({2, 3, 4, 5})}, 1, Eltwise(1e-3, 1e-2, 1e-2),
//    {Empty({{0, 3, 4, 5}})}},
//
// InPlace(row) runs every check of an element-wise row with the layer's one
// bottom as its top; InPlaceToo(row) states that the type accepts top 0 as
// bottom 0 (the in-place column then compares both runs; every other row's
// type must refuse each in-place top); ForwardOnly(row) runs a type without
// a backward pass.

// The bottoms two ProposalTarget rows read: six proposals over two images and
// two ground-truth rows.
std::vector<BottomSpec> ProposalTargetBottoms() {
  return {
      BottomSpec{{6, 5}, 0, 1, 0, 0, {0, 0,  0,  9,  8,  1, 20,  20,  29,  39,
                                      0, 0,  0,  9,  3,  1, 100, 100, 109, 109,
                                      0, 50, 50, 59, 59, 1, 0,   0,   5,   5}},
      BottomSpec{
          {2, 7}, 0, 1, 0, 0, {0, 0, 0, 9, 9, 1, 0, 1, 20, 20, 39, 39, 2, 0}}};
}

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      // InnerProduct
      {InnerProduct("axis: 1"),
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2}})}},
      {InnerProduct("axis: 1 bias_term: false"),
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2}})}},
      {InnerProduct("axis: 2"),
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2}}), Empty({{2, 0, 2}})}},
      // Over axis 0 every item is one row: a batch cannot be empty.
      {InnerProduct("axis: 0"),
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {}},
      {InnerProduct("axis: -1"),
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{2, 0, 2}})}},

      // ReLU
      InPlaceToo({"type: 'ReLU'",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}})},
                  kReLUEngine}),
      InPlaceToo({"type: 'ReLU' relu_param { negative_slope: 0.1 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}})},
                  kReLUEngine}),

      // Sigmoid
      InPlaceToo({"type: 'Sigmoid'",
                  {Values({2, 3, 4, 5}, 2)},
                  1,
                  Eltwise(1e-3, 1e-3),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})},
                  kSigmoidEngine}),

      // TanH
      InPlaceToo({"type: 'TanH'",
                  {Values({2, 3, 4, 5}, 2)},
                  1,
                  Eltwise(1e-3, 1e-3),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})},
                  kTanHEngine}),

      // Softmax
      InPlaceToo({"type: 'Softmax'",
                  {Values({2, 3, 2, 2})},
                  1,
                  Exhaustive(1e-2, 1e-3),
                  {Empty({{0, 3, 2, 2}}), Empty({{2, 0, 2, 2}}),
                   Empty({{2, 3, 0, 2}})},
                  kSoftmaxEngine}),
      InPlaceToo({"type: 'Softmax' softmax_param { axis: -1 }",
                  {Values({3, 4})},
                  1,
                  Exhaustive(1e-2, 1e-3),
                  {Empty({{0, 4}})},
                  kSoftmaxEngine}),
      InPlaceToo({"type: 'Softmax' softmax_param { axis: 0 }",
                  {Values({3, 4})},
                  1,
                  Exhaustive(1e-2, 1e-3),
                  {Empty({{0, 4}}), Empty({{3, 0}})},
                  kSoftmaxEngine}),
      InPlaceToo({"type: 'Softmax' softmax_param { axis: 2 }",
                  {Values({2, 3, 4})},
                  1,
                  Exhaustive(1e-2, 1e-3),
                  {Empty({{0, 3, 4}})},
                  kSoftmaxEngine}),

      // SoftmaxWithLoss: the engine picks the class of its inner softmax.
      {SoftmaxWithLoss(""),
       {Values({3, 4}), Labels({3, 1}, 4)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 4}, {0, 1}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      {SoftmaxWithLoss(""),
       {Values({2, 3, 2, 2}), Labels({2, 4}, 3)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 2, 2}, {0, 4}}, {{0}}),
        Empty({{2, 3, 0, 2}, {2, 0}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      {SoftmaxWithLoss("loss_param { normalize: false }"),
       {Values({2, 3, 2, 2}), Labels({2, 4}, 3)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 2, 2}, {0, 4}}, {{0}}),
        Empty({{2, 3, 0, 2}, {2, 0}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      {SoftmaxWithLoss("loss_param { ignore_label: 1 }"),
       {Values({2, 3, 2, 2}), Labels({2, 4}, 3)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 2, 2}, {0, 4}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      {SoftmaxWithLoss("loss_param { ignore_label: 1 normalize: false }"),
       {Values({2, 3, 2, 2}), Labels({2, 4}, 3)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 2, 2}, {0, 4}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      {SoftmaxWithLoss("loss_param { ignore_label: 2 normalize: false }"),
       {Values({3, 4, 2, 3}, 2), Labels({3, 1, 2, 3}, 4)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 4, 2, 3}, {0, 1, 2, 3}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      {SoftmaxWithLoss("softmax_param { axis: 2 }"),
       {Values({2, 2, 3}), Labels({2, 2}, 3)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 2, 3}, {0, 2}}, {{0}})},
       kSoftmaxEngine,
       {true, false}},
      // The second top shows the probabilities and takes no gradient back,
      // so the first rows check the gradient.
      {SoftmaxWithLoss("loss_weight: 1 loss_weight: 0"),
       {Values({3, 4}), Labels({3}, 4)},
       2,
       NoGradient(),
       {Empty({{0, 4}, {0}}, {{0}, {}})},
       kSoftmaxEngine,
       {true, false}},

      // Accuracy: no gradient; an empty batch counts nothing, 0 / 0.
      {"type: 'Accuracy'",
       {Values({5, 3}), Labels({5}, 3)},
       1,
       NoGradient(),
       {Empty({{0, 3}, {0}}, {{kNaN}})},
       nullptr,
       {false, false}},
      {"type: 'Accuracy' accuracy_param { top_k: 2 }",
       {Values({5, 3}), Labels({5}, 3)},
       2,
       NoGradient(),
       {Empty({{0, 3}, {0}}, {{kNaN}, {0, 0, 0}})},
       nullptr,
       {false, false}},
      {"type: 'Accuracy' accuracy_param { axis: -1 ignore_label: 1 }",
       {Values({2, 2, 3}), Labels({2, 2}, 3)},
       1,
       NoGradient(),
       {Empty({{0, 2, 3}, {0, 2}}, {{kNaN}}),
        Empty({{2, 0, 3}, {2, 0}}, {{kNaN}})},
       nullptr,
       {false, false}},

      // DummyData takes no bottoms; its fillers refuse an empty top, so it
      // has no empty case. Random fillers draw differently in the two modes.
      {"type: 'DummyData' dummy_data_param { shape { dim: 2 dim: 3 } "
       "data_filler { type: 'constant' value: 1.5 } }",
       {},
       1,
       NoGradient(),
       {}},
      {"type: 'DummyData' dummy_data_param { num: 2 channels: 3 height: 1 "
       "width: 2 data_filler { type: 'constant' value: -1 } "
       "data_filler { type: 'constant' value: 2 } }",
       {},
       2,
       NoGradient(),
       {}},

      // Split
      {"type: 'Split'",
       {Values({2, 3})},
       3,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3}})}},
      {"type: 'Split'",
       {Values({2, 3, 2})},
       2,
       Exhaustive(1e-2, 1e-2),
       {Empty({{2, 0, 2}})}},

      // Data, ImageData: no bottoms and no backward; their files come from
      // the row's fixture. A batch larger than the dataset wraps around.
      {"type: 'Data'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::LmdbRowSettings},
      {"type: 'Data'",
       {},
       1,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::LevelDBRowSettings},
      {"type: 'ImageData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageColourRowSettings},
      {"type: 'ImageData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGreyRowSettings},
      // Filter, BatchReindex, Tile, Eltwise, ArgMax. The selector and the
      // index blob take no gradient; label bottoms give them 0/1 selections
      // and item indices.
      {"type: 'Filter'",
       {Values({6, 3, 2}), Labels({6}, 2)},
       1,
       Exhaustive(1e-2, 1e-3, 0),
       {Empty({{0, 3, 2}, {0}}), Empty({{4, 0}, {4}})},
       nullptr,
       {true, false}},
      {"type: 'Filter'",
       {Values({5, 2}), Values({5, 3, 1}), Labels({5, 1, 1}, 2)},
       2,
       Exhaustive(1e-2, 1e-3, 1),
       {Empty({{0, 2}, {0, 3, 1}, {0, 1, 1}})},
       nullptr,
       {true, true, false}},
      {"type: 'BatchReindex'",
       {Values({4, 2, 3}), Labels({7}, 4)},
       1,
       Exhaustive(1e-2, 1e-3, 0),
       {Empty({{0, 2, 3}, {0}}), Empty({{4, 0}, {3}})},
       nullptr,
       {true, false}},
      {"type: 'BatchReindex'",
       {Values({3}), Labels({2}, 3)},
       1,
       Exhaustive(1e-2, 1e-3, 0),
       {Empty({{0}, {0}})},
       nullptr,
       {true, false}},
      InPlaceToo({"type: 'Tile' tile_param { tiles: 1 }",
                  {Values({2, 3})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{0, 3}})}}),
      {"type: 'Tile' tile_param { tiles: 3 }",
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2}}), Empty({{2, 0, 2}})}},
      {"type: 'Tile' tile_param { axis: 0 tiles: 2 }",
       {Values({2, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3}})}},
      {"type: 'Tile' tile_param { axis: -1 tiles: 2 }",
       {Values({2, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{2, 0}})}},
      {"type: 'Eltwise'",
       {Values({2, 3, 2}), Values({2, 3, 2}), Values({2, 3, 2})},
       1,
       Eltwise(1e-2, 1e-3),
       {Empty({{0, 3, 2}, {0, 3, 2}, {0, 3, 2}})}},
      {"type: 'Eltwise' eltwise_param { coeff: 1 coeff: -0.5 coeff: 2 }",
       {Values({2, 3, 2}), Values({2, 3, 2}), Values({2, 3, 2})},
       1,
       Eltwise(1e-2, 1e-3),
       {Empty({{0, 3, 2}, {0, 3, 2}, {0, 3, 2}})}},
      {"type: 'Eltwise' eltwise_param { operation: PROD }",
       {Values({2, 3, 2}), Values({2, 3, 2}), Values({2, 3, 2})},
       1,
       Eltwise(1e-2, 1e-3),
       {Empty({{0, 3, 2}, {0, 3, 2}, {0, 3, 2}})}},
      {"type: 'Eltwise' eltwise_param { operation: PROD "
       "stable_prod_grad: false }",
       {Values({2, 3, 2}), Values({2, 3, 2}), Values({2, 3, 2})},
       1,
       Eltwise(1e-2, 1e-3),
       {Empty({{0, 3, 2}, {0, 3, 2}, {0, 3, 2}})}},
      {"type: 'Eltwise' eltwise_param { operation: MAX }",
       {Values({2, 3, 2}), Values({2, 3, 2}), Values({2, 3, 2})},
       1,
       Eltwise(1e-3, 1e-2),
       {Empty({{0, 3, 2}, {0, 3, 2}, {0, 3, 2}})}},
      {"type: 'ArgMax'",
       {Values({3, 4, 2})},
       1,
       NoGradient(),
       {Empty({{0, 4, 2}})},
       nullptr,
       {false},
       nullptr,
       false},
      {"type: 'ArgMax' argmax_param { out_max_val: true top_k: 3 }",
       {Values({3, 4, 2})},
       1,
       NoGradient(),
       {Empty({{0, 4, 2}})},
       nullptr,
       {false},
       nullptr,
       false},
      {"type: 'ArgMax' argmax_param { axis: 1 top_k: 2 }",
       {Values({3, 4, 2})},
       1,
       NoGradient(),
       {Empty({{0, 4, 2}}), Empty({{3, 4, 0}})},
       nullptr,
       {false},
       nullptr,
       false},
      {"type: 'ArgMax' argmax_param { axis: -1 out_max_val: true }",
       {Values({3, 4, 2})},
       1,
       NoGradient(),
       {Empty({{0, 4, 2}})},
       nullptr,
       {false},
       nullptr,
       false},
      // EuclideanLoss, HingeLoss, InfogainLoss, MultinomialLogisticLoss,
      // SigmoidCrossEntropyLoss, ContrastiveLoss. Probabilities are drawn
      // away from 0, where the logarithm bends too fast for the difference
      // step; the hinge is checked away from its kinks at -1 and 1. Of the
      // contrastive pairs six are dissimilar, at squared distances 0.20,
      // 1.31, 4.02, 7.91, 13.50 and 17.69: each margin leaves three inside
      // and three beyond it, none near it.
      {"type: 'EuclideanLoss'",
       {Values({3, 4}), Values({3, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 4}, {0, 2, 2}}, {{0}}), Empty({{3, 0}, {3, 0}}, {{0}})}},
      {"type: 'HingeLoss'",
       {Values({3, 5}, 2), Labels({3}, 5)},
       1,
       AwayFrom({-1, 1}, 2e-2, Exhaustive(1e-2, 1e-3, 0)),
       {Empty({{0, 5}, {0}}, {{0}})},
       nullptr,
       {true, false}},
      {"type: 'HingeLoss' hinge_loss_param { norm: L2 }",
       {Values({3, 5}, 2), Labels({3, 1}, 5)},
       1,
       AwayFrom({-1, 1}, 2e-2, Exhaustive(1e-2, 1e-3, 0)),
       {Empty({{0, 5}, {0, 1}}, {{0}})},
       nullptr,
       {true, false}},
      {"type: 'InfogainLoss'",
       {Uniform({3, 4}, 0.2, 1), Labels({3}, 4), Values({1, 1, 4, 4})},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 4}, {0}, {1, 1, 4, 4}}, {{0}})},
       nullptr,
       {true, false, false}},
      {"type: 'MultinomialLogisticLoss'",
       {Uniform({3, 4}, 0.2, 1), Labels({3}, 4)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 4}, {0}}, {{0}})},
       nullptr,
       {true, false}},
      {"type: 'MultinomialLogisticLoss'",
       {Uniform({2, 3, 1, 2}, 0.2, 1), Labels({2, 1, 1, 1}, 6)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 1, 2}, {0, 1, 1, 1}}, {{0}})},
       nullptr,
       {true, false}},
      {"type: 'SigmoidCrossEntropyLoss'",
       {Values({3, 4}, 2), Uniform({3, 4}, 0, 1)},
       1,
       Exhaustive(1e-2, 1e-3, 0),
       {Empty({{0, 4}, {0, 4}}, {{0}}), Empty({{3, 0}, {3, 0}}, {{0}})},
       nullptr,
       {true, false}},
      {"type: 'ContrastiveLoss' contrastive_loss_param { margin: 2.5 }",
       {Values({8, 3}), Values({8, 3}), Labels({8}, 2)},
       1,
       Exhaustive(1e-2, 2e-3),
       {Empty({{0, 3}, {0, 3}, {0}}, {{0}})},
       nullptr,
       {true, true, false}},
      {"type: 'ContrastiveLoss' contrastive_loss_param { margin: 6 "
       "legacy_version: true }",
       {Values({8, 3}), Values({8, 3}), Labels({8}, 2)},
       1,
       Exhaustive(1e-2, 2e-3),
       {Empty({{0, 3}, {0, 3}, {0}}, {{0}})},
       nullptr,
       {true, true, false}},
      // Concat, Slice, Reshape, Flatten, Reduction, Silence. A single Concat
      // bottom, a single Slice top, Reshape and Flatten share the bottom's
      // buffers; their rows check that sharing keeps the values and the
      // gradients, and that an empty bottom, which has no buffers, passes.
      {"type: 'Concat'",
       {Values({2, 3, 4}), Values({2, 5, 4})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3, 4}, {0, 5, 4}}), Empty({{2, 0, 4}, {2, 0, 4}})}},
      {"type: 'Concat' concat_param { axis: -1 }",
       {Values({2, 3}), Values({2, 1}), Values({2, 2})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3}, {0, 1}, {0, 2}})}},
      {"type: 'Concat' concat_param { concat_dim: 0 }",
       {Values({2, 3}), Values({1, 3})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3}, {0, 3}})}},
      InPlaceToo({"type: 'Concat'",
                  {Values({2, 3, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{0, 3, 2}})}}),
      {"type: 'Slice'",
       {Values({2, 6, 2})},
       3,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 6, 2}}), Empty({{2, 0, 2}})}},
      {"type: 'Slice' slice_param { slice_point: 1 slice_point: 4 }",
       {Values({2, 6, 2})},
       3,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 6, 2}})}},
      {"type: 'Slice' slice_param { axis: -1 slice_point: 2 }",
       {Values({2, 3, 3})},
       2,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3, 3}})}},
      {"type: 'Slice' slice_param { slice_dim: 0 }",
       {Values({4, 3})},
       2,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3}})}},
      InPlaceToo({"type: 'Slice'",
                  {Values({2, 3, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{0, 3, 2}})}}),
      // A -1 with an empty batch among the other dims has no value to take.
      InPlaceToo({"type: 'Reshape' reshape_param { shape { dim: 0 dim: -1 } }",
                  {Values({2, 3, 2, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{2, 3, 0, 2}})}}),
      InPlaceToo({"type: 'Reshape' reshape_param { shape { dim: -1 } axis: 1 "
                  "num_axes: 2 }",
                  {Values({2, 3, 2, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{2, 3, 0, 2}})}}),
      InPlaceToo({"type: 'Reshape' reshape_param { shape { dim: 0 dim: 6 } }",
                  {Values({2, 3, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{0, 3, 2}})}}),
      InPlaceToo({"type: 'Flatten'",
                  {Values({2, 3, 2, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{0, 3, 2, 2}})}}),
      InPlaceToo({"type: 'Flatten' flatten_param { axis: 1 end_axis: 2 }",
                  {Values({2, 3, 2, 2})},
                  1,
                  Exhaustive(1e-2, 1e-2),
                  {Empty({{0, 3, 2, 2}}), Empty({{2, 0, 2, 2}})}}),
      // An empty row sums to 0; its mean is 0 / 0.
      {"type: 'Reduction'",
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3, 2}}, {{0}})}},
      {"type: 'Reduction' reduction_param { operation: SUM axis: 1 "
       "coeff: -2 }",
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3, 2}}), Empty({{2, 0, 2}}, {{0, 0}})}},
      {"type: 'Reduction' reduction_param { operation: ASUM axis: -1 }",
       {Values({2, 3, 2})},
       1,
       GradientSpec{Objective::kExhaustive, 1e-3, 1e-2, -1, 1e-2},
       {Empty({{2, 3, 0}}, {{0, 0, 0, 0, 0, 0}})}},
      {"type: 'Reduction' reduction_param { operation: ASUM coeff: 0.5 }",
       {Values({2, 3, 2})},
       1,
       GradientSpec{Objective::kExhaustive, 1e-3, 1e-2, -1, 1e-2},
       {Empty({{0, 3, 2}}, {{0}})}},
      {"type: 'Reduction' reduction_param { operation: SUMSQ axis: 1 }",
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{2, 0, 2}}, {{0, 0}})}},
      {"type: 'Reduction' reduction_param { operation: SUMSQ coeff: 3 }",
       {Values({2, 3})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3}}, {{0}})}},
      {"type: 'Reduction' reduction_param { operation: MEAN axis: 1 }",
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{0, 3, 2}}), Empty({{2, 0, 2}}, {{kNaN, kNaN}})}},
      {"type: 'Reduction' reduction_param { operation: MEAN axis: -1 "
       "coeff: 2 }",
       {Values({2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-2),
       {Empty({{2, 0, 2}})}},
      // No tops: the gradients handed back are the check.
      {"type: 'Silence'",
       {Values({2, 3}), Values({4}), Values({1, 2, 2})},
       0,
       NoGradient(),
       {Empty({{0, 3}, {0}, {1, 0, 2}})},
       nullptr,
       {true, false, true}},
      // Dropout, PReLU, Power, Exp, Log, Threshold, AbsVal, BNLL. The
      // element-wise types also run in place, where the input is gone by the
      // backward pass. The modes draw dropout masks from different
      // generators, so the training rows keep every element here (ratio 0);
      // the dropout test checks the gradient of a real mask in both modes.
      InPlaceToo({"type: 'Dropout' phase: TEST",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-2, 1e-3),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}}),
      InPlace({"type: 'Dropout' phase: TEST",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-2, 1e-3),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'Dropout' dropout_param { dropout_ratio: 0 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-2, 1e-3),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}}),
      InPlace({"type: 'Dropout' dropout_param { dropout_ratio: 0 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-2, 1e-3),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'PReLU'",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2, 1e-2),
                  {Empty({{0, 3, 4, 5}})}}),
      InPlace({"type: 'PReLU'",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'PReLU' prelu_param { channel_shared: true }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2, 1e-2),
                  {Empty({{0, 3, 4, 5}})}}),
      InPlace({"type: 'PReLU' prelu_param { channel_shared: true }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'PReLU' prelu_param { filler { type: 'uniform' min: "
                  "-1 max: 1 "
                  "} }",
                  {Values({4, 3})},
                  1,
                  Eltwise(1e-3, 1e-2, 1e-2),
                  {Empty({{0, 3}})}}),
      InPlaceToo({"type: 'Power'",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-2, 1e-3),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}}),
      InPlaceToo({"type: 'Power' power_param { power: 0 scale: 2 shift: 1 }",
                  {Values({2, 3, 4})},
                  1,
                  Eltwise(1e-2, 1e-3),
                  {Empty({{0, 3, 4}})}}),
      InPlace({"type: 'Power' power_param { power: 1 scale: 2 shift: 1 }",
               {Values({2, 3, 4})},
               1,
               Eltwise(1e-2, 1e-3),
               {Empty({{0, 3, 4}})}}),
      InPlaceToo({"type: 'Power' power_param { power: 2 scale: 3 shift: 1 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}})}}),
      InPlace({"type: 'Power' power_param { power: 2 scale: 3 shift: 1 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'Power' power_param { power: 3 scale: 0.5 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}})}}),
      InPlace({"type: 'Power' power_param { power: 3 scale: 0.5 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo(
          {"type: 'Power' power_param { power: 0.5 scale: 0.5 shift: 3 }",
           {Values({2, 3, 4, 5})},
           1,
           Eltwise(1e-3, 1e-2),
           {Empty({{0, 3, 4, 5}})}}),
      InPlace({"type: 'Power' power_param { power: 0.5 scale: 0.5 shift: 3 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'Exp'",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}}),
      InPlace({"type: 'Exp' exp_param { base: 2 scale: 0.5 shift: 1 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'Exp' exp_param { base: 2 scale: 0.5 shift: 1 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'Log' log_param { shift: 5 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}}),
      InPlace({"type: 'Log' log_param { shift: 5 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo({"type: 'Log' log_param { base: 10 scale: 2 shift: 8 }",
                  {Values({2, 3, 4, 5})},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}})}}),
      InPlace({"type: 'Log' log_param { base: 10 scale: 2 shift: 8 }",
               {Values({2, 3, 4, 5})},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      InPlaceToo(ForwardOnly({"type: 'Threshold'",
                              {Values({2, 3, 4, 5})},
                              1,
                              NoGradient(),
                              {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}})),
      ForwardOnly(InPlace({"type: 'Threshold' threshold_param { threshold: "
                           "0.5 }",
                           {Values({2, 3, 4, 5})},
                           1,
                           NoGradient(),
                           {Empty({{0, 3, 4, 5}})}})),
      {"type: 'AbsVal'",
       {Values({2, 3, 4, 5})},
       1,
       Eltwise(1e-3, 1e-2, 1e-2),
       {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}},
      InPlaceToo({"type: 'BNLL'",
                  {Values({2, 3, 4, 5}, 3)},
                  1,
                  Eltwise(1e-3, 1e-2),
                  {Empty({{0, 3, 4, 5}}), Empty({{2, 0}})}}),
      InPlace({"type: 'BNLL'",
               {Values({2, 3, 4, 5}, 3)},
               1,
               Eltwise(1e-3, 1e-2),
               {Empty({{0, 3, 4, 5}})}}),
      // Detection, DetectionAccuracy, BoxOutput. The detection loss rows
      // keep the box predictions small, inside the GPU pass's clamps, and use
      // samplings that both passes share; only element 0 of top 0 is a loss.
      {Detection("cls_num: 3 sample_mode: 'bootstrap'"),
       {Values({2, 7, 2, 3}, 0.1), DetectionLabelMap()},
       1,
       SingleElement(1e-2, 2e-3, 0, 0, 0),
       {Empty({{0, 7, 2, 3}, {0, 6, 2, 3}}, {{0, 0}}),
        Empty({{2, 7, 0, 3}, {2, 6, 0, 3}}, {{0, 0}})},
       kSoftmaxEngine,
       {true, false}},
      {Detection("cls_num: 3 sample_mode: 'all' bb_smooth: false "
                 "lambda: 0.5 } loss_param { normalize: false "
                 "ignore_label: 2"),
       {Values({2, 7, 2, 3}, 0.1), DetectionLabelMap()},
       1,
       SingleElement(1e-2, 2e-3, 0, 0, 0),
       {Empty({{0, 7, 2, 3}, {0, 6, 2, 3}}, {{0, 0}})},
       nullptr,
       {true, false}},
      {Detection("cls_num: 2 sample_mode: 'all' objectness: true "
                 "iou_weighted: true pos_neg_weighted: true } "
                 "loss_weight: 1 loss_weight: 0 loss_param { "
                 "ignore_label: 5"),
       {Values({2, 6, 2, 3}, 0.1), DetectionLabelMap()},
       2,
       SingleElement(1e-2, 2e-3, 0, 0, 0),
       {Empty({{0, 6, 2, 3}, {0, 6, 2, 3}}, {{0, 0}, {0}})},
       nullptr,
       {true, false}},
      {DetectionAccuracy("cls_num: 3 top_k: 2"),
       {Values({2, 7, 2, 3}, 0.5), DetectionLabelMap()},
       2,
       NoGradient(),
       {Empty({{0, 7, 2, 3}, {0, 6, 2, 3}}, {{-1, -1}, {-1}}),
        Empty({{2, 7, 0, 3}, {2, 6, 0, 3}}, {{-1, -1}, {-1}})},
       nullptr,
       {false, false}},
      {DetectionAccuracy("objectness: true cls_num: 2 } "
                         "loss_param { ignore_label: 2"),
       {Values({2, 6, 2, 3}, 0.5), DetectionLabelMap()},
       1,
       NoGradient(),
       {Empty({{0, 6, 2, 3}, {0, 6, 2, 3}}, {{-1, -1}})},
       nullptr,
       {false, false}},
      {BoxOutput("field_h: 32 field_w: 32 downsample_rate: 8"),
       {Values({2, 7, 4, 5})},
       2,
       NoGradient(),
       {Empty({{0, 7, 4, 5}}, {{0, 1, 1, 10, 10}, {0, 0, 0, 0, 0, 0}})},
       nullptr,
       {false}},
      {BoxOutput("field_h: 32 field_h: 16 field_w: 32 field_w: 24 "
                 "downsample_rate: 8 downsample_rate: 16 nms_type: 'IOMU' "
                 "iou_thr: 0.3 max_nms_num: 5"),
       {Values({2, 6, 4, 5}), Values({2, 6, 2, 3})},
       1,
       NoGradient(),
       {Empty({{0, 6, 4, 5}, {0, 6, 2, 3}}, {{0, 1, 1, 10, 10}})},
       nullptr,
       {false, false}},
      // Convolution, Deconvolution, Im2col, Embed
      {Conv("Convolution", "num_output: 4 kernel_size: 3 stride: 2 pad: 1"),
       {Values({2, 3, 6, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 6, 5}})},
       kConvolutionEngine},
      {Conv("Convolution",
            "num_output: 4 kernel_h: 2 kernel_w: 3 group: 2 "
            "pad_h: 1 stride_w: 2 stride_h: 1"),
       {Values({2, 4, 4, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 4, 4, 5}})},
       kConvolutionEngine},
      {Conv("Convolution", "num_output: 3 kernel_size: 1 bias_term: false"),
       {Values({3, 2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 2}})},
       kConvolutionEngine},
      {Conv("Convolution", "num_output: 2 kernel_size: 2 group: 2"),
       {Values({2, 2, 3, 3}), Values({2, 2, 3, 3})},
       2,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 3}, {0, 2, 3, 3}})},
       kConvolutionEngine},
      {Conv("Convolution",
            "num_output: 2 kernel_size: 2 pad: 1 stride: 2 "
            "engine: KESSRA"),
       {Values({2, 2, 3, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 3, 2}})}},
      {Conv("Convolution",
            "num_output: 3 kernel_size: 3 pad: 1 "
            "force_nd_im2col: true"),
       {Values({2, 2, 3, 4})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 4}})},
       kConvolutionEngine},
      {Conv("Deconvolution", "num_output: 4 kernel_size: 3 stride: 2 pad: 1"),
       {Values({2, 3, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 3, 2}})}},
      {Conv("Deconvolution", "num_output: 2 kernel_size: 2 group: 2"),
       {Values({2, 4, 2, 3}), Values({2, 4, 2, 3})},
       2,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 4, 2, 3}, {0, 4, 2, 3}})}},
      {Conv("Deconvolution", "num_output: 2 kernel_size: 1 bias_term: false"),
       {Values({2, 3, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2, 2}})}},
      {Conv("Deconvolution",
            "num_output: 2 kernel_size: 2 stride: 2 "
            "force_nd_im2col: true"),
       {Values({2, 2, 2, 2, 1})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 2, 2, 1}})}},
      {"type: 'Im2col' convolution_param { kernel_size: 3 stride: 2 pad: 1 }",
       {Values({2, 3, 5, 4})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 5, 4}})}},
      {"type: 'Im2col' convolution_param { kernel_size: 2 axis: 2 }",
       {Values({2, 2, 3, 4})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 4}})}},
      {"type: 'Im2col' convolution_param { kernel_size: 2 "
       "force_nd_im2col: true }",
       {Values({2, 2, 3, 3, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 3, 3}})}},
      // The bottom holds indices, which take no gradient.
      {"type: 'Embed' embed_param { num_output: 3 input_dim: 5 "
       "weight_filler { type: 'gaussian' std: 1 } "
       "bias_filler { type: 'uniform' min: -1 max: 1 } }",
       {Labels({4, 2}, 5)},
       1,
       Exhaustive(1e-2, 1e-3, -2),
       {Empty({{0, 2}})},
       nullptr,
       {false}},
      {"type: 'Embed' embed_param { num_output: 2 input_dim: 3 "
       "bias_term: false weight_filler { type: 'gaussian' std: 1 } }",
       {Labels({6}, 3)},
       1,
       Exhaustive(1e-2, 1e-3, -2),
       {Empty({{0}})},
       nullptr,
       {false}},
      // Pooling, SPP. STOCHASTIC pooling has no CPU passes to compare with
      // and its own tests. Gaussian bottoms leave no two values of a MAX
      // window within the difference step.
      {"type: 'Pooling' pooling_param { kernel_size: 2 stride: 2 }",
       {Values({2, 3, 6, 5})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 3, 6, 5}}), Empty({{2, 0, 6, 5}}), Empty({{2, 3, 0, 5}})}},
      {"type: 'Pooling' pooling_param { kernel_size: 3 stride: 2 pad: 1 }",
       {Values({2, 2, 7, 6})},
       2,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 7, 6}})}},
      {"type: 'Pooling' pooling_param { kernel_h: 3 kernel_w: 2 stride: 1 "
       "pad_h: 1 pad_w: 0 }",
       {Values({1, 2, 5, 4})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 5, 4}})}},
      // The last row and column of windows lie wholly past the input.
      {"type: 'Pooling' pooling_param { kernel_size: 1 stride: 2 }",
       {Values({2, 2, 4, 4})},
       2,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 4, 4}})}},
      {"type: 'Pooling' pooling_param { kernel_h: 2 kernel_w: 3 stride_h: 3 "
       "stride_w: 2 pad_h: 1 pad_w: 2 }",
       {Values({2, 2, 7, 9})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 7, 9}})}},
      {"type: 'Pooling' pooling_param { global_pooling: true }",
       {Values({2, 3, 4, 5})},
       2,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 3, 4, 5}})}},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_size: 3 stride: 2 "
       "pad: 1 }",
       {Values({2, 2, 6, 7})},
       1,
       Exhaustive(1e-2, 1e-3),
       // An empty plane still has its padded windows: each averages
       // nothing and gives 0.
       {Empty({{0, 2, 6, 7}}),
        Empty({{2, 2, 0, 7}}, {std::vector<double>(16, 0)})}},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_h: 2 kernel_w: 3 "
       "stride_h: 1 stride_w: 2 }",
       {Values({1, 2, 4, 7})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 4, 7}})}},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_size: 1 stride: 2 }",
       {Values({2, 2, 4, 4})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 4, 4}})}},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_size: 2 stride: 3 "
       "pad: 1 }",
       {Values({2, 2, 8, 7})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 8, 7}})}},
      {"type: 'Pooling' pooling_param { pool: AVE global_pooling: true }",
       {Values({2, 3, 4, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 4, 5}})}},
      {"type: 'SPP' spp_param { pyramid_height: 3 }",
       {Values({1, 2, 6, 6})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 6, 6}})}},
      {"type: 'SPP' spp_param { pyramid_height: 2 pool: AVE }",
       {Values({2, 2, 5, 4})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 5, 4}})}},
      {"type: 'SPP' spp_param { pyramid_height: 1 }",
       {Values({2, 3, 4, 5})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 3, 4, 5}})}},
      // ImageGtData: no bottoms and no backward; its window file and images
      // come from the row's fixture. Tops: the data and one label map per
      // rate.
      {"type: 'ImageGtData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGtRowSettings},
      {"type: 'ImageGtData'",
       {},
       3,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGtJitterRowSettings},
      // WindowData, HDF5Data, HDF5Output, MemoryData: no backward. The file
      // readers' files come from the row's fixture, the output layer writes
      // into the fixture folder, and MemoryData is handed its arrays.
      {"type: 'WindowData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::WindowWarpRowSettings},
      {"type: 'WindowData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::WindowSquareRowSettings},
      {"type: 'HDF5Data' top: 'data' top: 'label'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::Hdf5DataRowSettings},
      {"type: 'HDF5Output'",
       {Values({2, 3, 2}), Values({2})},
       0,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::Hdf5OutputRowSettings},
      {"type: 'MemoryData' memory_data_param { batch_size: 2 channels: 2 "
       "height: 3 width: 1 }",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       nullptr,
       true,
       false,
       kMemoryDataFeed},
      // LRN, BatchNorm, MVN.
      {"type: 'LRN'",
       {Values({2, 7, 3, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 7, 3, 3}}), Empty({{2, 7, 0, 3}})}},
      {"type: 'LRN' lrn_param { local_size: 3 alpha: 2 beta: 0.5 k: 2 }",
       {Values({2, 2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 2}})}},
      {"type: 'LRN' lrn_param { local_size: 1 }",
       {Values({2, 3, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2, 2}})}},
      // Fewer channels than half the window.
      {"type: 'LRN'",
       {Values({2, 1, 2, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 1, 2, 3}})}},
      // The widest window: every channel's sum runs over all channels, and
      // alpha / local_size is 1.
      {"type: 'LRN' lrn_param { local_size: 2147483647 alpha: 2147483647 }",
       {Values({2, 3, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2, 2}})}},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 "
       "alpha: 2 beta: 0.75 engine: KESSRA }",
       {Values({2, 2, 4, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 4, 5}})}},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 1 "
       "engine: KESSRA }",
       {Values({2, 2, 3, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 3}})}},
      InPlaceToo({"type: 'BatchNorm'",
                  {Values({3, 2, 2, 3})},
                  1,
                  Exhaustive(1e-2, 1e-3),
                  {Empty({{0, 2, 2, 3}}), Empty({{3, 2, 0, 3}})}}),
      InPlace({"type: 'BatchNorm' batch_norm_param { eps: 0.01 }",
               {Values({4, 3})},
               1,
               Exhaustive(1e-2, 1e-3),
               {Empty({{0, 3}})}}),
      // One axis: one channel, its statistics over the items.
      InPlaceToo({"type: 'BatchNorm'",
                  {Values({5})},
                  1,
                  Exhaustive(1e-2, 1e-3),
                  {Empty({{0}})}}),
      // Without trained sums the statistics are 0: y = x / sqrt(eps).
      InPlaceToo(ForwardOnly({"type: 'BatchNorm' batch_norm_param { "
                              "use_global_stats: true eps: 0.25 }",
                              {Values({2, 3, 4})},
                              1,
                              NoGradient(),
                              {Empty({{0, 3, 4}})}})),
      {"type: 'MVN'",
       {Values({2, 3, 4, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 4, 5}}), Empty({{2, 3, 0, 5}})}},
      {"type: 'MVN' mvn_param { across_channels: true }",
       {Values({2, 3, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2, 2}})}},
      InPlace({"type: 'MVN' mvn_param { normalize_variance: false }",
               {Values({2, 3, 2, 3})},
               1,
               Exhaustive(1e-2, 1e-3),
               {Empty({{0, 3, 2, 3}})}}),
      // Three axes: the top's four would reshape an in-place bottom.
      {"type: 'MVN' mvn_param { normalize_variance: false "
       "across_channels: true }",
       {Values({2, 2, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3}})}},

      // SmoothL1Loss, IOULoss, SoftmaxWithWeightedLoss, BboxAccuracy
      GPUOnly({"type: 'SmoothL1Loss' loss_weight: 1",
               {Values({2, 4, 1, 1}), Values({2, 4, 1, 1})},
               1,
               Exhaustive(1e-2, 1e-2),
               {Empty({{0, 4, 1, 1}, {0, 4, 1, 1}}, {{0}})}}),
      GPUOnly({"type: 'SmoothL1Loss' smooth_l1_loss_param { sigma: 3 }",
               {Values({3, 2, 2, 1}), Values({3, 2, 2, 1}),
                Uniform({3, 2, 2, 1}, 0, 2), Uniform({3, 2, 2, 1}, -1, 1)},
               1,
               Exhaustive(1e-3, 1e-2),
               {Empty({{0, 2, 2, 1}, {0, 2, 2, 1}, {0, 2, 2, 1}, {0, 2, 2, 1}},
                      {{0}})},
               nullptr,
               {true, true, false, false}}),
      {"type: 'IOULoss' loss_weight: 1",
       {Values({4, 12}, 0.02), RoiRows(), GroundTruthRows()},
       1,
       Exhaustive(1e-2, 1e-2, 0),
       {Empty({{0, 12}, {0, 5}, {0, 6}}, {{0}})},
       nullptr,
       {true, false, false}},
      {"type: 'IOULoss' iou_loss_param { bbox_mean: 0 bbox_mean: 0.1 "
       "bbox_mean: 0 bbox_mean: -0.1 bbox_std: 0.1 bbox_std: 0.1 "
       "bbox_std: 0.2 bbox_std: 0.2 }",
       {Values({4, 12}, 0.1), RoiRows(), GroundTruthRows()},
       1,
       Exhaustive(1e-2, 1e-2, 0),
       {Empty({{0, 12}, {0, 5}, {0, 6}}, {{0}})},
       nullptr,
       {true, false, false}},
      {"type: 'SoftmaxWithWeightedLoss'",
       {Values({2, 3, 2, 2}), Labels({2, 4}, 3)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 2, 2}, {0, 4}}, {{0}}),
        Empty({{2, 3, 0, 2}, {2, 0}}, {{0}})},
       nullptr,
       {true, false}},
      {"type: 'SoftmaxWithWeightedLoss'",
       {Values({2, 3, 2, 2}), Labels({2, 4}, 3), Uniform({2, 2, 2}, 0, 2)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 3, 2, 2}, {0, 4}, {0, 2, 2}}, {{0}})},
       nullptr,
       {true, false, false}},
      // Negative weights: both modes sum signed terms.
      {"type: 'SoftmaxWithWeightedLoss' loss_param { ignore_label: 1 "
       "normalize: false }",
       {Values({3, 4, 2, 1}), Labels({3, 2}, 4), Uniform({3, 2}, -1, 1)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 4, 2, 1}, {0, 2}, {0, 2}}, {{0}})},
       nullptr,
       {true, false, false}},
      {"type: 'SoftmaxWithWeightedLoss' softmax_param { axis: 2 } "
       "loss_param { ignore_label: 0 }",
       {Values({2, 2, 3}), Labels({2, 2}, 3), Uniform({4}, 0, 1)},
       1,
       Exhaustive(1e-2, 2e-3, 0),
       {Empty({{0, 2, 3}, {0, 2}, {0}}, {{0}})},
       nullptr,
       {true, false, false}},
      ForwardOnly({"type: 'BboxAccuracy'",
                   {Values({4, 12}, 0.1), RoiRows(), GroundTruthRows()},
                   2,
                   NoGradient(),
                   {Empty({{0, 12}, {0, 5}, {0, 6}}, {{-1}, {-1}})},
                   nullptr,
                   {false, false, false}}),
      ForwardOnly({"type: 'BboxAccuracy' bbox_accuracy_param { "
                   "bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 "
                   "bbox_std: 0.1 bbox_std: 0.1 bbox_std: 0.2 bbox_std: 0.2 }",
                   {Values({4, 12}), RoiRows(), GroundTruthRows()},
                   1,
                   NoGradient(),
                   {Empty({{0, 12}, {0, 5}, {0, 6}}, {{-1}})},
                   nullptr,
                   {false, false, false}}),

      // ROIPooling: whole-map, inner, edge-crossing and outside regions.
      GPUBackwardOnly(
          {"type: 'ROIPooling' roi_pooling_param { pooled_h: 2 "
           "pooled_w: 3 }",
           {Values({2, 3, 6, 5}),
            BottomSpec{{4, 5}, 0, 1, 0, 0, {0, 0, 0, 4, 5, 1, 1,  1,  3,  3,
                                            1, 2, 0, 8, 7, 0, -3, -2, -1, -1}}},
           1,
           Exhaustive(1e-3, 1e-2, 0),
           {Empty({{0, 3, 6, 5}, {0, 5}})},
           nullptr,
           {true, false}}),
      GPUBackwardOnly(
          {"type: 'ROIPooling' roi_pooling_param { pooled_h: 3 "
           "pooled_w: 2 spatial_scale: 0.5 pad_ratio: 0.25 }",
           {Values({2, 2, 5, 6}),
            BottomSpec{{3, 5},
                       0,
                       1,
                       0,
                       0,
                       {1, 0, 0, 11, 9, 0, 4, 2, 9, 7, 1, 6, 4, 15, 13}}},
           1,
           Exhaustive(1e-3, 1e-2, 0),
           {Empty({{0, 2, 5, 6}, {0, 5}})},
           nullptr,
           {true, false}}),

      // ProposalTarget: pools that overflow their quotas (shuffled by the
      // layer's seeded generator) and random boxes. The batch size sets the
      // rows whatever the bottoms hold, so an empty batch gives random
      // background rows; on a 33 x 33 image of one item each of them is the
      // one possible box (0, 0, 0, 31, 31).
      ForwardOnly({"type: 'ProposalTarget' proposal_target_param { "
                   "cls_num: 3 batch_size: 6 fg_fraction: 0.34 "
                   "num_img_per_batch: 2 fg_thr: 0.5 bg_thr_lw: 0.1 "
                   "img_width: 100 img_height: 60 }",
                   ProposalTargetBottoms(),
                   7,
                   NoGradient(),
                   {},
                   nullptr,
                   {false, false}}),
      ForwardOnly({"type: 'ProposalTarget' proposal_target_param { "
                   "cls_num: 3 batch_size: 12 num_img_per_batch: 2 "
                   "fg_thr: 0.5 iou_weighted: true img_width: 100 "
                   "img_height: 60 bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 "
                   "bbox_mean: 0 bbox_std: 0.1 bbox_std: 0.1 bbox_std: 0.2 "
                   "bbox_std: 0.2 }",
                   ProposalTargetBottoms(),
                   7,
                   NoGradient(),
                   {},
                   nullptr,
                   {false, false}}),
      ForwardOnly(
          {"type: 'ProposalTarget' proposal_target_param { "
           "cls_num: 2 batch_size: 4 num_img_per_batch: 1 "
           "fg_thr: 0.5 img_width: 33 img_height: 33 }",
           {BottomSpec{{2, 5}, 0, 1, 0, 0, {0, 0, 0, 15, 15, 0, 2, 2, 17, 17}},
            BottomSpec{{1, 7}, 0, 1, 0, 0, {0, 0, 0, 15, 15, 1, 0}}},
           7,
           NoGradient(),
           {Empty({{0, 5}, {0, 7}}, {{0, 0, 0, 31, 31, 0, 0, 0, 31, 31,
                                      0, 0, 0, 31, 31, 0, 0, 0, 31, 31},
                                     std::vector<double>(4, 0),
                                     std::vector<double>(4 * 8, 0),
                                     std::vector<double>(4 * 8, 0),
                                     std::vector<double>(4 * 8, 0),
                                     std::vector<double>(4 * 6, 0),
                                     std::vector<double>(4, 1)})},
           nullptr,
           {false, false}}),
      // ImageGt2Data, ImageGt3Data: no bottoms and no backward; their window
      // files and images come from the rows' fixtures. Tops: the data, one
      // label map per rate, then the box list when it is asked for.
      {"type: 'ImageGt2Data'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGt2RowSettings},
      {"type: 'ImageGt2Data'",
       {},
       4,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGt2BoxesRowSettings},
      {"type: 'ImageGt3Data'",
       {},
       3,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGt3ShortLongRowSettings},
      {"type: 'ImageGt3Data'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::ImageGt3ResizeRowSettings},
      // WindowPedData: no bottoms and no backward; its window file, images
      // and mean image come from the row's fixture.
      {"type: 'WindowPedData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::WindowPedWarpRowSettings},
      {"type: 'WindowPedData'",
       {},
       2,
       NoGradient(),
       {},
       nullptr,
       {},
       &test::WindowPedSquareRowSettings},
      // cuDNN Pooling, LRN and LCN against their plain classes: pads,
      // strides, windows past the input, global windows, the mask top (which
      // keeps the plain class under either engine) and both LRN regions.
      {"type: 'Pooling' pooling_param { kernel_size: 3 stride: 2 pad: 1 }",
       {Values({2, 2, 7, 6})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 7, 6}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { kernel_size: 3 stride: 2 pad: 1 }",
       {Values({2, 2, 7, 6})},
       2,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 7, 6}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { kernel_h: 2 kernel_w: 3 stride_h: 3 "
       "stride_w: 2 pad_h: 1 pad_w: 2 }",
       {Values({2, 2, 7, 9})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 7, 9}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { kernel_size: 1 stride: 2 }",
       {Values({2, 2, 4, 4})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 2, 4, 4}}), Empty({{2, 0, 4, 4}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { global_pooling: true }",
       {Values({2, 3, 4, 5})},
       1,
       Exhaustive(1e-3, 1e-2),
       {Empty({{0, 3, 4, 5}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_size: 3 stride: 2 "
       "pad: 1 }",
       {Values({2, 2, 6, 7})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 6, 7}}),
        Empty({{2, 2, 0, 7}}, {std::vector<double>(16, 0)})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_h: 2 kernel_w: 3 "
       "stride_h: 1 stride_w: 2 }",
       {Values({1, 2, 4, 7})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 4, 7}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { pool: AVE kernel_size: 2 stride: 3 "
       "pad: 1 }",
       {Values({2, 2, 8, 7})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 8, 7}})},
       kPoolingEngine},
      {"type: 'Pooling' pooling_param { pool: AVE global_pooling: true }",
       {Values({2, 3, 4, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 4, 5}})},
       kPoolingEngine},
      {"type: 'LRN'",
       {Values({2, 7, 3, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 7, 3, 3}}), Empty({{2, 7, 0, 3}})},
       kLRNEngine},
      {"type: 'LRN' lrn_param { local_size: 3 alpha: 2 beta: 0.5 k: 2 }",
       {Values({2, 2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 2}})},
       kLRNEngine},
      {"type: 'LRN' lrn_param { local_size: 1 }",
       {Values({2, 3, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 3, 2, 2}})},
       kLRNEngine},
      {"type: 'LRN' lrn_param { local_size: 15 alpha: 0.5 }",
       {Values({1, 9, 2, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 9, 2, 2}})},
       kLRNEngine},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 "
       "alpha: 2 beta: 0.75 }",
       {Values({2, 2, 4, 5})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 4, 5}})},
       kLRNEngine},
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 1 }",
       {Values({2, 2, 3, 3})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 3}})},
       kLRNEngine},
      // The window is larger than the plane.
      {"type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 5 "
       "alpha: 3 }",
       {Values({1, 2, 3, 2})},
       1,
       Exhaustive(1e-2, 1e-3),
       {Empty({{0, 2, 3, 2}})},
       kLRNEngine},
  };
  return rows;
}

// ---- Running a row ----------------------------------------------------------

// A description names its tops, as a net's does, unless the row names them:
// a creator may choose the class by their number.
LayerParameter Description(const Row& row) {
  LayerParameter param = LayerFromText("name: 'layer' " + row.description);
  if (param.top_size() == 0) {
    for (int i = 0; i < row.num_tops; ++i) {
      param.add_top("top" + std::to_string(i));
    }
  }
  return param;
}

// The classes a row runs: its one class, or the plain and the cuDNN class.
struct Variant {
  const char* name;
  LayerParameter param;
};

std::vector<Variant> Variants(const Row& row) {
  LayerParameter param = Description(row);
  if (row.fixture != nullptr) param.MergeFrom(LayerFromText(row.fixture()));
  if (row.engine == nullptr) return {{"", param}};
  Variant plain{"plain class", param}, cudnn{"cuDNN class", param};
  row.engine(&plain.param, false);
  row.engine(&cudnn.param, true);
  return {plain, cudnn};
}

template <typename Dtype>
std::vector<std::unique_ptr<Blob<Dtype>>> MakeBottoms(
    const std::vector<BottomSpec>& specs) {
  std::vector<std::unique_ptr<Blob<Dtype>>> bottoms;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    bottoms.emplace_back(new Blob<Dtype>(specs[i].shape));
    const unsigned seed = kTestSeed + static_cast<unsigned>(i);
    if (!specs[i].values.empty()) {
      if (bottoms.back()->count() > 0) {
        SetData(bottoms.back().get(), specs[i].values);
      }
    } else if (specs[i].num_classes > 0) {
      FillLabels(bottoms.back().get(), specs[i].num_classes, seed);
    } else if (specs[i].high > specs[i].low) {
      FillUniform(bottoms.back().get(), specs[i].low, specs[i].high, seed);
    } else {
      FillGaussian(bottoms.back().get(), 0, specs[i].stddev, seed);
    }
  }
  return bottoms;
}

template <typename Dtype>
std::vector<Blob<Dtype>*> Pointers(
    const std::vector<std::unique_ptr<Blob<Dtype>>>& blobs) {
  std::vector<Blob<Dtype>*> pointers;
  for (const auto& blob : blobs) pointers.push_back(blob.get());
  return pointers;
}

// The row's layer, behind a bottom and a top of its own when it runs in
// place.
template <typename Dtype>
shared_ptr<Layer<Dtype>> MakeLayer(const Row& row,
                                   const LayerParameter& param) {
  shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
  if (!row.in_place) return layer;
  return shared_ptr<Layer<Dtype>>(new InPlaceLayer<Dtype>(layer));
}

template <typename Dtype>
LayerRun<Dtype> Run(const Row& row, const LayerParameter& param,
                    const std::vector<Blob<Dtype>*>& bottom, Kessra::Brew mode,
                    bool backward = true) {
  shared_ptr<Layer<Dtype>> layer = MakeLayer<Dtype>(row, param);
  return RunLayer<Dtype>(layer.get(), bottom, row.num_tops, mode,
                         row.propagate_down, kTestSeed,
                         row.has_backward && backward, FeedOf<Dtype>(row.feed));
}

template <typename Dtype>
void ExpectGPUModeGivesTheCPUResults(const Row& row) {
  const auto bottoms = MakeBottoms<Dtype>(row.bottoms);
  for (const Variant& variant : Variants(row)) {
    SCOPED_TRACE(variant.name);
    EXPECT_TRUE(RunsNear(Run(row, variant.param, Pointers(bottoms), Kessra::CPU,
                             row.cpu_backward),
                         Run(row, variant.param, Pointers(bottoms), Kessra::GPU,
                             row.cpu_backward),
                         1e-5));
  }
}

template <typename Dtype>
void ExpectCuDNNGivesThePlainResults(const Row& row) {
  const auto bottoms = MakeBottoms<Dtype>(row.bottoms);
  const std::vector<Variant> variants = Variants(row);
  ASSERT_EQ(2u, variants.size());
  EXPECT_TRUE(RunsNear(
      Run(row, variants[0].param, Pointers(bottoms), Kessra::GPU),
      Run(row, variants[1].param, Pointers(bottoms), Kessra::GPU), 1e-6));
}

template <typename Dtype>
void ExpectGradientMatchesFiniteDifferences(const Row& row) {
  const GradientSpec& spec = row.gradient;
  for (const Variant& variant : Variants(row)) {
    for (Kessra::Brew mode : Modes(row, true)) {
      SCOPED_TRACE(::testing::Message()
                   << variant.name << (mode == Kessra::CPU ? " CPU" : " GPU"));
      Kessra::set_mode(mode);
      Kessra::set_random_seed(kTestSeed);
      const auto bottoms = MakeBottoms<Dtype>(row.bottoms);
      std::vector<std::unique_ptr<Blob<Dtype>>> tops;
      for (int i = 0; i < row.num_tops; ++i)
        tops.emplace_back(new Blob<Dtype>());
      const std::vector<Blob<Dtype>*> bottom_vec = Pointers(bottoms);
      const std::vector<Blob<Dtype>*> top_vec = Pointers(tops);
      shared_ptr<Layer<Dtype>> layer = MakeLayer<Dtype>(row, variant.param);
      layer->SetUp(bottom_vec, top_vec);
      GradientChecker<Dtype> checker(spec.step, spec.threshold, kTestSeed,
                                     spec.kinks.empty() ? 0 : spec.kinks[0],
                                     spec.kink_range);
      for (std::size_t k = 1; k < spec.kinks.size(); ++k) {
        checker.AddKink(spec.kinks[k]);
      }
      if (spec.objective == Objective::kEltwise) {
        checker.CheckGradientEltwise(layer.get(), bottom_vec, top_vec);
      } else if (spec.objective == Objective::kSingle) {
        checker.CheckGradientSingle(layer.get(), bottom_vec, top_vec,
                                    spec.check_bottom, spec.top_id,
                                    spec.top_element);
      } else if (spec.check_bottom == -1 && !row.propagate_down.empty()) {
        // Every bottom that takes a gradient, one after the other; a label
        // bottom has no derivative to compare.
        for (std::size_t b = 0; b < row.propagate_down.size(); ++b) {
          if (!row.propagate_down[b]) continue;
          checker.CheckGradientExhaustive(layer.get(), bottom_vec, top_vec,
                                          static_cast<int>(b));
        }
      } else {
        checker.CheckGradientExhaustive(layer.get(), bottom_vec, top_vec,
                                        spec.check_bottom);
      }
      Kessra::set_mode(Kessra::CPU);
    }
  }
}

template <typename Dtype>
void ExpectEmptyBatchGivesAnEmptyResult(const Row& row) {
  for (const EmptyCase& empty : row.empty) {
    std::vector<BottomSpec> specs = row.bottoms;
    ASSERT_EQ(specs.size(), empty.bottom_shapes.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      specs[i].shape = empty.bottom_shapes[i];
    }
    const auto bottoms = MakeBottoms<Dtype>(specs);
    for (const Variant& variant : Variants(row)) {
      for (Kessra::Brew mode : Modes(row, false)) {
        SCOPED_TRACE(::testing::Message()
                     << variant.name << (mode == Kessra::CPU ? " CPU" : " GPU")
                     << " on bottom 0 of shape "
                     << Blob<Dtype>(empty.bottom_shapes[0]).shape_string());
        // Whatever an earlier test left pending is not this pass's error.
        cudaGetLastError();
        const LayerRun<Dtype> run =
            Run(row, variant.param, Pointers(bottoms), mode,
                mode == Kessra::GPU || row.cpu_backward);
        EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
        for (int t = 0; t < row.num_tops; ++t) {
          const std::vector<double> expected =
              t < static_cast<int>(empty.top_values.size())
                  ? empty.top_values[t]
                  : std::vector<double>();
          EXPECT_TRUE(ValuesNear(expected, run.top_data[t], 0)) << "top " << t;
        }
        for (const std::vector<Dtype>& diff : run.bottom_diff) {
          EXPECT_TRUE(diff.empty());
        }
        // Nothing adds to a parameter gradient, which RunLayer cleared.
        for (const std::vector<Dtype>& diff : run.param_diff) {
          EXPECT_TRUE(ValuesNear(std::vector<Dtype>(diff.size(), 0), diff, 0));
        }
      }
    }
  }
}

// Runs the row's layer as a net runs it when top 0 names bottom 0: the
// same blob is bottom 0 and top 0, so its diff is top 0's gradient on the
// way in and bottom 0's on the way out. Otherwise as RunLayer.
template <typename Dtype>
LayerRun<Dtype> RunInPlace(const Row& row, const LayerParameter& param,
                           const std::vector<Blob<Dtype>*>& bottom,
                           Kessra::Brew mode, bool backward) {
  Kessra::set_mode(mode);
  std::vector<std::unique_ptr<Blob<Dtype>>> blobs;
  std::vector<Blob<Dtype>*> bottom_vec, top_vec;
  for (Blob<Dtype>* blob : bottom) {
    blobs.emplace_back(new Blob<Dtype>(blob->shape()));
    if (blob->count() > 0) SetData(blobs.back().get(), AsDoubles(Data(*blob)));
    bottom_vec.push_back(blobs.back().get());
  }
  top_vec.push_back(bottom_vec[0]);
  for (int i = 1; i < row.num_tops; ++i) {
    blobs.emplace_back(new Blob<Dtype>());
    top_vec.push_back(blobs.back().get());
  }
  std::vector<bool> propagate_down = row.propagate_down;
  if (propagate_down.empty()) propagate_down.assign(bottom.size(), true);
  shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
  Kessra::set_random_seed(kTestSeed);
  layer->SetUp(bottom_vec, top_vec);
  const auto feed = FeedOf<Dtype>(row.feed);
  if (feed) feed(layer.get());
  const LayerRun<Dtype> run =
      ForwardAndBackward(layer.get(), bottom_vec, top_vec, propagate_down,
                         kTestSeed, row.has_backward && backward);
  Kessra::set_mode(Kessra::CPU);
  return run;
}

// A type that accepts an in-place top gives, in place, the tops and every
// gradient it gives out of place, in both modes. Any other type refuses
// each pairing of a top with a bottom at set-up, with its type's message,
// before anything reshapes or writes the bottoms.
template <typename Dtype>
void ExpectInPlaceGivesTheOutOfPlaceResultsOrIsRefused(const Row& row) {
  const auto bottoms = MakeBottoms<Dtype>(row.bottoms);
  Row out_of_place = row;
  out_of_place.in_place = false;
  for (const Variant& variant : Variants(row)) {
    if (row.accepts_in_place) {
      for (Kessra::Brew mode : Modes(row, false)) {
        const bool backward = mode == Kessra::GPU || row.cpu_backward;
        SCOPED_TRACE(::testing::Message()
                     << variant.name << (mode == Kessra::CPU ? " CPU" : " GPU")
                     << " in place");
        EXPECT_TRUE(RunsNear(
            Run(out_of_place, variant.param, Pointers(bottoms), mode, backward),
            RunInPlace(row, variant.param, Pointers(bottoms), mode, backward),
            1e-6));
      }
      continue;
    }
    for (int t = 0; t < row.num_tops; ++t) {
      for (std::size_t b = 0; b < bottoms.size(); ++b) {
        SCOPED_TRACE(::testing::Message()
                     << variant.name << " top " << t << " as bottom " << b);
        std::vector<std::unique_ptr<Blob<Dtype>>> tops;
        std::vector<Blob<Dtype>*> top_vec;
        for (int i = 0; i < row.num_tops; ++i) {
          tops.emplace_back(new Blob<Dtype>());
          top_vec.push_back(tops.back().get());
        }
        const auto copies = MakeBottoms<Dtype>(row.bottoms);
        const std::vector<Blob<Dtype>*> bottom_vec = Pointers(copies);
        top_vec[t] = bottom_vec[b];
        shared_ptr<Layer<Dtype>> layer =
            LayerRegistry<Dtype>::CreateLayer(variant.param);
        std::string refusal;
        {
          ScopedThrowingChecks throwing;
          try {
            layer->SetUp(bottom_vec, top_vec);
          } catch (const CheckError& error) {
            refusal = error.what();
          }
        }
        EXPECT_NE(std::string::npos,
                  refusal.find(std::string(layer->type()) +
                               " Layer does not allow in-place computation."))
            << "set-up gave \"" << refusal << "\"";
        for (std::size_t i = 0; i < bottoms.size(); ++i) {
          EXPECT_EQ(bottoms[i]->shape(), copies[i]->shape()) << "bottom " << i;
          EXPECT_TRUE(ValuesNear(Data(*bottoms[i]), Data(*copies[i]), 0))
              << "bottom " << i;
        }
      }
    }
  }
}

// ---- The tests --------------------------------------------------------------

std::vector<int> RowsWhere(const std::function<bool(const Row&)>& keep) {
  std::vector<int> indices;
  for (std::size_t i = 0; i < Table().size(); ++i) {
    if (keep(Table()[i])) indices.push_back(static_cast<int>(i));
  }
  return indices;
}

std::string RowName(const ::testing::TestParamInfo<int>& info) {
  return Description(Table()[info.param]).type() +
         (Table()[info.param].in_place ? "_InPlace_" : "_") +
         std::to_string(info.param);
}

class LayerConformanceTest : public ::testing::TestWithParam<int> {
 protected:
  const Row& row() const { return Table()[GetParam()]; }
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};

TEST_P(LayerConformanceTest, GPUModeGivesTheCPUResults) {
  SCOPED_TRACE(row().description);
  ExpectGPUModeGivesTheCPUResults<float>(row());
  ExpectGPUModeGivesTheCPUResults<double>(row());
}

INSTANTIATE_TEST_SUITE_P(Table, LayerConformanceTest,
                         ::testing::ValuesIn(RowsWhere([](const Row& row) {
                           return row.cpu_forward;
                         })),
                         RowName);

class CuDNNConformanceTest : public LayerConformanceTest {};

TEST_P(CuDNNConformanceTest, GivesThePlainClassResults) {
  SCOPED_TRACE(row().description);
  ExpectCuDNNGivesThePlainResults<float>(row());
  ExpectCuDNNGivesThePlainResults<double>(row());
}

INSTANTIATE_TEST_SUITE_P(Table, CuDNNConformanceTest,
                         ::testing::ValuesIn(RowsWhere([](const Row& row) {
                           return row.engine != nullptr;
                         })),
                         RowName);

class GradientConformanceTest : public LayerConformanceTest {};

TEST_P(GradientConformanceTest, GradientMatchesFiniteDifferences) {
  SCOPED_TRACE(row().description);
  ExpectGradientMatchesFiniteDifferences<float>(row());
  ExpectGradientMatchesFiniteDifferences<double>(row());
}

INSTANTIATE_TEST_SUITE_P(Table, GradientConformanceTest,
                         ::testing::ValuesIn(RowsWhere([](const Row& row) {
                           return row.gradient.objective != Objective::kNone;
                         })),
                         RowName);

class EmptyBatchConformanceTest : public LayerConformanceTest {};

TEST_P(EmptyBatchConformanceTest, GivesAnEmptyResultAndNoDeviceError) {
  SCOPED_TRACE(row().description);
  ExpectEmptyBatchGivesAnEmptyResult<float>(row());
  ExpectEmptyBatchGivesAnEmptyResult<double>(row());
}

INSTANTIATE_TEST_SUITE_P(Table, EmptyBatchConformanceTest,
                         ::testing::ValuesIn(RowsWhere([](const Row& row) {
                           return !row.empty.empty();
                         })),
                         RowName);

class InPlaceConformanceTest : public LayerConformanceTest {};

TEST_P(InPlaceConformanceTest, GivesTheOutOfPlaceResultsOrIsRefused) {
  SCOPED_TRACE(row().description);
  ExpectInPlaceGivesTheOutOfPlaceResultsOrIsRefused<float>(row());
  ExpectInPlaceGivesTheOutOfPlaceResultsOrIsRefused<double>(row());
}

// A type without bottoms or without tops has nothing to run in place.
INSTANTIATE_TEST_SUITE_P(Table, InPlaceConformanceTest,
                         ::testing::ValuesIn(RowsWhere([](const Row& row) {
                           return !row.bottoms.empty() && row.num_tops > 0;
                         })),
                         RowName);

template <typename Dtype>
void ExpectEveryRegisteredTypeHasARow() {
  for (const auto& entry : LayerRegistry<Dtype>::Registry()) {
    const std::vector<int> rows = RowsWhere([&entry](const Row& row) {
      return Description(row).type() == entry.first;
    });
    EXPECT_FALSE(rows.empty()) << "the layer type \"" << entry.first
                               << "\" has no row in the conformance table";
  }
}

TEST(LayerConformanceTableTest, EveryRegisteredTypeHasARow) {
  ExpectEveryRegisteredTypeHasARow<float>();
  ExpectEveryRegisteredTypeHasARow<double>();
}

}  // namespace
}  // namespace kessra
