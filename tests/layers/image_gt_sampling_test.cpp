/*
 * Tests the steps that turn one image and its boxes into pixels and label maps, without running
 * the layer. Settings are read from prototxt text, PlanItemGeometry uses them with scripted random
 * draws to fix scale, crop and placement, and moves the boxes along. ApplyItemGeometry and
 * WriteItemPixels then carry that plan out on pixels, while BuildItemLabelMaps fills the maps and
 * collects box rows for WriteGtBoxList. Because draws are consumed strictly in order, adding,
 * dropping or moving a draw in the code under test breaks these scripts.
 */
#include "kessra/layers/image_gt_sampling.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/proto/kessra.pb.h"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Hands out the scripted draws in order and counts them: a test states every
// draw an item makes, so an extra or a missing draw fails it.
class Script {
 public:
  // The draws are raw values, not results: the code under test reduces them by a modulus of its
  // own, so 7 among one box still picks box 0.
  explicit Script(std::vector<unsigned int> draws) : draws_(std::move(draws)) {}
  // The returned function points back to this Script, which must outlive it. EXPECT_LT does not
  // stop the test, so a draw past the end returns 0 instead of reading outside the vector.
  DrawSource Source() {
    return [this]() {
      EXPECT_LT(next_, draws_.size()) << "one draw too many";
      return next_ < draws_.size() ? draws_[next_++] : 0u;
    };
  }
  // Catches the opposite mistake to the check in Source: draws that were scripted but never taken.
  bool Done() const { return next_ == draws_.size(); }

 private:
  std::vector<unsigned int> draws_;
  size_t next_ = 0;
};

// Draw values for the shifts: 10 gives 0, 0 gives -10, 19 gives 9.
const unsigned int kNoShift = 10;

// `settings` is added after a rate of 10 with 10 x 10 fields. Those fields are repeated, so a
// downsample_rate in `settings` becomes a second entry and does not replace the first.
ImageGtSampling Sampling(const std::string& settings) {
  LayerParameter param = LayerFromText(
      "type: 'ImageGtData' image_gt_data_param { downsample_rate: 10 "
      "field_w: 10 field_h: 10 " +
      settings + " }");
  return ReadImageGtSampling(param.image_gt_data_param(),
                             param.transform_param());
}

// The range spans two doublings in steps of the square root of 2: 32, 45.3, 64, 90.5 and 128, five
// target sizes.
const char* const kMultiScale =
    "do_multiple_scale: true min_scale: 32 max_scale: 128";

// Fixes the order of a box's six values. The label defaults to 1 and the flag to 0, an ordinary
// box that may label cells.
std::vector<float> Box(float x1, float y1, float x2, float y2, float label = 1,
                       float flag = 0) {
  return {x1, y1, x2, y2, label, flag};
}

// Corners are scaled first and then shifted: x goes 1 * 2 + 10 = 12 and y goes 2 * 3 + 20 = 26.
// Label 5 and flag 6 must come through untouched.
TEST(ImageGtGeometryTest, BoundingboxAffineMovesCornersOnly) {
  BoxList boxes = {Box(1, 2, 3, 4, 5, 6)};
  BoundingboxAffine(&boxes, 2, 3, 10, 20);
  EXPECT_EQ(boxes[0], (std::vector<float>{12, 26, 16, 32, 5, 6}));
}

TEST(ImageGtGeometryTest, MirrorFlipsBoxesAndRegionsAndEqualSizesCopyAll) {
  const ImageGtSampling sampling = Sampling("");
  // The second pair asks for shifts of -10 and +9. With image and template equally large they must
  // have no effect, yet both draws are still taken.
  for (const std::vector<unsigned int>& shifts :
       {std::vector<unsigned int>{kNoShift, kNoShift},
        std::vector<unsigned int>{0, 19}}) {
    BoxList boxes = {Box(10, 5, 30, 25)};
    BoxList regions = {{0, 0, 20, 10}};
    Script script({7, shifts[0], shifts[1]});
    const ItemGeometry g = PlanItemGeometry(sampling, 100, 50, 100, 50, true,
                                            &boxes, &regions, script.Source());
    EXPECT_TRUE(script.Done());
    // Mirroring at width 100 swaps the edges as well, so x1 stays the smaller: 100 - 30 = 70 and
    // 100 - 10 = 90. The region becomes 80 to 100 in the same way.
    EXPECT_EQ(boxes[0], Box(70, 5, 90, 25));
    EXPECT_EQ(regions[0], (std::vector<float>{80, 0, 100, 10}));
    EXPECT_EQ(g.copy_width, 100);
    EXPECT_EQ(g.copy_height, 50);
    EXPECT_EQ(g.src_x + g.src_y + g.dst_x + g.dst_y, 0);
    EXPECT_FALSE(g.rescale);
  }
}

