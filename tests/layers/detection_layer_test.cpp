#include "kessra/layers/detection_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/util/math_functions.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Shows the negatives and weights the last forward pass chose.
template <typename Dtype>
class DetectionProbe : public DetectionLayer<Dtype> {
 public:
  explicit DetectionProbe(const LayerParameter& param)
      : DetectionLayer<Dtype>(param) {}
  std::vector<Dtype> keep_mask() const { return Data(this->keep_mask_); }
  std::vector<Dtype> weights() const { return Data(this->weights_); }
};

// One item on a 1 x W grid of 8 pixels per cell, reference boxes of 16 x 16:
// the given labels and overlaps, and ground-truth boxes of the reference
// size centred on their cells unless `boxes` (cx, cy, w, h per cell) says
// otherwise.
struct Grid {
  std::vector<int> labels;
  std::vector<double> overlaps;
  std::vector<std::vector<double>> boxes = {};

  int width() const { return static_cast<int>(labels.size()); }
  std::vector<double> LabelMap() const {
    const int w = width();
    std::vector<double> map(6 * w);
    for (int s = 0; s < w; ++s) {
      const std::vector<double> box =
          boxes.empty() ? std::vector<double>{(s + 0.5) * 8, 4, 16, 16}
                        : boxes[s];
      map[s] = labels[s];
      for (int k = 0; k < 4; ++k) map[(k + 1) * w + s] = box[k];
      map[5 * w + s] = overlaps[s];
    }
    return map;
  }
};

LayerParameter DetectionParam(const std::string& settings,
                              const std::string& extra = "") {
  return LayerFromText(
      "name: 'det' type: 'Detection' detection_param { field_h: 16 "
      "field_w: 16 downsample_rate: 8 " +
      settings + " } " + extra);
}

template <typename Dtype>
struct DetectionRun {
  std::vector<Dtype> top;
  Dtype loss = 0;
  std::vector<Dtype> keep_mask;
  std::vector<Dtype> weights;
  std::vector<Dtype> diff;
};

// Sets up, runs forward (and backward with a loss weight of 1) in the
// calling thread's mode on one item with these class scores and offsets,
// channel after channel.
template <typename Dtype>
DetectionRun<Dtype> RunDetection(const LayerParameter& param, int cls_num,
                                 const std::vector<double>& prediction,
                                 const Grid& grid, bool backward = false) {
  const int w = grid.width();
  Blob<Dtype> pred(std::vector<int>{1, cls_num + 4, 1, w});
  Blob<Dtype> label(std::vector<int>{1, 6, 1, w});
  Blob<Dtype> top;
  SetData(&pred, prediction);
  SetData(&label, grid.LabelMap());
  std::vector<Blob<Dtype>*> bottom_vec{&pred, &label}, top_vec{&top};
  DetectionProbe<Dtype> layer(param);
  layer.SetUp(bottom_vec, top_vec);
  DetectionRun<Dtype> run;
  run.loss = layer.Forward(bottom_vec, top_vec);
  run.top = Data(top);
  run.keep_mask = layer.keep_mask();
  run.weights = layer.weights();
  if (backward) {
    layer.Backward(top_vec, {true, false}, bottom_vec);
    run.diff = Diff(pred);
  }
  return run;
}

// Class scores of two classes then zero offsets for every cell: the score of
// class 1 as given, class 0 at 0.
std::vector<double> Scores(const std::vector<double>& class1) {
  const int w = static_cast<int>(class1.size());
  std::vector<double> values(6 * w, 0);
  std::copy(class1.begin(), class1.end(), values.begin() + w);
  return values;
}

