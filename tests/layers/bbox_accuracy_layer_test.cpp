/*
 * Checks a layer that averages the overlap of boxes with their ground truth, in top 0 after the
 * predicted offsets are applied and in the optional top 1 for the regions as given. The Accuracy
 * helper turns flat lists into blobs, runs SetUp and Forward and returns both means, so a case is
 * just rows of numbers. A mean of -1 says that no row counted. The death tests cover labels,
 * settings and row shapes that would make the layer read outside its inputs.
 */
#include "kessra/layers/bbox_accuracy_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Both means over rows of two classes, in the calling thread's mode.
template <typename Dtype>
std::vector<double> Accuracy(const std::string& settings,
                             const std::vector<double>& deltas,
                             const std::vector<double>& rois,
                             const std::vector<double>& gt) {
  // A region row has five values, an item index and four corners, so the length of rois fixes the
  // row count for all three bottoms. The lists deltas and gt must therefore hold 8 and 6 values
  // for each of these rows.
  const int rows = static_cast<int>(rois.size() / 5);
  Blob<Dtype> pred(std::vector<int>{rows, 8}), roi(std::vector<int>{rows, 5}),
      truth(std::vector<int>{rows, 6}), refined, region;
  SetData(&pred, deltas);
  SetData(&roi, rois);
  SetData(&truth, gt);
  std::vector<Blob<Dtype>*> bottom_vec{&pred, &roi, &truth},
      top_vec{&refined, &region};
  BboxAccuracyLayer<Dtype> layer(
      LayerFromText("type: 'BboxAccuracy' " + settings));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // Each top holds one number: first the mean for the refined boxes, then the one for the
  // untouched regions.
  return {refined.cpu_data()[0], region.cpu_data()[0]};
}

template <typename TypeParam>
class BboxAccuracyLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(BboxAccuracyLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(BboxAccuracyLayerTest, Boundaries) {
  typedef typename TypeParam::Dtype Dtype;
  // Corners are inclusive, so 0 .. 9 is ten wide and the area is 100. The truth 1 .. 10 shares
  // nine columns of ten, which gives 90 and a union of 100 + 100 - 90 = 110.
  const std::vector<double> roi = {0, 0, 0, 9, 9};
  // The region 0 .. 9 against the ground truth 1 .. 10: I = 90, U = 110.
  const double iou = 90.0 / 110;
  const std::vector<double> zero(8, 0);
  // The last value of a gt row is its overlap: 0.97 still counts, while 0.98 marks a copy of the
  // ground truth. A label of 0.5 gives 0 and not -1, because its row is counted. Two rows average
  // 90 / 110 and 1, about 0.909.
  const struct {
    const char* what;
    std::vector<double> deltas, rois, gt, expected;
  } cases[] = {
      {"no foreground", zero, roi, {0, 1, 0, 10, 9, 0.8}, {-1, -1}},
      {"zero offsets keep the region",
       zero,
       roi,
       {1, 1, 0, 10, 9, 0.97},
       {iou, iou}},
      {"a ground-truth copy is skipped",
       zero,
       roi,
       {1, 1, 0, 10, 9, 0.98},
       {-1, -1}},
      // Counted in the divisor, adds to no sum.
      {"a label between 0 and 1", zero, roi, {0.5, 1, 0, 10, 9, 0.5}, {0, 0}},
      {"two rows",
       std::vector<double>(16, 0),
       {0, 0, 0, 9, 9, 0, 0, 0, 9, 9},
       {1, 1, 0, 10, 9, 0.8, 1, 0, 0, 9, 9, 0.7},
       {(iou + 1) / 2, (iou + 1) / 2}},
  };
  // The settings are empty, so these cases run without any offset normalization.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ValuesNear(c.expected,
                           Accuracy<Dtype>("", c.deltas, c.rois, c.gt), 1e-6));
  }
}

TYPED_TEST(BboxAccuracyLayerTest, NormalizedOffsets) {
  typedef typename TypeParam::Dtype Dtype;
  // A dx of 1 under a deviation of 0.1 moves the box a tenth of its width,
  // onto the ground truth.
  const std::vector<double> deltas = {0, 0, 0, 0, 1, 0, 0, 0};
  // The dx of class 1 is the fifth delta, after the four of class 0. It becomes 1 * 0.1 + 0, and a
  // tenth of the width 10 moves 0 .. 9 to 1 .. 10. The second mean ignores offsets and stays at 90
  // / 110.
  const std::string normalized =
      "bbox_accuracy_param { bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 "
      "bbox_mean: 0 bbox_std: 0.1 bbox_std: 0.1 bbox_std: 0.2 bbox_std: 0.2 }";
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, 90.0 / 110},
                         Accuracy<Dtype>(normalized, deltas, {0, 0, 0, 9, 9},
                                         {1, 1, 0, 10, 9, 0.8}),
                         1e-5));
  // Only one list: the offset moves the box a whole width, to 10 .. 19,
  // which shares one column with the truth 1 .. 10 as BoxIOU measures it.
  EXPECT_TRUE(ValuesNear(
      std::vector<double>{10.0 / 190, 90.0 / 110},
      Accuracy<Dtype>("bbox_accuracy_param { bbox_std: 0.1 }", deltas,
                      {0, 0, 0, 9, 9}, {1, 1, 0, 10, 9, 0.8}),
      1e-6));
}

