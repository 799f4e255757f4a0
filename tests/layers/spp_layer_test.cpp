/*
 * Checks spatial pyramid pooling, where level l cuts each channel into 2^l x 2^l bins and the
 * levels are joined into one vector per item. The settings of a level are tested directly through
 * GetPoolingParam; the other tests build an SPPRig, which has the layer set up by the time its
 * constructor returns, and then run forward and, where needed, backward. Expected values come from
 * separate pooling layers, from maxima taken by hand or from small worked gradients.
 * VisibleSPPLayer exposes the inner layers so that pointer comparison can tell a kept level from a
 * rebuilt one.
 */
#include "kessra/layers/spp_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// Shows the inner pooling layers, so that a test can tell a rebuild.
template <typename Dtype>
class VisibleSPPLayer : public SPPLayer<Dtype> {
 public:
  explicit VisibleSPPLayer(const LayerParameter& param)
      : SPPLayer<Dtype>(param) {}
  const std::vector<std::shared_ptr<PoolingLayer<Dtype>>>& pool_layers() const {
    return this->pool_layers_;
  }
};

// Owns the blobs and the layer, and finishes set-up in its constructor, so a death test needs only
// to construct one. The vectors hold the addresses of the rig's own blobs and are filled before
// the constructor body uses them.
template <typename Dtype>
struct SPPRig {
  SPPRig(const std::string& settings, const std::vector<int>& shape,
         Phase phase = TRAIN)
      : bottom(shape) {
    LayerParameter param =
        LayerFromText("type: 'SPP' spp_param { " + settings + " }");
    // The phase is not part of the settings text and has to be in the parameter before the layer
    // is constructed from it.
    param.set_phase(phase);
    layer.reset(new VisibleSPPLayer<Dtype>(param));
    FillGaussian(&bottom, 0, 1);
    layer->SetUp(bottom_vec, top_vec);
  }

  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom};
  std::vector<Blob<Dtype>*> top_vec{&top};
  std::unique_ptr<VisibleSPPLayer<Dtype>> layer;
};

// The window (= stride) and pad of each level along one axis.
TEST(SPPLayerTest, LevelSettingsFollowTheBottom) {
  // A window is the size divided by the bins, rounded up; the pad is half of what the windows
  // overshoot, also rounded up. For 13 at level 2 there are 4 bins: the window is 4, 4 * 4 - 13 =
  // 3 is left over, and the pad is 2. For 10 at level 1 the window is 5 and nothing is left to
  // pad.
  const struct {
    int level, height, width;
    int kernel_h, kernel_w, pad_h, pad_w;
  } cases[] = {
      {0, 13, 13, 13, 13, 0, 0},     {1, 13, 13, 7, 7, 1, 1},
      {2, 13, 13, 4, 4, 2, 2},       {3, 13, 13, 2, 2, 2, 2},
      {1, 13, 10, 7, 5, 1, 0},       {0, 224, 224, 224, 224, 0, 0},
      {1, 224, 224, 112, 112, 0, 0}, {2, 224, 224, 56, 56, 0, 0},
      {3, 224, 224, 28, 28, 0, 0},
  };
  // Not set up on purpose: the result has to follow from the arguments alone.
  SPPLayer<float> layer(LayerParameter{});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " of "
                                      << c.height << " x " << c.width);
    SPPParameter spp;
    spp.set_pool(SPPParameter_PoolMethod_AVE);
    const PoolingParameter pool =
        layer.GetPoolingParam(c.level, c.height, c.width, spp).pooling_param();
    EXPECT_EQ(PoolingParameter_PoolMethod_AVE, pool.pool());
    EXPECT_EQ(c.kernel_h, static_cast<int>(pool.kernel_h()));
    EXPECT_EQ(c.kernel_w, static_cast<int>(pool.kernel_w()));
    EXPECT_EQ(c.kernel_h, static_cast<int>(pool.stride_h()));
    EXPECT_EQ(c.kernel_w, static_cast<int>(pool.stride_w()));
    EXPECT_EQ(c.pad_h, static_cast<int>(pool.pad_h()));
    EXPECT_EQ(c.pad_w, static_cast<int>(pool.pad_w()));
    // The axes can differ, 7 and 5 for 13 x 10, so the single-value fields must stay unset.
    EXPECT_FALSE(pool.has_kernel_size() || pool.has_stride() ||
                 pool.has_pad() || pool.has_global_pooling());
  }
}

template <typename TypeParam>
class SPPLayerModesTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(SPPLayerModesTest, AllModesAndTypes, ModeAndTypeNames);