TEST(ImageGtGeometryTest, MirrorIsDrawnOnlyWhenBothSettingsAllowIt) {
  // The mirror setting of image_gt_data_param alone must not even consume a draw, and an empty
  // script reports one if it does.
  Script none({});
  EXPECT_FALSE(DrawMirror(Sampling("mirror: true"), none.Source()));
  LayerParameter param = LayerFromText(
      "image_gt_data_param { mirror: true downsample_rate: 8 field_w: 1 "
      "field_h: 1 } transform_param { mirror: true }");
  const ImageGtSampling both =
      ReadImageGtSampling(param.image_gt_data_param(), param.transform_param());
  // An odd draw mirrors, an even one does not.
  Script draws({3, 4});
  EXPECT_TRUE(DrawMirror(both, draws.Source()));
  EXPECT_FALSE(DrawMirror(both, draws.Source()));
  EXPECT_TRUE(draws.Done());
}

TEST(ImageGtGeometryTest, ScaleStepsBringTheAnchorToTheTargetSizes) {
  const ImageGtSampling sampling = Sampling(kMultiScale);
  EXPECT_EQ(sampling.scale_count, 5);
  // A 64 x 64 anchor in a 200 x 200 image, centred at 100, template 100.
  struct Case {
    unsigned int step;
    float scale;
    bool precrop;
    int scaled_width;
    int src_x;
    float x1;  // the anchor's left edge in the template
  };
  // The scale is the target size over the anchor's 64: step 0 gives 32 / 64 = 0.5. In step 3 the
  // width is 200 * 1.414 = 283 and the centre moves to 141.4, so the copy starts at 141.4 - 50,
  // rounded to 91. In step 4 the box edge becomes (68 - 40) * 2 - 70 = -14; boxes may reach
  // outside the template.
  const Case cases[] = {
      {0, 0.5f, false, 100, 0, 34},
      {1, std::sqrt(0.5f), false, 141, 21, 68 * std::sqrt(0.5f) - 21},
      {2, 1, false, 200, 50, 18},
      {3, std::sqrt(2.0f), false, 283, 91, 68 * std::sqrt(2.0f) - 91},
      // Pre-cropped to 120 from 40, then doubled.
      {4, 2, true, 240, 70, -14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    BoxList boxes = {Box(68, 68, 132, 132)};
    BoxList regions;
    // The order of draws is anchor box, rescale coin, scale step, then the shift in x and in y.
    Script script({0, 1, c.step, kNoShift, kNoShift});
    const ItemGeometry g = PlanItemGeometry(sampling, 100, 100, 200, 200, false,
                                            &boxes, &regions, script.Source());
    EXPECT_TRUE(script.Done());
    EXPECT_NEAR(g.scale_x, c.scale, 1e-6);
    EXPECT_NEAR(g.scale_y, c.scale, 1e-6);
    EXPECT_EQ(g.precrop, c.precrop);
    EXPECT_EQ(g.scaled_width, c.scaled_width);
    EXPECT_EQ(g.src_x, c.src_x);
    EXPECT_EQ(g.copy_width, 100);
    EXPECT_NEAR(boxes[0][0], c.x1, 1e-3);
    if (c.precrop) {
      // Cropping before the enlargement moves the origin to 40, so the anchor's centre of 100
      // becomes 60 and the copy starts at 60 * 2 - 50 = 70.
      EXPECT_EQ(g.crop_x1, 40);
      EXPECT_EQ(g.crop_width, 120);
      EXPECT_EQ(g.cx, 60);
    }
  }
  // A coin of 0 keeps the image as it is and draws no step.
  BoxList boxes = {Box(68, 68, 132, 132)};
  BoxList regions;
  Script script({0, 0, kNoShift, kNoShift});
  const ItemGeometry g = PlanItemGeometry(sampling, 100, 100, 200, 200, false,
                                          &boxes, &regions, script.Source());
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(g.scale_x, 1);
  EXPECT_EQ(g.scaled_width, 200);
}

TEST(ImageGtGeometryTest, AspectJitterChangesOneAxisWithinTheBounds) {
  const ImageGtSampling sampling = Sampling(
      std::string(kMultiScale) + " min_whaspect: 0.5 max_whaspect: 1.5");
  // Ratios go up in steps of 0.05: (1.5 - 0.5) / 0.05 = 20. Ratio index 4 thus means 0.5 + 4 *
  // 0.05 = 0.7.
  EXPECT_EQ(sampling.aspect_steps, 20);
  struct Case {
    unsigned int step, ratio_index, axis;
    float scale_x, scale_y;
  };
  // Axis 1 multiplies the x scale by the ratio, axis 0 divides the y scale by it. In the last row
  // the height would be 128 / 0.5 = 256, above the limit of 153.6, so the jitter is dropped and
  // both axes keep the factor 2.
  const Case cases[] = {
      // Ratio 0.7 on a square anchor at factor 1: width 44.8 lies inside.
      {2, 4, 1, 0.7f, 1},
      {2, 4, 0, 1, 1 / 0.7f},
      // Factor 2 and ratio 0.5: a height of 256 passes 1.2 x 128.
      {4, 0, 0, 2, 2},
  };
  for (const Case& c : cases) {
    BoxList boxes = {Box(68, 68, 132, 132)};
    BoxList regions;
    // Aspect jitter adds three draws between the scale step and the shifts: its own coin, the
    // ratio index and the axis.
    Script script({0, 1, c.step, 1, c.ratio_index, c.axis, kNoShift, kNoShift});
    const ItemGeometry g = PlanItemGeometry(sampling, 100, 100, 200, 200, false,
                                            &boxes, &regions, script.Source());
    EXPECT_TRUE(script.Done());
    EXPECT_NEAR(g.scale_x, c.scale_x, 1e-6);
    EXPECT_NEAR(g.scale_y, c.scale_y, 1e-6);
  }
}

TEST(ImageGtGeometryTest, AnImageWithoutBoxesDrawsItsCropCentre) {
  const ImageGtSampling sampling = Sampling(kMultiScale);
  BoxList boxes, regions;
  // 7 % 21 and 25 % 21 over a 120 x 80 image and a 100 x 60 template.
  Script script({7, 25, kNoShift, kNoShift});
  const ItemGeometry g = PlanItemGeometry(sampling, 100, 60, 120, 80, false,
                                          &boxes, &regions, script.Source());
  EXPECT_TRUE(script.Done());
  // The modulus 21 is 120 - 100 + 1 and likewise 80 - 60 + 1, the number of positions where the
  // template fits. Adding half the template gives 7 + 50 = 57 and 4 + 30 = 34, so the crop never
  // leaves the image.
  EXPECT_EQ(g.cx, 57);
  EXPECT_EQ(g.cy, 34);
  EXPECT_EQ(g.src_x, 7);
  EXPECT_EQ(g.src_y, 4);
  // Multi-scale sampling is on, but there is no anchor to scale to a target size, so no coin or
  // step is drawn and the scale stays 1.
  EXPECT_EQ(g.scale_x, 1);
}

TEST(ImageGtGeometryTest, PlacementIsClampedToTheTemplateAndTheImage) {
  {
    // Scaled to 57 in a template of 72: centred at 8, shifted by -10 and +9.
    const ImageGtSampling sampling = Sampling(kMultiScale);
    BoxList boxes = {Box(8, 8, 72, 72)};
    BoxList regions;
    Script script({0, 1, 1, 0, 19});
    const ItemGeometry g = PlanItemGeometry(sampling, 72, 72, 80, 80, false,
                                            &boxes, &regions, script.Source());
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(g.scaled_width, 57);
    EXPECT_EQ(g.copy_width, 57);
    // 8 - 10 = -2 is held at 0, and 8 + 9 = 17 is held at 72 - 57 = 15, the last place where the
    // whole image fits. The boxes move by the clamped offsets, not the drawn ones.
    EXPECT_EQ(g.dst_x, 0);
    EXPECT_EQ(g.dst_y, 15);
    EXPECT_NEAR(boxes[0][0], 8 * std::sqrt(0.5f), 1e-4);
    EXPECT_NEAR(boxes[0][1], 8 * std::sqrt(0.5f) + 15, 1e-4);
  }
  // An image wider than the template, its anchor at either edge.
  const ImageGtSampling sampling = Sampling("");
  // Centring on the left anchor would start the copy at 5 - 50 = -45, held at 0. The right one
  // asks for 115 - 50 = 65, held at 120 - 100 = 20. The box then shifts back by that start.
  for (const auto& c : {std::make_pair(0.0f, 0), std::make_pair(110.0f, 20)}) {
    BoxList boxes = {Box(c.first, 0, c.first + 10, 10)};
    BoxList regions;
    Script script({0, kNoShift, kNoShift});
    const ItemGeometry g = PlanItemGeometry(sampling, 100, 100, 120, 100, false,
                                            &boxes, &regions, script.Source());
    EXPECT_EQ(g.src_x, c.second);
    EXPECT_EQ(boxes[0][0], c.first - c.second);
  }
}

TEST(ImageGtGeometryTest, ResizeAppliesToImageAndBoxes) {
  // The template is compared with the resized image, not the 100 x 80 one passed in. Both factors
  // are 0.5, so the box is halved before the placement is planned.
  const ImageGtSampling sampling =
      Sampling("resize_width: 50 resize_height: 40");
  BoxList boxes = {Box(10, 10, 30, 30)};
  BoxList regions;
  Script script({0, kNoShift, kNoShift});
  const ItemGeometry g = PlanItemGeometry(sampling, 50, 40, 100, 80, false,
                                          &boxes, &regions, script.Source());
  EXPECT_TRUE(g.resize);
  EXPECT_EQ(boxes[0], Box(5, 5, 15, 15));
  const cv::Mat out = ApplyItemGeometry(test::PatternImage(80, 100, 3, 0), g);
  EXPECT_EQ(out.cols, 50);
  EXPECT_EQ(out.rows, 40);
}

TEST(ImageGtGeometryTest, ATemplateLargerThanTheImageStops) {
  const ImageGtSampling sampling = Sampling("");
  BoxList boxes, regions;
  Script script({});
  // Only the width is too large. Without this check the modulus for the centre draw would be 100 -
  // 101 + 1 = 0.
  EXPECT_DEATH(PlanItemGeometry(sampling, 101, 50, 100, 50, false, &boxes,
                                &regions, script.Source()),
               test::Literal("Check failed: template_width <= img_width "
                             "(101 vs. 100)"));
}

TEST(ImageGtGeometryTest, FittingSmallerImagesCentresThemInTheTemplate) {
  ImageGtSampling sampling = Sampling("");
  // With this flag a side smaller than the template is padded instead of stopping the process; a
  // larger side is still cropped at random.
  sampling.fit_smaller_images = true;
  // A 20 x 10 template; both centre draws are taken whatever the sizes.
  struct Case {
    int width, height;
    unsigned int u1, u2;
    float cx, cy;
    int copy_width, copy_height, src_x, src_y, dst_x, dst_y;
  };
  // In the first row the width gap is split, (20 - 12) / 2 = 4, and cx is simply 12 / 2 = 6,
  // whatever was drawn. The height is cropped: cy = 9 starts the copy at 9 - 5 = 4.
  const Case cases[] = {
      // Narrower and taller: centred across, cy = 25 % 21 + 5.
      {12, 30, 7, 25, 6, 9, 12, 10, 0, 4, 4, 0},
      // Wider (cx = 25 % 21 + 10) and of the template's height.
      {40, 10, 25, 7, 14, 5, 20, 10, 4, 0, 0, 0},
      // As wide and lower.
      {20, 6, 3, 4, 10, 3, 20, 6, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    BoxList boxes, regions;
    Script script({c.u1, c.u2, kNoShift, kNoShift});
    const ItemGeometry g =
        PlanItemGeometry(sampling, 20, 10, c.width, c.height, false, &boxes,
                         &regions, script.Source());
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(g.cx, c.cx);
    EXPECT_EQ(g.cy, c.cy);
    EXPECT_EQ(std::vector<int>({g.copy_width, g.copy_height, g.src_x, g.src_y,
                                g.dst_x, g.dst_y}),
              std::vector<int>({c.copy_width, c.copy_height, c.src_x, c.src_y,
                                c.dst_x, c.dst_y}));
  }
  // An item with boxes smaller than the template keeps its anchor's centre
  // and is placed inside too.
  BoxList boxes = {Box(2, 2, 8, 8)};
  BoxList regions;
  Script script({0, kNoShift, kNoShift});
  const ItemGeometry g = PlanItemGeometry(sampling, 20, 10, 12, 8, false,
                                          &boxes, &regions, script.Source());
  EXPECT_TRUE(script.Done());
  // The gaps are halved here too, (20 - 12) / 2 = 4 and (10 - 8) / 2 = 1, and the box moves by the
  // same amounts.
  EXPECT_EQ(g.dst_x, 4);
  EXPECT_EQ(g.dst_y, 1);
  EXPECT_EQ(boxes[0], Box(6, 3, 12, 9));
}

template <typename Dtype>
class ImageGtPixelsTest : public ::testing::Test {};
typedef ::testing::Types<float, double> FloatAndDouble;
TYPED_TEST_SUITE(ImageGtPixelsTest, FloatAndDouble);

// The block at (8, 9) of a 120 x 80 pattern, as read and mirrored.
TYPED_TEST(ImageGtPixelsTest, CopiesTheCroppedBlockPixelExact) {
  typedef TypeParam Dtype;
  const ImageGtSampling sampling = Sampling("");
  const cv::Mat image = test::PatternImage(80, 120, 3, 9);
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror);
    BoxList boxes, regions;
    // Centre 55, 41 of a 100 x 60 template, shifted by +3 and -2.
    Script script({5, 11, 13, 8});
    const ItemGeometry g = PlanItemGeometry(sampling, 100, 60, 120, 80, mirror,
                                            &boxes, &regions, script.Source());
    // The centre less half the template plus the shift: 55 - 50 + 3 = 8 and 41 - 30 - 2 = 9. The
    // pixel formula below relies on these offsets, hence ASSERT.
    ASSERT_EQ(g.src_x, 8);
    ASSERT_EQ(g.src_y, 9);
    const cv::Mat scaled = ApplyItemGeometry(image, g);
    // -7 marks pixels that were not written. It cannot be a real result, as the lowest possible
    // one is (0 - 3) * 0.5 = -1.5.
    std::vector<Dtype> data(3 * 60 * 100, Dtype(-7));
    WriteItemPixels(scaled, g, 100, 60, std::vector<Dtype>{1, 2, 3}, 0.5f,
                    data.data());
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < 60; ++h) {
        for (int w = 0; w < 100; ++w) {
          // The whole image is mirrored before the crop, so column w + 8 is counted from the right
          // edge of the 120 columns. Flipping the cropped block instead would show a different
          // part of the image.
          const int x = mirror ? 119 - (w + 8) : w + 8;
          const int v = (9 + 16 * (h + 9) + 4 * x + c) % 256;
          ASSERT_EQ(data[(c * 60 + h) * 100 + w], (v - (c + 1)) * Dtype(0.5))
              << c << "," << h << "," << w;
        }
      }
    }
  }
}

