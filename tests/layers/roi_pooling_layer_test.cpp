/*
 * Checks region pooling: the maximum of each bin of a box on a feature map, the position it came
 * from, and the gradient sent back to that position. The geometry cases go through one helper that
 * builds the blobs, runs SetUp and Forward and returns values and positions, for the modes and
 * types of the shared fixture. The backward tests run on the GPU, since the CPU pass is expected
 * to refuse. The mode is state that outlives a test, so tests that select the GPU set it back to
 * CPU at the end. The death tests separate what SetUp refuses from what only Forward can see in
 * the region data.
 */
#include "kessra/layers/roi_pooling_layer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/net.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Opens the layer's stored maximum positions to the tests. The members need this-> because the
// base class depends on Dtype, and an unqualified name would not be looked up there.
template <typename Dtype>
class ROIPoolingProbe : public ROIPoolingLayer<Dtype> {
 public:
  using ROIPoolingLayer<Dtype>::ROIPoolingLayer;
  std::vector<int> argmax() const {
    const int* data = this->max_idx_.cpu_data();
    return std::vector<int>(data, data + this->max_idx_.count());
  }
};

// One channel of 4 x 4 with values 0 .. 15 (row-major) on image 0, and the
// negated values on image 1; forward in the calling thread's mode.
template <typename Dtype>
std::vector<double> Pool(const std::string& settings,
                         const std::vector<double>& rois,
                         std::vector<int>* argmax = nullptr) {
  // A region takes 5 values: the image index, then left, top, right and bottom. The row count is
  // the list length divided by 5, so ten values make two regions.
  Blob<Dtype> map(std::vector<int>{2, 1, 4, 4}),
      regions(std::vector<int>{static_cast<int>(rois.size() / 5), 5}), top;
  std::vector<double> values;
  for (int i = 0; i < 16; ++i) values.push_back(i);
  for (int i = 0; i < 16; ++i) values.push_back(-i);
  SetData(&map, values);
  SetData(&regions, rois);
  std::vector<Blob<Dtype>*> bottom_vec{&map, &regions}, top_vec{&top};
  ROIPoolingProbe<Dtype> layer(LayerFromText(
      "type: 'ROIPooling' roi_pooling_param { " + settings + " }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // The positions have to be read after Forward has filled them and before the layer, a local,
  // goes away.
  if (argmax != nullptr) *argmax = layer.argmax();
  const auto data = Data(top);
  return std::vector<double>(data.begin(), data.end());
}

constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename TypeParam>
class ROIPoolingLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ROIPoolingLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ROIPoolingLayerTest, Geometry) {
  typedef typename TypeParam::Dtype Dtype;
  // Corners are inclusive, so 0 .. 3 covers four columns. With 2 x 2 bins over the whole map, the
  // top left bin holds 0, 1, 4 and 5 and yields 5 at position 5.
  const struct {
    const char* what;
    std::string settings;
    std::vector<double> rois, expected;
    // Positions count within one image's 4 x 4 plane, so a maximum on image 1 also lies in 0 ..
    // 15. An empty bin has value 0 and position -1, which tells it apart from a real 0 at position
    // 0. In the pad ratio case the unpadded columns 1 and 2 would give -1 at position 1; padding
    // brings in column 0 and its 0.
    std::vector<int> argmax;
  } cases[] = {
      {"whole map",
       "pooled_h: 1 pooled_w: 1",
       {0, 0, 0, 3, 3, 1, 0, 0, 3, 3},
       {15, 0},
       {15, 0}},
      {"quarters",
       "pooled_h: 2 pooled_w: 2",
       {0, 0, 0, 3, 3},
       {5, 7, 13, 15},
       {5, 7, 13, 15}},
      {"beyond the right edge",
       "pooled_h: 1 pooled_w: 2",
       {0, 5, 0, 9, 3},
       {0, 0},
       {-1, -1}},
      // Start clipped to 0, size forced to 1: the first column and row.
      {"left of and above the map",
       "pooled_h: 1 pooled_w: 1",
       {0, -5, -5, -2, -2},
       {0},
       {0}},
      // Scale 0.5: the end is clipped at round(4 / 0.5) - 1 = 7, so the box
      // 2 .. 5 keeps four bins, of which those past column 3 are empty.
      {"scale below 1 keeps the grid",
       "pooled_h: 1 pooled_w: 4 "
       "spatial_scale: 0.5",
       {0, 4, 0, 10, 7},
       {14, 15, 0, 0},
       {14, 15, -1, -1}},
      // Scale 1 cuts the same extent at the last column.
      {"scale 1 cuts at the edge",
       "pooled_h: 1 pooled_w: 2",
       {0, 2, 0, 5, 3},
       {14, 15},
       {14, 15}},
      // Width 2 grows by 1 on each side: columns 0 .. 3.
      {"pad ratio",
       "pooled_h: 1 pooled_w: 1 pad_ratio: 0.5",
       {1, 1, 0, 2, 0},
       {0},
       {0}},
      // Corners past any int are held far beyond the map and then clipped
      // to it like any other.
      {"infinite corners",
       "pooled_h: 1 pooled_w: 1",
       {0, -kInf, -kInf, kInf, kInf},
       {15},
       {15}},
      {"huge corners",
       "pooled_h: 1 pooled_w: 2",
       {0, -1e30, -1e30, 1e30, 1e30},
       {13, 15},
       {13, 15}},
      {"huge pad ratio",
       "pooled_h: 1 pooled_w: 1 pad_ratio: 1e30",
       {0, 1, 1, 2, 2},
       {15},
       {15}},
      // A tiny scale puts every corner at 0 and the end bound far away: a
      // box of one position, read by every bin.
      {"tiny scale",
       "pooled_h: 2 pooled_w: 2 spatial_scale: 1e-30",
       {0, 0, 0, 3, 3},
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      // A huge scale puts the end bound before the map: the box shrinks to
      // its start.
      {"huge scale",
       "pooled_h: 1 pooled_w: 1 spatial_scale: 1e30",
       {0, 0, 0, 3, 3},
       {0},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> argmax;
    // Pooling copies map values, and these small integers are exact in either number type, so the
    // tolerance can be 0.
    EXPECT_TRUE(
        ValuesNear(c.expected, Pool<Dtype>(c.settings, c.rois, &argmax), 0));
    EXPECT_EQ(c.argmax, argmax);
  }
}

TEST(ROIPoolingLayerTest, GPUBackwardSumsIntoTheChosenPositions) {
  Kessra::set_mode(Kessra::GPU);
  Blob<double> map(std::vector<int>{1, 1, 2, 2}), rois(std::vector<int>{2, 5}),
      top;
  // The rows are 1 4 and 3 2, so the top bin takes 4 at position 1 and the bottom bin 3 at
  // position 2.
  SetData(&map, {1, 4, 3, 2});
  // Two regions over the whole map: in each, the top bin takes position 1
  // and the bottom bin position 2, which gather both regions' gradients.
  SetData(&rois, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1});
  std::vector<Blob<double>*> bottom_vec{&map, &rois}, top_vec{&top};
  ROIPoolingLayer<double> layer(LayerFromText(
      "type: 'ROIPooling' roi_pooling_param { pooled_h: 2 pooled_w: 1 }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{4, 3, 4, 3}, Data(top), 0));
  // Powers of ten make each sum show its parts: position 1 gets 1 + 100 = 101 and position 2 gets
  // 10 + 1000 = 1010. A pass that overwrote instead of adding would leave just one of the terms.
  // Positions 0 and 3 won no bin and must hold 0.
  SetDiff(&top, {1, 10, 100, 1000});
  layer.Backward(top_vec, {true, false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 101, 1010, 0}, Diff(map), 0));
  Kessra::set_mode(Kessra::CPU);
}

// Infinite corners clip to the whole map, so the single bin takes the 4 at position 1. Backward
// must send the whole diff of 5 to that same position, which shows that it works from the clipped
// box too.
TEST(ROIPoolingLayerTest, GPUBackwardOfInfiniteCorners) {
  Kessra::set_mode(Kessra::GPU);
  Blob<double> map(std::vector<int>{1, 1, 2, 2}), rois(std::vector<int>{1, 5}),
      top;
  SetData(&map, {1, 4, 3, 2});
  SetData(&rois, {0, -kInf, -kInf, kInf, kInf});
  std::vector<Blob<double>*> bottom_vec{&map, &rois}, top_vec{&top};
  ROIPoolingLayer<double> layer(LayerFromText(
      "type: 'ROIPooling' roi_pooling_param { pooled_h: 1 pooled_w: 1 }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{4}, Data(top), 0));
  SetDiff(&top, {5});
  // The regions' flag is set here as well, and the map's gradient must come out the same as
  // without it.
  layer.Backward(top_vec, {true, true}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 5, 0, 0}, Diff(map), 0));
  Kessra::set_mode(Kessra::CPU);
}

// The regions are boxes and indices: a forced backward pass asks no
// gradient of them, only of the map.
TEST(ROIPoolingLayerTest, ForcedBackwardSparesTheRegions) {
  NetParameter net_param;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "force_backward: true "
      "input: 'map' input_shape { dim: 1 dim: 1 dim: 4 dim: 4 } "
      "input: 'rois' input_shape { dim: 1 dim: 5 } "
      "layer { name: 'pool' type: 'ROIPooling' bottom: 'map' bottom: 'rois' "
      "top: 'pooled' roi_pooling_param { pooled_h: 1 pooled_w: 1 } }",
      &net_param));
  Net<float> net(net_param);
  // This has to be an ASSERT because the next line reads element 0. The net has one layer, and its
  // entry holds one flag for each bottom.
  ASSERT_EQ(1u, net.bottom_need_backward().size());
  EXPECT_EQ((std::vector<bool>{true, false}), net.bottom_need_backward()[0]);
}

TEST(ROIPoolingLayerDeathTest, RefusesSettingsThatGiveNoPosition) {
  Blob<float> map(std::vector<int>{1, 1, 4, 4}), rois(std::vector<int>{1, 5}),
      top;
  std::vector<Blob<float>*> bottom_vec{&map, &rois}, top_vec{&top};
  const struct {
    const char* settings;
    const char* message;
  } cases[] = {
      {"pooled_h: 1 pooled_w: 1 spatial_scale: 0",
       "roi_pooling_param.spatial_scale must be positive and finite, not 0"},
      {"pooled_h: 1 pooled_w: 1 spatial_scale: -1",
       "roi_pooling_param.spatial_scale must be positive and finite, not -1"},
      {"pooled_h: 1 pooled_w: 1 spatial_scale: nan",
       "roi_pooling_param.spatial_scale must be positive and finite, not nan"},
      {"pooled_h: 1 pooled_w: 1 spatial_scale: inf",
       "roi_pooling_param.spatial_scale must be positive and finite, not inf"},
      {"pooled_h: 1 pooled_w: 1 pad_ratio: inf",
       "roi_pooling_param.pad_ratio must be finite, not inf"},
      {"pooled_h: 1 pooled_w: 1 pad_ratio: nan",
       "roi_pooling_param.pad_ratio must be finite, not nan"},
      {"pooled_h: 4294967295 pooled_w: 1",
       "roi_pooling_param.pooled_h must not exceed 2147483647"},
  };
  // The layer is built outside EXPECT_DEATH, so the expected failure has to come from SetUp and
  // not from the constructor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ROIPoolingLayer<float> layer(
        LayerFromText(std::string("type: 'ROIPooling' roi_pooling_param { ") +
                      c.settings + " }"));
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), test::Literal(c.message));
  }
  // A corner that is not a number names no position in either mode.
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    // EXPECT_DEATH runs its statement in a child process. The failed Forward calls leave this
    // process untouched, so one layer can serve all three region values.
    ROIPoolingLayer<float> layer(LayerFromText(
        "type: 'ROIPooling' roi_pooling_param { pooled_h: 1 pooled_w: 1 }"));
    layer.SetUp(bottom_vec, top_vec);
    // The NaN is the third value, the top corner; the image index before it is valid, so the check
    // on the corners is the one to fail.
    SetData(&rois, {0, 0, std::nan(""), 1, 1});
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("ROIPooling region 0 has a corner that is not "
                               "a number."));
    // As an image index, NaN is expected to fail the lower bound, and 1e30 below, though far past
    // any int, the upper one.
    SetData(&rois, {std::nan(""), 0, 0, 1, 1});
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("roi_batch_ind >= 0"));
    SetData(&rois, {1e30, 0, 0, 1, 1});
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("roi_batch_ind < batch_size"));
    Kessra::set_mode(Kessra::CPU);
  }
}