TEST(BboxAccuracyLayerTest, OverlapComparedInDoublePrecision) {
  // The limit 0.975 has no exact float. Compared as doubles, nearest lies above it and its row is
  // skipped, while the next float down lies below it and counts. Rounded to float, the limit would
  // become equal to nearest and the distinction would be lost.
  const float nearest = 0.975f;  // slightly above 0.975
  const float below = std::nextafter(nearest, 0.0f);
  const std::vector<double> zero(8, 0), roi = {0, 0, 0, 9, 9};
  EXPECT_EQ(-1, Accuracy<float>("", zero, roi, {1, 1, 0, 10, 9, nearest})[0]);
  EXPECT_NEAR(0.8181818,
              Accuracy<float>("", zero, roi, {1, 1, 0, 10, 9, below})[0], 1e-6);
}

TEST(BboxAccuracyLayerDeathTest, Refusals) {
  const std::vector<double> zero(8, 0), roi = {0, 0, 0, 9, 9};
  // Four offsets per class make 8 columns two classes, 0 and 1. Label 2 would need columns 8 to
  // 11, past the end of its row.
  EXPECT_DEATH(Accuracy<float>("", zero, roi, {2, 1, 0, 10, 9, 0.5}),
               test::Literal("BboxAccuracy: label 2 of row 0 has no offsets "
                             "among the 2 predicted classes."));
  // With both lists given the normalization is in force, and then one value per list is not
  // enough: each needs four.
  EXPECT_DEATH(
      Accuracy<float>("bbox_accuracy_param { bbox_mean: 0 bbox_std: 1 }", zero,
                      roi, {1, 1, 0, 10, 9, 0.5}),
      test::Literal("num_bbox_means == 4"));
  // Two prediction rows face a single region row, which set-up has to refuse because rows are
  // matched by position.
  Blob<float> pred(std::vector<int>{2, 8}), rois(std::vector<int>{1, 5}),
      gt(std::vector<int>{1, 6}), top;
  std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
  BboxAccuracyLayer<float> layer(LayerFromText("type: 'BboxAccuracy'"));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
               test::Literal("bottom[0]->num() == bottom[1]->num()"));
  Blob<float> rows(std::vector<int>{2, 5}), truth(std::vector<int>{2, 6});
  std::vector<Blob<float>*> good{&pred, &rows, &truth};
  BboxAccuracyLayer<float> ok(LayerFromText("type: 'BboxAccuracy'"));
  // Set-up succeeds with one top, so the second one is optional.
  ok.SetUp(good, top_vec);
  // The flag asks for a gradient of the predictions, which this layer does not provide.
  EXPECT_DEATH(ok.Backward(top_vec, {true, false, false}, good),
               "Not Implemented Yet");
  // Both passes write top 0.
  BboxAccuracyLayer<float> topless(LayerFromText("type: 'BboxAccuracy'"));
  std::vector<Blob<float>*> no_top;
  EXPECT_DEATH(topless.SetUp(good, no_top),
               test::Literal("BboxAccuracy Layer produces at least 1 top "
                             "blob(s) as output."));
}

// The forward pass reads columns 1 .. 4 of every region and record row,
// rows a channel count apart: rows without them are refused when the layer
// is shaped. An empty batch has no row to read.
TEST(BboxAccuracyLayerDeathTest, RefusesRowsTooNarrowForTheirBoxes) {
  // The row width that counts is the distance between rows as the layer steps through them, not
  // the number of values in an item. Shape (2, 2, 5) has ten values per item and is still refused
  // as 2.
  const struct {
    std::vector<int> rois_shape, gt_shape;
    const char* message;
  } cases[] = {
      {{2, 4},
       {2, 6},
       "Check failed: region_width >= 5 (4 vs. 5) BboxAccuracy needs rows of "
       "at least 5 values in bottom 1 (item index, x1, y1, x2, y2), but its "
       "rows hold 4."},
      {{2, 5},
       {2, 2},
       "Check failed: record_width >= 5 (2 vs. 5) BboxAccuracy needs rows of "
       "at least 5 values in bottom 2 (label, x1, y1, x2, y2, overlap), but "
       "its rows hold 2."},
      // Five channels of no values each.
      {{2, 5, 0, 1},
       {2, 6},
       "BboxAccuracy needs rows of at least 5 values in bottom 1 (item index, "
       "x1, y1, x2, y2), but its rows hold 0."},
      // Ten values per row, but rows two channels apart.
      {{2, 5},
       {2, 2, 5},
       "in bottom 2 (label, x1, y1, x2, y2, overlap), but its rows hold 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Blob<float> pred(std::vector<int>{2, 8}), rois(c.rois_shape),
        gt(c.gt_shape), top;
    std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
    BboxAccuracyLayer<float> layer(LayerFromText("type: 'BboxAccuracy'"));
    // Literal takes the message as plain text, so its parentheses need no escaping here.
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), test::Literal(c.message));
  }
  // Rows of width 1 would be refused in a batch with items; with none the layer must accept them.
  Blob<float> pred(std::vector<int>{0, 8}), rois(std::vector<int>{0, 1}),
      gt(std::vector<int>{0, 1}), top;
  std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
  BboxAccuracyLayer<float> layer(LayerFromText("type: 'BboxAccuracy'"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // No row was counted, so the result is -1 and not a division by 0.
  EXPECT_EQ(-1, top.cpu_data()[0]);
}

}  // namespace
}  // namespace kessra
