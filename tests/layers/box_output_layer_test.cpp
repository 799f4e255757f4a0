#include "kessra/layers/box_output_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

typedef std::vector<std::vector<double>> Boxes;

// Boxes as nmsMax takes them: (image, x, y, width, height, score).
Boxes Nms(const Boxes& boxes, float overlap, const std::string& type,
          bool greedy = true) {
  return nmsMax<double>(boxes, overlap, greedy, type);
}

TEST(NmsMaxTest, SuppressesByMode) {
  const std::vector<double> big = {0, 0, 0, 20, 20, 0.9};
  const std::vector<double> small = {0, 5, 5, 5, 5, 0.8};  // inside big
  const std::vector<double> shifted = {0, 10, 0, 20, 20, 0.7};
  const std::vector<double> far = {0, 100, 100, 20, 20, 0.6};
  const struct {
    const char* what;
    Boxes boxes;
    float overlap;
    const char* type;
    Boxes kept;
  } cases[] = {
      {"nothing", {}, 0.5f, "IOU", {}},
      // Union 600, intersection 200.
      {"IOU below", {big, shifted}, 0.5f, "IOU", {big, shifted}},
      {"IOU above", {big, shifted}, 0.3f, "IOU", {big}},
      {"IOU equal to the threshold keeps",
       {big, {0, 0, 0, 20, 10, 0}},
       0.5f,
       "IOU",
       {big, {0, 0, 0, 20, 10, 0}}},
      // The smaller box lies inside: IOMU is 1.
      {"IOMU", {big, small}, 0.5f, "IOMU", {big}},
      // Under IOFU the better box's area divides: a small box inside a large
      // one has 25 / 400 and stays; a large box round a small one goes.
      {"IOFU large first", {big, small}, 0.1f, "IOFU", {big, small}},
      {"IOFU small first", {small, big}, 0.9f, "IOFU", {small}},
      {"far apart", {big, far}, 0.0f, "IOU", {big, far}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.kept, Nms(c.boxes, c.overlap, c.type));
  }
}

TEST(NmsMaxTest, OnlyKeptBoxesSuppressWhenGreedy) {
  // a removes b, b would remove c; c overlaps a too little.
  const std::vector<double> a = {0, 0, 0, 20, 20, 3};
  const std::vector<double> b = {0, 8, 0, 20, 20, 2};
  const std::vector<double> c = {0, 16, 0, 20, 20, 1};
  EXPECT_EQ((Boxes{a, c}), Nms({a, b, c}, 0.3f, "IOU", true));
  EXPECT_EQ((Boxes{a}), Nms({a, b, c}, 0.3f, "IOU", false));
}

// One image on one scale of 40 x 40 cells (an image of 320 x 320 pixels),
// 3 classes, 8 pixels per cell, reference boxes 32 x 32: the cells listed
// with their class scores and offsets, every other cell background.
struct Cell {
  double bg, fg1, fg2, dx, dy, dw, dh;
};

int At(int row, int col) { return row * 40 + col; }

template <typename Dtype>
std::vector<std::vector<Dtype>> RunBoxOutput(const std::map<int, Cell>& cells,
                                             const std::string& settings) {
  const int d = 40 * 40;
  Blob<Dtype> map(std::vector<int>{1, 7, 40, 40});
  std::vector<double> values(7 * d, 0);
  for (int j = 0; j < d; ++j) values[j] = 1;
  for (const auto& entry : cells) {
    const Cell& c = entry.second;
    const double v[7] = {c.bg, c.fg1, c.fg2, c.dx, c.dy, c.dw, c.dh};
    for (int k = 0; k < 7; ++k) values[k * d + entry.first] = v[k];
  }
  SetData(&map, values);
  Blob<Dtype> rows, scored;
  std::vector<Blob<Dtype>*> bottom{&map}, top{&rows, &scored};
  BoxOutputLayer<Dtype> layer(LayerFromText(
      "type: 'BoxOutput' box_output_param { field_h: 32 field_w: 32 "
      "downsample_rate: 8 " +
      settings + " }"));
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  std::vector<std::vector<Dtype>> out;
  EXPECT_EQ(rows.num(), scored.num());
  for (int r = 0; r < rows.num(); ++r) {
    const Dtype* row = rows.cpu_data() + 5 * r;
    const Dtype* with_score = scored.cpu_data() + 6 * r;
    out.emplace_back(row, row + 5);
    out.back().push_back(with_score[5]);
    // The six-column top holds the same rows with the score, except for the
    // placeholder, whose scored row is all zeros.
    if (with_score[3] != 0) {
      EXPECT_TRUE(ValuesNear(std::vector<Dtype>(row, row + 5),
                             std::vector<Dtype>(with_score, with_score + 5),
                             0));
    }
  }
  return out;
}