// A 4 x 4 map at rate 10 over a 40 x 40 template, fields 10 x 10.
template <typename Dtype>
class ImageGtLabelMapTest : public ::testing::Test {
 protected:
  // With rate and field size both 10, each cell's field is exactly its own 10 x 10 tile, so IoUs
  // can be worked out by hand. The copied block covers the whole template unless a test narrows
  // it.
  ImageGtLabelMapTest() : sampling_(Sampling("")), map_(6 * 16, Dtype(0)) {
    geometry_.copy_width = 40;
    geometry_.copy_height = 40;
    maps_.data = {map_.data()};
    maps_.spatial_dims = {16};
  }

  // Boxes are taken by value and kept in boxes_ because the map builder receives them through a
  // pointer. Rows and map are reset here since the builder appends rows and tests call Build
  // repeatedly.
  void Build(BoxList boxes, const BoxList& regions = {}) {
    rows_.clear();
    std::fill(map_.begin(), map_.end(), Dtype(0));
    boxes_ = std::move(boxes);
    BuildItemLabelMaps(sampling_, geometry_, 40, 40, 0, &boxes_, regions, maps_,
                       &rows_);
  }

  // Channel k of cell (row, col).
  Dtype At(int k, int row, int col) const {
    return map_[(k * 4 + row) * 4 + col];
  }
  std::vector<Dtype> Cell(int row, int col) const {
    std::vector<Dtype> cell;
    for (int k = 0; k < 6; ++k) cell.push_back(At(k, row, col));
    return cell;
  }