template <typename TypeParam>
class DetectionLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(DetectionLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(DetectionLayerTest, BootstrapTakesTheBestScoredCandidates) {
  typedef typename TypeParam::Dtype Dtype;
  // One positive of class 1: quota max(1 * 1, 4) = 4 among six candidates.
  // Cells 3 and 6 tie at 0.5 for the last place, and the later one wins;
  // cell 7 scores best but its overlap equals the threshold.
  const Grid grid{{1, 0, 0, 0, 0, 0, 0, 0},
                  {0.9, 0.1, 0.2, 0.3, 0.1, 0.4, 0.2, 0.5}};
  const std::vector<double> class1 = {2, 0.9, 0.1, 0.5, 0.7, 0.8, 0.5, 3};
  const auto run = RunDetection<Dtype>(
      DetectionParam("cls_num: 2 sample_mode: 'bootstrap' bg_multiple: 1"), 2,
      Scores(class1), grid);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 1, 0, 0, 1, 1, 1, 0},
                         run.keep_mask, 0));
  // A quota of 6, as many as there are candidates, takes them all.
  const auto all = RunDetection<Dtype>(
      DetectionParam("cls_num: 2 sample_mode: 'bootstrap' bg_multiple: 6"), 2,
      Scores(class1), grid);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 1, 1, 1, 1, 1, 1, 0},
                         all.keep_mask, 0));
}

TYPED_TEST(DetectionLayerTest, OtherModesTakeEveryCandidate) {
  typedef typename TypeParam::Dtype Dtype;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Overlaps at the threshold, above it, and NaN make no candidates.
  const Grid grid{{0, 0, 0, 0, 1, 0}, {0.1, 0.5, 0.7, nan, 0.9, 0.49}};
  const auto run =
      RunDetection<Dtype>(DetectionParam("cls_num: 2 sample_mode: 'all'"), 2,
                          Scores({0, 0, 0, 0, 0, 0}), grid);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 0, 0, 0, 0, 1}, run.keep_mask, 0));
}