template <typename Dtype>
class BoxOutputLayerTest : public ::testing::Test {};
TYPED_TEST_SUITE(BoxOutputLayerTest, FloatAndDouble);

TYPED_TEST(BoxOutputLayerTest, DecodesAndCutsBoxesToTheImage) {
  typedef TypeParam Dtype;
  // Cell (0, 0), centre (4, 4): dx -0.5 moves it to -12 and dw ln 2 makes
  // it 64 wide, so -44 .. 20 keeps 0 .. 20; vertically -12 .. 20 keeps
  // 0 .. 20. Cell (0, 39), centre 316, keeps 300 .. 320 at the right.
  const auto rows = RunBoxOutput<Dtype>(
      {{At(0, 0), Cell{0, 1, 0.5, -0.5, 0, std::log(2.0), 0}},
       {At(0, 39), Cell{0, 0.5, 2, 0, 0, 0, 0}}},
      "");
  ASSERT_EQ(2u, rows.size());
  // Ranked by score: the second cell (2) before the first (1).
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 300, 0, 320, 20, 2}, rows[0], 1e-5));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 0, 0, 20, 20, 1}, rows[1], 1e-5));
}

TYPED_TEST(BoxOutputLayerTest, ALeftEdgeCutShortensTheBox) {
  typedef TypeParam Dtype;
  // Cell (10, 3): centre x 28 + 32 / 16 = 30 and width 100 span -20 .. 80:
  // the box keeps 0 .. 80. Vertically centre 84, height 32.
  const auto rows = RunBoxOutput<Dtype>(
      {{At(10, 3), Cell{0, 1, 0, 1.0 / 16, 0, std::log(100.0 / 32), 0}}},
      "field_whr: 4");
  ASSERT_EQ(1u, rows.size());
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 0, 68, 80, 100, 1}, rows[0], 1e-4));
}

TYPED_TEST(BoxOutputLayerTest, DropsBoxesUnder15Pixels) {
  typedef TypeParam Dtype;
  // Cell (5, 39), centre 316: dx 5 / 32 moves it to 321, so the box starts
  // at 305 and the right edge leaves 15 pixels; a little more leaves less.
  for (double dx : {5.0 / 32, 5.0 / 32 + 3e-4}) {
    SCOPED_TRACE(dx);
    const auto rows =
        RunBoxOutput<Dtype>({{At(5, 39), Cell{0, 1, 0, dx, 0, 0, 0}}}, "");
    ASSERT_EQ(1u, rows.size());
    if (dx > 5.0 / 32) {
      // The placeholder row and a zero score.
      EXPECT_TRUE(
          ValuesNear(std::vector<double>{0, 1, 1, 10, 10, 0}, rows[0], 0));
    } else {
      EXPECT_TRUE(
          ValuesNear(std::vector<double>{0, 305, 28, 320, 60, 1}, rows[0], 0));
    }
  }
}