// The map holds two images, so 0 and 1 are valid indices and the loop tries the nearest values
// outside them, 2 and -1. The first two blocks leave out one pooled size each and expect SetUp to
// refuse.
TEST(ROIPoolingLayerDeathTest, Refusals) {
  Blob<float> map(std::vector<int>{2, 1, 4, 4}), rois(std::vector<int>{1, 5}),
      wide(std::vector<int>{1, 6}), top;
  std::vector<Blob<float>*> bottom_vec{&map, &rois}, top_vec{&top};
  {
    ROIPoolingLayer<float> layer(
        LayerFromText("type: 'ROIPooling' roi_pooling_param { pooled_w: 1 }"));
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), "pooled_h must be > 0");
  }
  {
    ROIPoolingLayer<float> layer(
        LayerFromText("type: 'ROIPooling' roi_pooling_param { pooled_h: 1 }"));
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), "pooled_w must be > 0");
  }
  const LayerParameter param = LayerFromText(
      "type: 'ROIPooling' roi_pooling_param { pooled_h: 1 pooled_w: 1 }");
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    ROIPoolingLayer<float> layer(param);
    layer.SetUp(bottom_vec, top_vec);
    SetData(&rois, {2, 0, 0, 1, 1});
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("roi_batch_ind < batch_size"));
    SetData(&rois, {-1, 0, 0, 1, 1});
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("roi_batch_ind >= 0"));
    Kessra::set_mode(Kessra::CPU);
  }
  // The loop has put the mode back to CPU. A valid region lets Forward succeed, so the failure
  // that follows belongs to the CPU backward pass alone.
  SetData(&rois, {0, 0, 0, 1, 1});
  ROIPoolingLayer<float> layer(param);
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_DEATH(layer.Backward(top_vec, {true, false}, bottom_vec),
               "Not Implemented Yet");
  // The kernels step through the regions by 5 values.
  Kessra::set_mode(Kessra::GPU);
  std::vector<Blob<float>*> wide_vec{&map, &wide};
  ROIPoolingLayer<float> gpu_layer(param);
  // SetUp accepts rows of 6 values; the refusal comes in Forward. Stepping by 5 through such rows,
  // a second region would start at the sixth value of the first.
  gpu_layer.SetUp(wide_vec, top_vec);
  EXPECT_DEATH(gpu_layer.Forward(wide_vec, top_vec),
               "ROIPooling regions must have rows of 5 values");
  Kessra::set_mode(Kessra::CPU);
}

}  // namespace
}  // namespace kessra