TYPED_TEST(DetectionLayerTest, RandomDrawsFromTheThreadGenerator) {
  typedef typename TypeParam::Dtype Dtype;
  const bool gpu = TypeParam::mode == Kessra::GPU;
  struct Case {
    const char* what;
    Grid grid;
    int bg_multiple;
  } cases[] = {
      // Without positives the host pass draws nothing; the device pass
      // draws 4 * (cls_num - 1) = 4 cells.
      {"one cell, no positive", {{0}, {0.1}}, 3},
      {"two cells", {{1, 0}, {0.8, 0.2}}, 3},
      {"two cells, one draw", {{0, 1}, {0.2, 0.8}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int positives = 0;
    for (int l : c.grid.labels) positives += l != 0;
    const int draws = gpu ? std::max(positives * c.bg_multiple, 4)
                          : positives * c.bg_multiple;
    // The draws the layer will make, replayed from the same seed.
    Kessra::set_random_seed(kTestSeed);
    std::vector<double> expected(c.grid.width(), 0);
    for (int d = 0; d < draws; ++d) {
      const int s = static_cast<int>(kessra_rng_rand() % c.grid.width());
      if (c.grid.labels[s] == 0) expected[s] = 1;
    }
    const unsigned next = kessra_rng_rand();
    Kessra::set_random_seed(kTestSeed);
    const auto run = RunDetection<Dtype>(
        DetectionParam("cls_num: 2 bg_multiple: " +
                       std::to_string(c.bg_multiple)),
        2, Scores(std::vector<double>(c.grid.width(), 0)), c.grid);
    EXPECT_TRUE(ValuesNear(expected, run.keep_mask, 0));
    EXPECT_EQ(next, kessra_rng_rand()) << "the layer made another number of "
                                          "draws";
  }
}

TYPED_TEST(DetectionLayerTest, MixtureHalvesBothQuotasOnTheDevice) {
  typedef typename TypeParam::Dtype Dtype;
  // Three positives of class 1 among 16 cells, bg_multiple 4: the device
  // pass draws max(6, 4) cells and adds the best max(6, 4) candidates; the
  // host pass knows no mixture and takes every candidate.
  Grid grid{std::vector<int>(16, 0), std::vector<double>(16, 0.1)};
  std::vector<double> class1(16);
  for (int s = 0; s < 16; ++s) class1[s] = 0.1 * ((s * 7) % 16);
  for (int s : {0, 5, 10}) {
    grid.labels[s] = 1;
    grid.overlaps[s] = 0.9;
  }
  std::vector<double> expected(16, 0);
  if (TypeParam::mode == Kessra::GPU) {
    Kessra::set_random_seed(kTestSeed);
    for (int d = 0; d < 6; ++d) {
      const int s = static_cast<int>(kessra_rng_rand() % 16);
      if (grid.labels[s] == 0) expected[s] = 1;
    }
    std::vector<std::pair<double, int>> ranked;
    for (int s = 0; s < 16; ++s) {
      if (grid.labels[s] == 0) ranked.emplace_back(class1[s], s);
    }
    std::sort(ranked.rbegin(), ranked.rend());
    for (int k = 0; k < 6; ++k) expected[ranked[k].second] = 1;
  } else {
    for (int s = 0; s < 16; ++s) expected[s] = grid.labels[s] == 0;
  }
  Kessra::set_random_seed(kTestSeed);
  const auto run =
      RunDetection<Dtype>(DetectionParam("cls_num: 2 sample_mode: 'mixture'"),
                          2, Scores(class1), grid);
  EXPECT_TRUE(ValuesNear(expected, run.keep_mask, 0));
}

TYPED_TEST(DetectionLayerTest, WeightsFollowOverlapsAndShares) {
  typedef typename TypeParam::Dtype Dtype;
  // Two positives, one selected negative (cell 2), bg_multiple 1: the
  // positives share (1 + 2) / 2 by their overlaps 0.8 and 0.6, and every
  // label-0 cell is scaled so that the selected ones carry the other half.
  const Grid grid{{1, 1, 0, 0}, {0.8, 0.6, 0.1, 0.7}};
  const auto run = RunDetection<Dtype>(
      DetectionParam("cls_num: 2 sample_mode: 'all' bg_multiple: 1 "
                     "iou_weighted: true pos_neg_weighted: true"),
      2, Scores({0, 0, 0, 0}), grid);
  EXPECT_TRUE(ValuesNear(
      std::vector<double>{0.8 * 1.5 / 1.4, 0.6 * 1.5 / 1.4, 1.5, 1.5},
      run.weights, 1e-6));
  const auto plain = RunDetection<Dtype>(
      DetectionParam("cls_num: 2 sample_mode: 'all' iou_weighted: true"), 2,
      Scores({0, 0, 0, 0}), grid);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0.8, 0.6, 1, 1}, plain.weights, 1e-6));
}

// Cell 0 is a positive whose box is off by (0.5, 0, 1, -ln 8) in target
// units; cell 1 a negative. Class scores give probabilities 3/4 and 1/2 for
// the labelled classes.
struct LossCase {
  Grid grid{
      {1, 0}, {0.9, 0.1}, {{12, 4, 16 * std::exp(1.0), 1}, {12, 4, 16, 16}}};
  std::vector<double> prediction = {0,
                                    0,  // class 0
                                    std::log(3.0),
                                    0,  // class 1
                                    3.5,
                                    0,  // x
                                    0.5,
                                    0,  // y
                                    2,
                                    0,  // log width
                                    -std::log(8.0),
                                    0};  // log height
  double cls_loss = (-std::log(0.75) - std::log(0.5)) / 2;
};