  ImageGtSampling sampling_;
  ItemGeometry geometry_;
  // maps_ holds a raw pointer into this vector, so it may be refilled but must not be resized.
  std::vector<Dtype> map_;
  LabelMaps<Dtype> maps_;
  BoxList boxes_;
  std::vector<GtBoxRow> rows_;
};

TYPED_TEST_SUITE(ImageGtLabelMapTest, FloatAndDouble);

TYPED_TEST(ImageGtLabelMapTest, CellsOutsideTheCopiedBlockAreExcluded) {
  // Columns 1 and 2, rows 0 to 3 hold the image.
  this->geometry_.dst_x = 10;
  this->geometry_.copy_width = 20;
  this->Build({});
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      const bool inside = col == 1 || col == 2;
      for (int k = 0; k < 5; ++k) EXPECT_EQ(this->At(k, row, col), 0);
      // An IoU of 1 beside label 0 is how a cell is marked as excluded. An evaluated cell without
      // a box shows its best IoU, here 0.
      EXPECT_EQ(this->At(5, row, col), inside ? 0 : 1) << row << "," << col;
    }
  }
  EXPECT_TRUE(this->rows_.empty());
}

TYPED_TEST(ImageGtLabelMapTest, RegionsCoveringTwoFifthsOfAFieldExcludeIt) {
  const std::vector<float> box = Box(0, 0, 10, 10, 2);
  // 30 % and 15 % of cell (0, 0)'s field.
  this->Build({box}, {{0, 0, 3, 10}, {5, 0, 6.5f, 10}});
  // The shares of several regions are added up: 30 + 15 = 45 % passes two fifths, while 30 + 5 =
  // 35 % below does not.
  EXPECT_EQ(this->Cell(0, 0), (std::vector<TypeParam>{0, 0, 0, 0, 0, 1}));
  // 30 % and 5 %: matched as usual.
  this->Build({box}, {{0, 0, 3, 10}, {5, 0, 5.5f, 10}});
  EXPECT_EQ(this->Cell(0, 0), (std::vector<TypeParam>{2, 5, 5, 10, 10, 1}));
}