// Item k of the top: level 0's channel maxima, then level 1's 2 x 2 bins,
// then level 2's 4 x 4 bins, each level in (channel, row, column) order.
TYPED_TEST(SPPLayerModesTest, JoinsTheLevelsInOrder) {
  typedef typename TypeParam::Dtype Dtype;
  SPPRig<Dtype> rig("pyramid_height: 3", {2, 3, 13, 13});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  // Each channel gives 1 + 4 + 16 = 21 values, so an item holds 63.
  ASSERT_EQ((std::vector<int>{2, 3 * 21}), rig.top.shape());
  std::vector<double> expected;
  const struct {
    int kernel, pad, bins;
  } levels[] = {{13, 0, 1}, {7, 1, 2}, {4, 2, 4}};
  std::vector<std::vector<Dtype>> pooled;
  for (const auto& level : levels) {
    const std::string settings =
        "type: 'Pooling' pooling_param { kernel_size: " +
        std::to_string(level.kernel) +
        " stride: " + std::to_string(level.kernel) +
        " pad: " + std::to_string(level.pad) + " }";
    PoolingLayer<Dtype> pooling(LayerFromText(settings));
    Blob<Dtype> out;
    std::vector<Blob<Dtype>*> out_vec{&out};
    pooling.SetUp(rig.bottom_vec, out_vec);
    pooling.Forward(rig.bottom_vec, out_vec);
    ASSERT_EQ((std::vector<int>{2, 3, level.bins, level.bins}), out.shape());
    pooled.push_back(Data(out));
  }
  for (int n = 0; n < 2; ++n) {
    for (const std::vector<Dtype>& level : pooled) {
      // A pooled blob lists all of item 0 before item 1, while the top keeps the levels of one
      // item together. So each item takes its own half of each level: level 1 has 24 values, of
      // which item 1 takes 12 to 23.
      const std::size_t per_item = level.size() / 2;
      expected.insert(expected.end(), level.begin() + n * per_item,
                      level.begin() + (n + 1) * per_item);
    }
  }
  EXPECT_TRUE(ValuesNear(expected, Data(rig.top), 0));
}

// Levels rebuild only when the bottom's shape changes, the batch size
// included; the top follows.
TYPED_TEST(SPPLayerModesTest, RebuildsTheLevelsOnlyForANewShape) {
  typedef typename TypeParam::Dtype Dtype;
  SPPRig<Dtype> rig("pyramid_height: 2 pool: AVE", {2, 3, 8, 8});
  const PoolingLayer<Dtype>* first = rig.layer->pool_layers()[1].get();
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ(first, rig.layer->pool_layers()[1].get());
  // Only the batch size changes, from 2 to 3.
  rig.bottom.Reshape(3, 3, 8, 8);
  FillGaussian(&rig.bottom, 0, 1);
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_NE(first, rig.layer->pool_layers()[1].get());
  EXPECT_EQ((std::vector<int>{3, 15}), rig.top.shape());
  const PoolingLayer<Dtype>* second = rig.layer->pool_layers()[1].get();
  rig.bottom.Reshape(3, 3, 11, 6);
  FillGaussian(&rig.bottom, 0, 1);
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_NE(second, rig.layer->pool_layers()[1].get());
  // The shape is still 3 x 15, since the number of bins does not depend on the bottom's size. Only
  // the pointer check above shows that the levels were rebuilt for 11 x 6.
  EXPECT_EQ((std::vector<int>{3, 15}), rig.top.shape());
}

// One level pools each channel whole and keeps four axes.
TYPED_TEST(SPPLayerModesTest, OneLevelKeepsFourAxes) {
  typedef typename TypeParam::Dtype Dtype;
  SPPRig<Dtype> rig("pyramid_height: 1", {2, 3, 4, 5});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ((std::vector<int>{2, 3, 1, 1}), rig.top.shape());
  std::vector<double> maxima;
  for (int p = 0; p < 6; ++p) {
    // Planes are 4 * 5 = 20 values and follow one another by item, then channel, the same order as
    // the top's 6 values.
    const Dtype* plane = rig.bottom.cpu_data() + p * 20;
    maxima.push_back(*std::max_element(plane, plane + 20));
  }
  EXPECT_TRUE(ValuesNear(maxima, Data(rig.top), 0));
}