TYPED_TEST(DetectionLayerTest, LossesOfBothRegressionForms) {
  typedef typename TypeParam::Dtype Dtype;
  const LossCase c;
  // The host pass uses the raw predictions: differences 3, 0.5, 1, 0. The
  // device pass clamps them first to 0.5, 0.5, ln 2, -ln 2.
  const double ln2 = std::log(2.0), ln8 = std::log(8.0);
  const std::vector<double> diffs =
      TypeParam::mode == Kessra::CPU
          ? std::vector<double>{3, 0.5, 1, 0}
          : std::vector<double>{0, 0.5, ln2 - 1, -ln2 + ln8};
  double smooth = 0, squares = 0;
  for (double d : diffs) {
    smooth += std::fabs(d) < 1 ? 0.5 * d * d : std::fabs(d) - 0.5;
    squares += 0.5 * d * d;
  }
  const struct {
    const char* settings;
    double loc;
  } forms[] = {{"lambda: 2", smooth / 4},
               {"lambda: 2 bb_smooth: false", squares / 4}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.settings);
    const auto run = RunDetection<Dtype>(
        DetectionParam(std::string("cls_num: 2 sample_mode: 'all' ") +
                       form.settings),
        2, c.prediction, c.grid);
    EXPECT_TRUE(
        ValuesNear(std::vector<double>{c.cls_loss + 2 * form.loc, 2 * form.loc},
                   run.top, 1e-5));
    // What the net counts is the total alone, not the total plus its
    // localization part.
    EXPECT_NEAR(c.cls_loss + 2 * form.loc, run.loss, 1e-5);
  }
}

TYPED_TEST(DetectionLayerTest, GradientOfTheClippedDifferences) {
  typedef typename TypeParam::Dtype Dtype;
  const LossCase c;
  const auto run = RunDetection<Dtype>(
      DetectionParam("cls_num: 2 sample_mode: 'all' lambda: 2"), 2,
      c.prediction, c.grid, true);
  // Two counted cells for the classes, four regression values for the box.
  const std::vector<double> cpu_box = {1, 0.5, 1, 0};
  const double ln2 = std::log(2.0);
  const std::vector<double> gpu_box = {0, 0.5, ln2 - 1, 1};
  const std::vector<double>& box =
      TypeParam::mode == Kessra::CPU ? cpu_box : gpu_box;
  const std::vector<double> expected = {
      (0.25) / 2,     (0.5 - 1) / 2,  // class 0
      (0.75 - 1) / 2, 0.5 / 2,        // class 1
      2 * box[0] / 4, 0,
      2 * box[1] / 4, 0,
      2 * box[2] / 4, 0,
      2 * box[3] / 4, 0};
  EXPECT_TRUE(ValuesNear(expected, run.diff, 1e-5));
}

TYPED_TEST(DetectionLayerTest, NothingToCountGivesZeroLossAndGradient) {
  typedef typename TypeParam::Dtype Dtype;
  // Every cell is ignored: no classification term, no positive box.
  const Grid grid{{3, 3}, {0.9, 0.1}};
  const auto run =
      RunDetection<Dtype>(DetectionParam("cls_num: 2 sample_mode: 'all'",
                                         "loss_param { ignore_label: 3 }"),
                          2, Scores({1, 2}), grid, true);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0}, run.top, 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>(12, 0), run.diff, 0));
}