TYPED_TEST(ImageGtLabelMapTest, MatchingNeedsMoreThanTheThreshold) {
  // A flagged box is never placed by the unmatched pass, so its IoU of 0.5
  // shows whether the cell itself matched.
  const std::vector<float> box = Box(0, 0, 10, 5, 3, 2);
  this->Build({box});
  // The box covers 50 of the field's 100 units, and an IoU equal to the threshold is no match.
  // Once the threshold is 0.4, the box geometry is written, but the label stays 0 because of the
  // flag.
  EXPECT_EQ(this->Cell(0, 0), (std::vector<TypeParam>{0, 0, 0, 0, 0, 0.5}));
  this->sampling_.fg_threshold = 0.4f;
  this->Build({box});
  EXPECT_EQ(this->Cell(0, 0), (std::vector<TypeParam>{0, 5, 2.5, 10, 5, 0.5}));
}

TYPED_TEST(ImageGtLabelMapTest, TiesGoToTheEarlierBoxAndFlaggedBoxesTeachNone) {
  this->Build({Box(0, 0, 10, 10, 2), Box(0, 0, 10, 10, 3)});
  // Both boxes have IoU 1; a later box needs a strictly better IoU to take over the cell.
  EXPECT_EQ(this->At(0, 0, 0), 2);
  // Flag 1 from the file, IoU 0.8.
  this->Build({Box(0, 0, 10, 8, 4, 1)});
  EXPECT_EQ(this->Cell(0, 0),
            (std::vector<TypeParam>{0, 5, 4, 10, 8, TypeParam(0.8)}));
}

