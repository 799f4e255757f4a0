/*
 * Checks the share of labels found among the top_k best scores, along with the optional second top
 * that gives this share per class. Most cases go through one helper, which builds the blobs, runs
 * SetUp and then Forward, and hands back the top values for comparison with hand-counted
 * fractions. Tests that need extra tops or a backward call drive the layer themselves. The death
 * tests pin the shape and label checks and the refusal to compute a gradient.
 */
#include "kessra/layers/accuracy_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// The settings land inside the accuracy_param braces, so an empty string leaves every field at its
// default.
LayerParameter AccuracyParam(const std::string& settings) {
  return LayerFromText("name: 'accuracy' type: 'Accuracy' accuracy_param { " +
                       settings + " }");
}

// Sets up an accuracy layer on the scores and labels with `num_tops` tops,
// runs it forward and returns the tops' values.
template <typename Dtype>
std::vector<std::vector<Dtype>> Accuracy(const std::vector<int>& shape,
                                         const std::vector<double>& scores,
                                         const std::vector<double>& labels,
                                         const std::string& settings,
                                         int num_tops = 1) {
  Blob<Dtype> score_blob(shape);
  // Labels keep the first axis of the scores and put the rest in a second one: 4 labels for shape
  // (4, 4) become (4, 1), and 4 labels for (2, 2, 3) become (2, 2). The division is integral, so
  // the label count must be a multiple of shape[0].
  Blob<Dtype> label_blob(
      std::vector<int>{shape[0], static_cast<int>(labels.size()) / shape[0]});
  SetData(&score_blob, scores);
  SetData(&label_blob, labels);
  // These pointers own the tops while top_vec only borrows them, so both must last until the
  // values are copied out below.
  std::vector<std::unique_ptr<Blob<Dtype>>> tops;
  std::vector<Blob<Dtype>*> top_vec;
  for (int i = 0; i < num_tops; ++i) {
    tops.emplace_back(new Blob<Dtype>());
    top_vec.push_back(tops.back().get());
  }
  std::vector<Blob<Dtype>*> bottom_vec{&score_blob, &label_blob};
  AccuracyLayer<Dtype> layer(AccuracyParam(settings));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  std::vector<std::vector<Dtype>> values;
  for (Blob<Dtype>* top : top_vec) values.push_back(Data(*top));
  return values;
}

template <typename TypeParam>
class AccuracyLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(AccuracyLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(AccuracyLayerTest, CountsLabelsAmongTheBestScores) {
  typedef typename TypeParam::Dtype Dtype;
  // Four items of four classes; the best classes are 2, 0, 3, 1 and the
  // second best 1, 3, 2, 0.
  const std::vector<double> scores = {0.1, 0.3, 0.5, 0.1,  //
                                      0.7, 0.1, 0.0, 0.2,  //
                                      0.0, 0.1, 0.4, 0.5,  //
                                      0.3, 0.6, 0.0, 0.1};
  // With all scores equal, class 3 ranks first and class 2 second. For labels 3, 2, 1, 0 that
  // finds one item of four at top 1 and two at top 2.
  const std::vector<double> ties(16, 0.25);
  // In the first row labels 2 and 3 match the best classes of items 0 and 2, giving 2 / 4. An
  // ignored label leaves the divisor too, so the same hits with the last item ignored give 2 / 3,
  // and ignoring every item gives 0 / 0, hence NAN. A label outside the classes is not ignored: it
  // stays in the divisor as a miss, giving 3 / 4.
  const struct {
    const char* what;
    std::vector<double> scores, labels;
    std::string settings;
    double accuracy;
  } cases[] = {
      {"top 1", scores, {2, 1, 3, 0}, "", 0.5},
      {"top 2", scores, {1, 3, 2, 0}, "top_k: 2", 1},
      {"top 2 misses", scores, {0, 2, 1, 3}, "top_k: 2", 0},
      {"top 4 finds every class", scores, {0, 2, 1, 3}, "top_k: 4", 1},
      {"top 0 finds nothing", scores, {2, 0, 3, 1}, "top_k: 0", 0},
      // Among equal scores the larger class index ranks higher.
      {"ties, top 1", ties, {3, 2, 1, 0}, "", 0.25},
      {"ties, top 2", ties, {3, 2, 1, 0}, "top_k: 2", 0.5},
      {"an ignored position", scores, {2, 1, 3, 7}, "ignore_label: 7", 2.0 / 3},
      {"ignored everywhere", scores, {7, 7, 7, 7}, "ignore_label: 7", NAN},
      {"a label outside the classes misses", scores, {2, 0, 3, 9}, "", 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::vector<Dtype>> tops =
        Accuracy<Dtype>({4, 4}, c.scores, c.labels, c.settings);
    EXPECT_EQ(1u, tops[0].size());
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.accuracy}, tops[0], 1e-6));
  }
}