// With a loss weight on each top, the loss the layer reports to the net is
// w0 x (classification + lambda x localization) + w1 x lambda x
// localization, and the backward pass must compute the gradient of exactly
// that: checked against central differences of the reported loss. The
// predictions stay inside the device pass's clamps, and the squared form has
// no kink, so the objective is smooth in every input.
TYPED_TEST(DetectionLayerTest, GradientOfTheReportedLossWithTwoWeightedTops) {
  typedef typename TypeParam::Dtype Dtype;
  const Grid grid{{1, 0, 1, 0}, {0.9, 0.1, 0.7, 0.2}};
  const int w = grid.width();
  // Class 0 and class 1 scores, then x, y, log width and log height offsets.
  const std::vector<double> prediction = {
      0.3,  -0.2, 0.1,  0.4,  -0.1, 0.5,  -0.3,  0.2, 0.2, -0.1, 0.3,  0.1,
      -0.2, 0.1,  0.25, -0.3, 0.4,  -0.2, -0.35, 0.1, 0.3, 0.2,  -0.4, 0.15};
  const struct {
    const char* weights;
    double w0, w1;
  } cases[] = {{"loss_weight: 1 loss_weight: 1", 1, 1},
               {"loss_weight: 0.5 loss_weight: 2", 0.5, 2},
               {"loss_weight: 1 loss_weight: 0", 1, 0},
               {"loss_weight: 0 loss_weight: 1", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights);
    Blob<Dtype> pred(std::vector<int>{1, 6, 1, w});
    Blob<Dtype> label(std::vector<int>{1, 6, 1, w});
    Blob<Dtype> total, localization;
    SetData(&pred, prediction);
    SetData(&label, grid.LabelMap());
    std::vector<Blob<Dtype>*> bottom_vec{&pred, &label};
    std::vector<Blob<Dtype>*> top_vec{&total, &localization};
    DetectionLayer<Dtype> layer(DetectionParam(
        "cls_num: 2 sample_mode: 'all' lambda: 2 bb_smooth: false", c.weights));
    layer.SetUp(bottom_vec, top_vec);
    const Dtype loss = layer.Forward(bottom_vec, top_vec);
    const std::vector<Dtype> parts = Data(total);
    const double cls_loss = parts[0] - parts[1];
    EXPECT_NEAR(c.w0 * parts[0] + c.w1 * Data(localization)[0], loss, 1e-5);
    EXPECT_NEAR(c.w0 * cls_loss + (c.w0 + c.w1) * parts[1], loss, 1e-5);
    layer.Backward(top_vec, {true, false}, bottom_vec);
    const std::vector<Dtype> analytic = Diff(pred);

    const double step = std::is_same<Dtype, float>::value ? 1e-2 : 1e-4;
    for (int i = 0; i < pred.count(); ++i) {
      std::vector<double> shifted = prediction;
      shifted[i] = prediction[i] + step;
      SetData(&pred, shifted);
      const double up = layer.Forward(bottom_vec, top_vec);
      shifted[i] = prediction[i] - step;
      SetData(&pred, shifted);
      const double down = layer.Forward(bottom_vec, top_vec);
      const double numeric = (up - down) / (2 * step);
      EXPECT_NEAR(numeric, analytic[i], 2e-3) << "prediction " << i;
    }
  }
}

TEST(DetectionLayerDeathTest, RefusesWhatItCannotIndex) {
  const Grid grid{{1, 0}, {0.9, 0.1}};
  const std::vector<double> prediction = Scores({0, 0});
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    EXPECT_DEATH(RunDetection<float>(DetectionParam("cls_num: 2"), 2,
                                     prediction, Grid{{2, 0}, {0.9, 0.1}}),
                 test::Literal("Detection Layer got label 2, outside the "
                               "class range [0, 2)."));
    EXPECT_DEATH(RunDetection<float>(DetectionParam("cls_num: 2"), 2,
                                     prediction, Grid{{-1, 0}, {0.9, 0.1}}),
                 test::Literal("Detection Layer got label -1, outside the "
                               "class range [0, 2)."));
    Kessra::set_mode(Kessra::CPU);
  }
  // An ignore label outside the classes is no class to check.
  const auto run =
      RunDetection<float>(DetectionParam("cls_num: 2 sample_mode: 'all'",
                                         "loss_param { ignore_label: 255 }"),
                          2, prediction, Grid{{255, 0}, {0.9, 0.1}});
  EXPECT_NEAR(std::log(2.0), run.top[0], 1e-6);

  EXPECT_DEATH(RunDetection<float>(DetectionParam("cls_num: 2 coord_num: 3"), 2,
                                   prediction, grid),
               test::Literal("Detection Layer needs coord_num of at least 4 "
                             "(x, y, width and height offsets)."));
  EXPECT_DEATH(
      RunDetection<float>(
          LayerFromText("type: 'Detection' detection_param { cls_num: 2 "
                        "field_w: 16 }"),
          2, prediction, grid),
      test::Literal("Detection Layer needs a positive field_h."));
  EXPECT_DEATH(
      RunDetection<float>(
          LayerFromText("type: 'Detection' detection_param { cls_num: 2 "
                        "field_h: 16 }"),
          2, prediction, grid),
      test::Literal("Detection Layer needs a positive field_w."));
  EXPECT_DEATH(
      RunDetection<float>(DetectionParam("cls_num: 3"), 2, prediction, grid),
      test::Literal("Check failed: (cls_num_+coord_num_)==channels "
                    "the channels dimensions don't match"));
}