TYPED_TEST(ImageGtLabelMapTest, FlagsMarkSmallBoxesAndCentresOutside) {
  // Sides are measured as x2 - x1 + 1. The third box is flagged for its centre at x = -6, although
  // its size is sufficient.
  this->sampling_.min_gt_width = 6;
  this->sampling_.min_gt_height = 3;
  // 4 + 1 < 6 wide; 1 + 1 < 3 high; centre left of the template; and one
  // box that keeps its flag 2 and one that keeps 0.
  this->Build({Box(20, 20, 24, 30, 1), Box(0, 30, 10, 31, 1),
               Box(-10, 0, -2, 10, 1), Box(30, 0, 40, 10, 5, 2),
               Box(10, 10, 20, 20, 6)});
  const std::vector<float> flags = {1, 1, 1, 2, 0};
  ASSERT_EQ(this->rows_.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    const std::vector<float>& b = this->boxes_[k];
    // Rows keep the order of the boxes and hold item, four corners, label and the resulting flag.
    // A flag of 2 from the input is not lowered to 1.
    EXPECT_EQ(this->rows_[k],
              (GtBoxRow{0, b[0], b[1], b[2], b[3], b[4], flags[k]}));
  }
  // The small box's cell: matched with IoU 0.4 (< 0.5): not placed either.
  EXPECT_EQ(this->At(0, 2, 2), 0);
  EXPECT_EQ(this->At(0, 1, 1), 6);
}