TYPED_TEST(BoxOutputLayerTest, RanksTiesLaterFirstAndCutsToMaxNmsNum) {
  typedef TypeParam Dtype;
  // Cells (10, 11) and (10, 12) score alike and overlap by IoU 0.6: the
  // later one ranks first and removes the earlier. Two more lie far away.
  const std::map<int, Cell> cells = {{At(10, 11), Cell{0, 1, 0, 0, 0, 0, 0}},
                                     {At(10, 12), Cell{0, 1, 0, 0, 0, 0, 0}},
                                     {At(30, 30), Cell{0, 0.5, 0, 0, 0, 0, 0}},
                                     {At(20, 5), Cell{0, 0.25, 0, 0, 0, 0, 0}}};
  const auto rows = RunBoxOutput<Dtype>(cells, "");
  ASSERT_EQ(3u, rows.size());
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 84, 68, 116, 100, 1}, rows[0], 0));
  EXPECT_NEAR(0.5, rows[1][5], 1e-6);
  EXPECT_NEAR(0.25, rows[2][5], 1e-6);
  // An overlap above 0.6 is needed to suppress: all four stay.
  EXPECT_EQ(4u, RunBoxOutput<Dtype>(cells, "iou_thr: 0.6").size());
  // Only the best two enter suppression, of which one survives.
  EXPECT_EQ(1u, RunBoxOutput<Dtype>(cells, "max_nms_num: 2").size());
  EXPECT_EQ(2u, RunBoxOutput<Dtype>(cells, "max_nms_num: 3").size());
}

TYPED_TEST(BoxOutputLayerTest, OneClassChannelGivesThePlaceholder) {
  typedef TypeParam Dtype;
  Blob<Dtype> map(std::vector<int>{2, 5, 2, 2});
  FillGaussian(&map, 0, 1);
  Blob<Dtype> rows, scored;
  std::vector<Blob<Dtype>*> bottom{&map}, top{&rows, &scored};
  BoxOutputLayer<Dtype> layer(LayerFromText(
      "type: 'BoxOutput' box_output_param { field_h: 32 field_w: 32 "
      "downsample_rate: 8 }"));
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 1, 1, 10, 10}, Data(rows), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>(6, 0), Data(scored), 0));
}

TEST(BoxOutputLayerDeathTest, RefusesFieldListsOfOtherLengths) {
  Blob<float> a(std::vector<int>{1, 7, 2, 2}), b(std::vector<int>{1, 7, 1, 1}),
      c(std::vector<int>{1, 7, 1, 1}), rows;
  std::vector<Blob<float>*> bottom{&a, &b, &c}, top{&rows};
  BoxOutputLayer<float> layer(LayerFromText(
      "type: 'BoxOutput' box_output_param { field_h: 32 field_h: 16 "
      "field_w: 1 field_w: 1 field_w: 1 downsample_rate: 1 "
      "downsample_rate: 1 downsample_rate: 1 }"));
  layer.SetUp(bottom, top);
  EXPECT_DEATH(layer.Forward(bottom, top),
               test::Literal("Check failed: bottom_num == "
                             "this->layer_param_.box_output_param()."
                             "field_h_size()"));
}

TEST(BoxOutputLayerDeathTest, RefusesMapsItWouldReadPast) {
  Blob<float> a(std::vector<int>{2, 7, 2, 2}), rows;
  for (const std::vector<int>& shape :
       {std::vector<int>{2, 6, 1, 1}, std::vector<int>{1, 7, 1, 1}}) {
    Blob<float> b(shape);
    std::vector<Blob<float>*> bottom{&a, &b}, top{&rows};
    BoxOutputLayer<float> layer(LayerFromText("type: 'BoxOutput'"));
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "BoxOutput Layer needs every bottom to have the channels and "
                 "num of bottom 0.");
  }
}

TEST(BoxOutputLayerDeathTest, HasNoBackward) {
  Blob<float> a(std::vector<int>{1, 7, 1, 1}), rows;
  std::vector<Blob<float>*> bottom{&a}, top{&rows};
  BoxOutputLayer<float> layer(LayerFromText("type: 'BoxOutput'"));
  layer.SetUp(bottom, top);
  layer.Backward(top, {false}, bottom);
  EXPECT_DEATH(layer.Backward(top, {true}, bottom), "Not Implemented Yet");
}

}  // namespace
}  // namespace kessra