// Every draw takes a random number: a count of positives x bg_multiple that
// is no int is refused rather than wrapped, on both paths.
TEST(DetectionLayerDeathTest, RefusesADrawCountBeyondAnInt) {
  const Grid grid{{1, 1, 0}, {0.9, 0.9, 0.1}};
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    EXPECT_DEATH(
        RunDetection<float>(DetectionParam("cls_num: 2 bg_multiple: "
                                           "2147483647"),
                            2, std::vector<double>(18, 0), grid),
        // 2 x 2147483647, which the device rules form in single precision.
        test::Literal("the count of negative draws, positives x "
                      "bg_multiple, does not fit in an int (") +
            (mode == Kessra::CPU ? "4294967294" : "4294967296"));
    Kessra::set_mode(Kessra::CPU);
  }
}

TEST(DetectionLayerDeathTest, RefusesALabelMapOfOtherChannels) {
  Blob<float> pred(std::vector<int>{1, 6, 1, 2});
  Blob<float> label(std::vector<int>{1, 7, 1, 2});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&pred, &label}, top_vec{&top};
  DetectionLayer<float> layer(DetectionParam("cls_num: 2"));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               test::Literal("Check failed: bottom[1]->channels() == "
                             "coord_num_ + 2 (7 vs. 6) Detection Layer needs "
                             "a label map of coord_num + 2 channels."));
}

TEST(DetectionLayerDeathTest, ObjectnessNeedsTwoClasses) {
  Blob<float> pred(std::vector<int>{1, 7, 1, 2});
  Blob<float> label(std::vector<int>{1, 6, 1, 2});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&pred, &label}, top_vec{&top};
  DetectionLayer<float> layer(DetectionParam("cls_num: 3 objectness: true"));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               test::Literal("Check failed: 2 == cls_num_ (2 vs. 3)"));
}

// A layer that has run forward on two cells of two classes.
struct ForwardedDetection {
  Blob<float> pred{std::vector<int>{1, 6, 1, 2}};
  Blob<float> label{std::vector<int>{1, 6, 1, 2}};
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&pred, &label}, top_vec{&top};
  DetectionLayer<float> layer{DetectionParam("cls_num: 2")};

  ForwardedDetection() {
    const Grid grid{{1, 0}, {0.9, 0.1}};
    SetData(&label, grid.LabelMap());
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
  }
};

TEST(DetectionLayerDeathTest, CannotBackpropagateToLabels) {
  ForwardedDetection forwarded;
  auto& layer = forwarded.layer;
  auto& bottom_vec = forwarded.bottom_vec;
  auto& top_vec = forwarded.top_vec;
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    EXPECT_DEATH(layer.Backward(top_vec, {true, true}, bottom_vec),
                 "Detection Layer cannot backpropagate to label inputs.");
    Kessra::set_mode(Kessra::CPU);
  }
}

// The backward pass copies the gradient into each item's class and offset
// parts by the sizes of the forward pass: a prediction map reshaped since,
// whose items are smaller, would be written past its end.
TEST(DetectionLayerDeathTest, BackwardRefusesAMapReshapedSinceForward) {
  ForwardedDetection forwarded;
  forwarded.pred.Reshape(std::vector<int>{1, 5, 1, 2});
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    EXPECT_DEATH(forwarded.layer.Backward(forwarded.top_vec, {true, false},
                                          forwarded.bottom_vec),
                 "Check failed: bottom_dim == cls_dim\\+coord_dim");
    Kessra::set_mode(Kessra::CPU);
  }
}

}  // namespace
}  // namespace kessra