TYPED_TEST(AccuracyLayerTest, ReportsEachClass) {
  typedef typename TypeParam::Dtype Dtype;
  // Five items of three classes. Class 0 occurs three times and is found
  // twice, class 1 once and found, class 2 never occurs; the ignored item
  // counts nowhere.
  const std::vector<double> scores = {0.9, 0.1, 0.0,  //
                                      0.1, 0.0, 0.9,  //
                                      0.0, 0.8, 0.2,  //
                                      0.0, 0.0, 0.9,  //
                                      0.5, 0.4, 0.1};
  // Items 0, 2 and 4 are hits and item 1 is a miss, as its best class is 2 and its label 0.
  // Without the ignored item 3 that is 3 / 4 overall, and 2 / 3 for class 0.
  const std::vector<std::vector<Dtype>> tops =
      Accuracy<Dtype>({5, 3}, scores, {0, 0, 1, 5, 0}, "ignore_label: 5", 2);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.75}, tops[0], 1e-6));
  EXPECT_TRUE(ValuesNear(std::vector<double>{2.0 / 3, 1, 0}, tops[1], 1e-6));
  // With nothing counted the two tops differ: the overall accuracy is NaN, while a class that
  // never occurs reports 0.
  const std::vector<std::vector<Dtype>> ignored =
      Accuracy<Dtype>({5, 3}, scores, {5, 5, 5, 5, 5}, "ignore_label: 5", 2);
  EXPECT_TRUE(std::isnan(ignored[0][0]));
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0, 0}, ignored[1], 0));
}

TYPED_TEST(AccuracyLayerTest, TheClassAxisNeedNotBeTheSecond) {
  typedef typename TypeParam::Dtype Dtype;
  // Shape (2, 2, 3) with the classes last: four positions.
  const std::vector<double> scores = {1, 0, 0, 0, 1, 0,  //
                                      0, 0, 1, 0, 1, 0};
  // Axis -1 counts from the end and selects the three classes. The best classes are 0, 1, 2, 1
  // against labels 0, 1, 2, 0, so three of four positions match.
  const std::vector<std::vector<Dtype>> tops =
      Accuracy<Dtype>({2, 2, 3}, scores, {0, 1, 2, 0}, "axis: -1");
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.75}, tops[0], 1e-6));
}

TYPED_TEST(AccuracyLayerTest, LeavesATopAfterTheSecondAlone) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> scores(std::vector<int>{2, 3});
  Blob<Dtype> labels(std::vector<int>{2});
  Blob<Dtype> accuracy, per_class, extra(std::vector<int>{4});
  SetData(&scores, {1, 0, 0, 0, 0, 1});
  SetData(&labels, {0, 1});
  // The third top gets a shape and values beforehand, so that a reshape or a write by the layer
  // would show.
  SetData(&extra, {1, 2, 3, 4});
  std::vector<Blob<Dtype>*> bottom_vec{&scores, &labels},
      top_vec{&accuracy, &per_class, &extra};
  AccuracyLayer<Dtype> layer(AccuracyParam(""));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.5}, Data(accuracy), 0));
  EXPECT_EQ(std::vector<int>{4}, extra.shape());
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, 2, 3, 4}, Data(extra), 0));
  // Without a gradient request the backward pass does nothing.
  SetDiff(&scores, {7, 7, 7, 7, 7, 7});
  // There is one flag per bottom, scores first and labels second.
  layer.Backward(top_vec, {false, false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(6, 7), Diff(scores), 0));
}

TEST(AccuracyLayerDeathTest, RefusesWhatItCannotCompute) {
  // The class limit is derived from the counts: 6 scores / 2 labels = 3, which a top_k of 4
  // exceeds. The last case needs its two tops: with one top, an out-of-range label merely counts
  // as a miss, as the table of cases above shows.
  EXPECT_DEATH(Accuracy<float>({2, 3}, {0, 0, 0, 0, 0, 0}, {0, 1}, "top_k: 4"),
               "Check failed: top_k_ <= bottom\\[0\\]->count\\(\\) / "
               "bottom\\[1\\]->count\\(\\) \\(4 vs. 3\\) top_k must be less "
               "than or equal to the number of classes.");
  // Here 12 scores / 2 labels = 6 lets top_k 2 through, so the next check is the one that fires: 2
  // outer times 2 inner positions need 4 labels.
  EXPECT_DEATH(Accuracy<float>({2, 3, 2}, std::vector<double>(12, 0), {0, 1},
                               "top_k: 2"),
               "Check failed: outer_num_ \\* inner_num_ == "
               "bottom\\[1\\]->count\\(\\) \\(4 vs. 2\\) Number of labels must "
               "match number of predictions; e.g., if label axis == 1 and "
               "prediction shape is \\(N, C, H, W\\), label count \\(number of "
               "labels\\) must be N\\*H\\*W, with integer values in \\{0, 1, "
               "..., C-1\\}.");
  // The per-class top is indexed by the label.
  EXPECT_DEATH(Accuracy<float>({2, 3}, {0, 0, 0, 0, 0, 0}, {0, 3}, "", 2),
               "Check failed: label >= 0 && label < num_classes Accuracy Layer "
               "got label 3, outside the class range \\[0, 3\\).");
}

TEST(AccuracyLayerDeathTest, HasNoGradient) {
  Blob<float> scores(std::vector<int>{2, 3});
  Blob<float> labels(std::vector<int>{2});
  Blob<float> accuracy;
  std::vector<Blob<float>*> bottom_vec{&scores, &labels}, top_vec{&accuracy};
  AccuracyLayer<float> layer(AccuracyParam(""));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // A request for either bottom alone is enough to stop the process, even for the labels.
  EXPECT_DEATH(layer.Backward(top_vec, {true, false}, bottom_vec),
               "Not Implemented Yet");
  EXPECT_DEATH(layer.Backward(top_vec, {false, true}, bottom_vec),
               "Not Implemented Yet");
}

}  // namespace
}  // namespace kessra