TYPED_TEST(ImageGtLabelMapTest, UnmatchedBoxesTakeTheCellAtTheirCentre) {
  // IoU 0.3 in cell (1, 1), where its centre lies; 0.15 in cell (3, 3).
  this->Build({Box(10, 10, 13, 20, 7), Box(30, 30, 31.5f, 40, 8)});
  // An IoU of 0.3 is too low for ordinary matching but enough for the later pass over unmatched
  // boxes. 0.15 is too low for both, and then only the IoU is recorded.
  EXPECT_EQ(this->Cell(1, 1),
            (std::vector<TypeParam>{7, 11.5, 15, 3, 10, TypeParam(0.3)}));
  EXPECT_EQ(this->Cell(3, 3),
            (std::vector<TypeParam>{0, 0, 0, 0, 0, TypeParam(0.15)}));
  // A cell that holds a label keeps it.
  this->Build({Box(0, 0, 10, 10, 2), Box(0, 0, 3, 10, 5)});
  // The second box is centred in this cell with IoU 0.3, so the later pass would place it here if
  // the cell were free.
  EXPECT_EQ(this->Cell(0, 0), (std::vector<TypeParam>{2, 5, 5, 10, 10, 1}));
}

TYPED_TEST(ImageGtLabelMapTest, AMapOfAnotherSizeStops) {
  this->maps_.spatial_dims = {15};
  EXPECT_DEATH(this->Build({}), test::Literal("Check failed: spatial_dim == "
                                              "label_spatial_dims[nn]"));
  // The cell count is set back to 4 x 4 = 16 so that the channel count is the one thing left to
  // fail.
  this->maps_.spatial_dims = {16};
  this->maps_.label_channel = 7;
  EXPECT_DEATH(this->Build({}),
               test::Literal("Check failed: label_channel_ == 6"));
}

TYPED_TEST(ImageGtLabelMapTest, TheBorderRuleExcludesFieldsBeyondTheImage) {
  // One row of 50 cells at rate 16 over an 800 x 16 template, fields 64 x 16:
  // a field reaching more than 16 beyond the copied image's side is left out.
  typedef TypeParam Dtype;
  ImageGtSampling sampling = Sampling("");
  sampling.downsample_rates = {16};
  sampling.field_widths = {64};
  sampling.field_heights = {16};
  std::vector<Dtype> map(6 * 50);
  LabelMaps<Dtype> maps;
  maps.data = {map.data()};
  maps.spatial_dims = {50};
  // The row list is optional and passed as null here. The cast is needed because a bare nullptr
  // gives template deduction no element type.
  const auto build = [&](bool rule, int dst_x, int copy_width, BoxList boxes) {
    sampling.exclude_border_cells = rule;
    ItemGeometry g;
    g.dst_x = dst_x;
    g.copy_width = copy_width;
    g.copy_height = 16;
    std::fill(map.begin(), map.end(), Dtype(0));
    BuildItemLabelMaps(sampling, g, 800, 16, 0, &boxes, BoxList(), maps,
                       static_cast<std::vector<GtBoxRow>*>(nullptr));
  };
  const auto cell = [&](int col) {
    std::vector<Dtype> values;
    for (int k = 0; k < 6; ++k) values.push_back(map[k * 50 + col]);
    return values;
  };
  struct Case {
    bool rule;
    int dst_x, copy_width, first, last;  // the cells evaluated
  };
  // Column 6 is centred at 6.5 * 16 = 104, so its field starts at 72, 28 before the image's edge
  // at 100, and is excluded. Column 7 starts at 88, only 12 before it, and stays. On the right,
  // column 43 ends at 728 against an image end of 700.
  const Case cases[] = {
      // The block covers columns 6 to 43 (roundf(6.25), roundf(37.5)).
      {true, 100, 600, 7, 42},
      {false, 100, 600, 6, 43},
      // Column 0's field runs from -24; column 49's to 824.
      {true, 0, 800, 1, 48},
      {false, 0, 800, 0, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rule << " " << c.dst_x);
    build(c.rule, c.dst_x, c.copy_width, {});
    for (int col = 0; col < 50; ++col) {
      const bool evaluated = col >= c.first && col <= c.last;
      EXPECT_EQ(cell(col),
                (std::vector<Dtype>{0, 0, 0, 0, 0, Dtype(evaluated ? 0 : 1)}))
          << col;
    }
  }
  // A box on column 6's field: matched there without the rule; with it, the
  // next column inside takes it.
  const BoxList on_column_6 = {Box(72, 0, 136, 16)};
  build(false, 100, 600, on_column_6);
  EXPECT_EQ(cell(6), (std::vector<Dtype>{1, 104, 8, 64, 16, 1}));
  build(true, 100, 600, on_column_6);
  EXPECT_EQ(cell(6), (std::vector<Dtype>{0, 0, 0, 0, 0, 1}));
  // Column 7's field runs from 88 to 152 and shares 48 of 80 units with the box, an IoU of 0.6,
  // which is enough to match. The stored centre is still the box's own, 104.
  EXPECT_EQ(cell(7)[0], 1);
  EXPECT_EQ(cell(7)[1], 104);
}