// The bottom's gradient sums every level's gradient for its copy.
TYPED_TEST(SPPLayerModesTest, BackwardSumsTheLevels) {
  typedef typename TypeParam::Dtype Dtype;
  SPPRig<Dtype> rig("pyramid_height: 2 pool: AVE", {1, 1, 4, 4});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  // The first value belongs to level 0, the other four to the 2 x 2 bins of level 1. The upper
  // left bin gets 16 / 16 + 4 / 4 = 2, the lower right one 16 / 16 + 20 / 4 = 6.
  SetDiff(&rig.top, {16, 4, 8, 12, 20});
  rig.layer->Backward(rig.top_vec, std::vector<bool>{true}, rig.bottom_vec);
  // Level 0 gives every element 1, level 1 a quarter of its bin's value.
  EXPECT_TRUE(ValuesNear(
      std::vector<double>{2, 2, 3, 3, 2, 2, 3, 3, 4, 4, 6, 6, 4, 4, 6, 6},
      Diff(rig.bottom), 1e-6));
  // The 7s must survive a pass whose flag is false.
  SetDiff(&rig.bottom, std::vector<double>(16, 7));
  rig.layer->Backward(rig.top_vec, std::vector<bool>{false}, rig.bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(16, 7), Diff(rig.bottom), 0));
}

// In a net that only infers, stochastic levels give the weighted mean, the
// same at every pass; in training they sample.
TEST(SPPLayerTest, TestPhasePoolsDeterministically) {
  // The CPU has no stochastic pass, so both phases are tried on the GPU.
  Kessra::set_mode(Kessra::GPU);
  SPPRig<float> rig("pyramid_height: 1 pool: STOCHASTIC", {1, 1, 1, 2}, TEST);
  SetData(&rig.bottom, {1, 3});
  for (int pass = 0; pass < 3; ++pass) {
    rig.layer->Forward(rig.bottom_vec, rig.top_vec);
    // Each value is weighted by its share of the sum: (1 * 1 + 3 * 3) / (1 + 3) = 2.5. A plain
    // mean would give 2, a sample 1 or 3.
    EXPECT_TRUE(ValuesNear(std::vector<double>{2.5}, Data(rig.top), 1e-6));
  }
  SPPRig<float> train("pyramid_height: 1 pool: STOCHASTIC", {1, 1, 1, 2});
  SetData(&train.bottom, {1, 3});
  train.layer->Forward(train.bottom_vec, train.top_vec);
  const float value = train.top.cpu_data()[0];
  // Sampling picks one of the two inputs at random, so either is right, but no mixture of them is.
  EXPECT_TRUE(value == 1 || value == 3) << value;
  Kessra::set_mode(Kessra::CPU);
}

TEST(SPPLayerDeathTest, RefusesBadSettingsAndBottoms) {
  // Level 3 of 13 has window 2 and pad 2, and level 1 of height 1 has window 1 and pad 1; a pad
  // must be smaller than its window. Without a pyramid height there are no levels, so the inner
  // split gets no tops. Stochastic pooling of 5 x 5 fails at level 1, where window 3 overshoots by
  // 1 and needs a pad of 1.
  const struct {
    const char* settings;
    std::vector<int> bottom;
    const char* message;
  } cases[] = {
      {"pyramid_height: 4",
       {1, 1, 13, 13},
       "Check failed: pad_h_ < kernel_h_ \\(2 vs. 2\\)"},
      {"pyramid_height: 2",
       {1, 1, 1, 8},
       "Check failed: pad_h_ < kernel_h_ \\(1 vs. 1\\)"},
      {"",
       {1, 1, 13, 13},
       "Split Layer produces at least 1 top blob\\(s\\) as output."},
      {"pyramid_height: 2",
       {1, 1, 0, 4},
       "Check failed: bottom_h_ > 0 \\(0 vs. 0\\) Input dimensions cannot be "
       "zero."},
      {"pyramid_height: 2",
       {1, 1, 4, 0},
       "Check failed: bottom_w_ > 0 \\(0 vs. 0\\) Input dimensions cannot be "
       "zero."},
      {"pyramid_height: 1",
       {1, 4, 4},
       "Check failed: 4 == bottom\\[0\\]->num_axes\\(\\) \\(4 vs. 3\\) Input "
       "must have 4 axes, corresponding to \\(num, channels, height, "
       "width\\)"},
      {"pyramid_height: 2 pool: STOCHASTIC",
       {1, 1, 5, 5},
       "Padding implemented only for average and max pooling."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_DEATH(SPPRig<float>(c.settings, c.bottom), c.message);
  }
}

// Stochastic levels without padding have only GPU passes.
TEST(SPPLayerDeathTest, StochasticStopsOnTheCPU) {
  Kessra::set_mode(Kessra::CPU);
  // 16 divides evenly by 1, 2 and 4 bins, so no level needs padding and set-up passes; the stop
  // comes from the missing CPU pass.
  EXPECT_DEATH(
      {
        SPPRig<float> rig("pyramid_height: 3 pool: STOCHASTIC", {1, 1, 16, 16});
        rig.layer->Forward(rig.bottom_vec, rig.top_vec);
      },
      "Not Implemented Yet");
}

}  // namespace
}  // namespace kessra
