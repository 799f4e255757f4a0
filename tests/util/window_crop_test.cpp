#include "kessra/util/window_crop.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.hpp"

namespace kessra {
namespace {

const int64_t kIntMin = -2147483648LL;
const int64_t kIntMax = 2147483647;
const int64_t kCornerLimit = (int64_t{1} << 62) - 1;

// Widening works in 64 bits: a window over the whole int range at context
// scale 2 reaches +-2^32, and one at the largest context scale nears 2^62,
// where the corners saturate rather than wrap.
TEST(WindowCropTest, WidensHugeWindowsWithoutWrapping) {
  const WindowBounds whole{kIntMin, kIntMin, kIntMax, kIntMax};
  // half width 2^31 around the centre 0, times 4 / (4 - 2).
  const WindowBounds doubled = ExpandWindow<double>(whole, 4, 4, 1, 1, false);
  EXPECT_EQ(doubled.x1, -(int64_t{1} << 32));
  EXPECT_EQ(doubled.x2, int64_t{1} << 32);
  EXPECT_EQ(doubled.y1, -(int64_t{1} << 32));
  EXPECT_EQ(doubled.y2, int64_t{1} << 32);
  const WindowBounds doubled_single =
      ExpandWindow<float>(whole, 4, 4, 1, 1, true);
  EXPECT_EQ(doubled_single.x1, -(int64_t{1} << 32));
  EXPECT_EQ(doubled_single.y2, int64_t{1} << 32);

  // Context scale 2147483647 / 1: 2^31 x (2^31 - 1) in double precision; in
  // single precision the scale rounds to 2^31 and the corners to 2^62,
  // which saturates.
  const int crop = 2147483647, pad = 1073741823;
  const WindowBounds widest =
      ExpandWindow<double>(whole, crop, crop, pad, pad, false);
  const int64_t reach = (int64_t{1} << 62) - (int64_t{1} << 31);
  EXPECT_EQ(widest.x1, -reach);
  EXPECT_EQ(widest.x2, reach);
  const WindowBounds widest_single =
      ExpandWindow<float>(whole, crop, crop, pad, pad, false);
  EXPECT_EQ(widest_single.x1, -kCornerLimit);
  EXPECT_EQ(widest_single.x2, kCornerLimit);
  EXPECT_EQ(widest_single.y1, -kCornerLimit);
  EXPECT_EQ(widest_single.y2, kCornerLimit);
}

// Whatever the corners of a window that meets the 12 x 10 image, the part
// cut out lies in the image and its warped target with its padding lies in
// the crop.
template <typename Dtype>
void ExpectPlacementsInsideTheCrop() {
  const cv::Mat image(10, 12, CV_8UC3, cv::Scalar(1, 2, 3));
  const int64_t starts[] = {-kCornerLimit, kIntMin, -5, 0, 7, 11};
  const int64_t ends[] = {0, 4, 11, 30, kIntMax, kCornerLimit};
  const struct {
    int width, height;
  } crops[] = {{4, 4}, {1, 1}, {7, 3}, {2147483647, 2147483647}};
  for (const auto& crop : crops) {
    for (int64_t x1 : starts) {
      for (int64_t x2 : ends) {
        for (int64_t y1 : {starts[0], starts[1], starts[3], int64_t{9}}) {
          for (int64_t y2 : {int64_t{9}, ends[3], ends[4], ends[5]}) {
            if (x1 > x2 || y1 > y2) continue;
            for (bool mirror : {false, true}) {
              SCOPED_TRACE(::testing::Message()
                           << x1 << " " << y1 << " " << x2 << " " << y2
                           << " crop " << crop.width << " x " << crop.height
                           << (mirror ? " mirrored" : ""));
              const WindowPlacement p = PlaceWindow<Dtype>(
                  WindowBounds{x1, y1, x2, y2}, image, crop.width, crop.height,
                  mirror, "image.png");
              ASSERT_GE(p.region.x, 0);
              ASSERT_GE(p.region.y, 0);
              ASSERT_GE(p.region.width, 1);
              ASSERT_GE(p.region.height, 1);
              ASSERT_LE(p.region.x + p.region.width, 12);
              ASSERT_LE(p.region.y + p.region.height, 10);
              ASSERT_GE(p.pad_w, 0);
              ASSERT_GE(p.pad_h, 0);
              ASSERT_LE(int64_t{p.pad_w} + p.target.width, crop.width);
              ASSERT_LE(int64_t{p.pad_h} + p.target.height, crop.height);
            }
          }
        }
      }
    }
  }
}

TEST(WindowCropTest, PlacesEveryWindowInsideTheCrop) {
  ExpectPlacementsInsideTheCrop<float>();
  ExpectPlacementsInsideTheCrop<double>();
}

// A window over the whole int range warps the image to almost nothing: the
// 12 columns of 2^32 round to no column, behind a pad of half the crop.
TEST(WindowCropTest, AWindowOverTheIntRangeRoundsToNothing) {
  const cv::Mat image(10, 12, CV_8UC3, cv::Scalar(1, 2, 3));
  for (bool mirror : {false, true}) {
    const WindowPlacement p = PlaceWindow<double>(
        WindowBounds{kIntMin, 0, kIntMax, 9}, image, 4, 4, mirror, "a.png");
    EXPECT_EQ(p.region, cv::Rect(0, 0, 12, 10));
    EXPECT_EQ(p.target, cv::Size(0, 4));
    EXPECT_EQ(p.pad_w, 2);
    EXPECT_EQ(p.pad_h, 0);
  }
}

TEST(WindowCropDeathTest, RefusesWhatItCannotPlace) {
  const cv::Mat image(10, 12, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_DEATH(PlaceWindow<float>(WindowBounds{kIntMax - 5, 0, kIntMax, 9},
                                  image, 4, 4, false, "a.png"),
               test::Literal("A window of a.png lies outside its 12 x 10 "
                             "image"));
  EXPECT_DEATH(
      PlaceWindow<float>(WindowBounds{0, 0, kCornerLimit + 1, 9}, image, 4, 4,
                         false, "a.png"),
      test::Literal("A window of a.png has a corner beyond +-(2^62 - 1)"));
  // A crop that would run past the item it is copied into.
  const cv::Mat crop(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  WindowPlacement placement;
  placement.pad_w = 2;
  std::vector<float> top(2 * 3 * 4 * 4);
  EXPECT_DEATH(CopyCrop(crop, placement, 0, 3, 4, 4, CropMean<float>(), 1.0f,
                        top.data()),
               test::Literal("A 3 x 3 crop placed at column 2, row 0 does not "
                             "fit a 4 x 4 item"));
}

}  // namespace
}  // namespace kessra