TYPED_TEST(ImageGtLabelMapTest, BoxListRowsComeByItemWithAPlaceholder) {
  Blob<TypeParam> list;
  // With no boxes the blob still gets one row, so it is never empty: item 0, corners 1, 1, 2, 2,
  // label 1 and flag 1.
  WriteGtBoxList(std::vector<GtBoxRow>(), &list);
  EXPECT_EQ(list.shape(), (std::vector<int>{1, 7, 1, 1}));
  EXPECT_EQ(std::vector<TypeParam>(list.cpu_data(), list.cpu_data() + 7),
            (std::vector<TypeParam>{0, 1, 1, 2, 2, 1, 1}));
  // Items with 2, 0 and 3 boxes, each item with its own map.
  std::vector<TypeParam> three_maps(3 * 6 * 16);
  LabelMaps<TypeParam> maps = this->maps_;
  maps.data = {three_maps.data()};
  std::vector<GtBoxRow> rows;
  const std::vector<BoxList> items = {
      {Box(0, 0, 10, 10, 1), Box(20, 20, 30, 30, 2)},
      {},
      {Box(0, 0, 5, 5, 3), Box(5, 5, 20, 20, 4), Box(1, 1, 9, 9, 5)}};
  for (int item = 0; item < 3; ++item) {
    BoxList boxes = items[item];
    // One data pointer serves the three items; the item number selects the part of the map to
    // write. `rows` is deliberately not cleared in between, so the list grows item by item.
    BuildItemLabelMaps(this->sampling_, this->geometry_, 40, 40, item, &boxes,
                       BoxList(), maps, &rows);
  }
  WriteGtBoxList(rows, &list);
  ASSERT_EQ(list.shape(), (std::vector<int>{5, 7, 1, 1}));
  // Item 1 has no boxes and leaves no row, so the numbers jump from 0 to 2. Readers must use the
  // stored item number, not count groups.
  const std::vector<float> expected_items = {0, 0, 2, 2, 2};
  const std::vector<float> expected_labels = {1, 2, 3, 4, 5};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(list.cpu_data()[7 * k], expected_items[k]);
    EXPECT_EQ(list.cpu_data()[7 * k + 5], expected_labels[k]);
  }
}

TEST(ImageGtSamplingSettingsTest, SettingsThatDivideByZeroAreRefused) {
  struct Case {
    std::string settings, message;
  };
  // The rate message names index 1 because Sampling has already supplied a valid rate at index 0.
  // An aspect range of 0.01 is refused although its maximum is larger, since it is shorter than
  // one step of 0.05.
  const Case cases[] = {
      {"downsample_rate: 0", "downsample_rate 1 must be positive"},
      {"do_multiple_scale: true min_scale: 0 max_scale: 10",
       "Check failed: s.min_scale > 0u (0 vs. 0) min_scale must be positive"},
      {"do_multiple_scale: true min_scale: 100 max_scale: 1",
       "max_scale 1 and min_scale 100 give no scale step"},
      {std::string(kMultiScale) + " min_whaspect: 1 max_whaspect: 1.01",
       "max_whaspect 1.01 and min_whaspect 1 give no aspect step"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(Sampling(c.settings), test::Literal(c.message)) << c.settings;
  }
  // Outside multi-scale sampling the scale bounds are not used.
  EXPECT_EQ(Sampling("min_scale: 0 max_scale: 0").scale_count, 0);
}

}  // namespace
}  // namespace kessra
