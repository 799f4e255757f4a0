#include "kessra/layers/pooling_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/util/device_alternate.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// A pooling layer of the given settings set up on a bottom of the given
// shape and values (none: left unallocated), with `num_tops` tops.
template <typename Dtype>
struct PoolingRig {
  PoolingRig(const std::string& settings, const std::vector<int>& shape,
             const std::vector<double>& values = {}, int num_tops = 1,
             Phase phase = TRAIN)
      : bottom(shape) {
    if (!values.empty()) SetData(&bottom, values);
    for (int i = 0; i < num_tops; ++i) {
      tops.emplace_back(new Blob<Dtype>());
      top_vec.push_back(tops.back().get());
    }
    LayerParameter param = LayerFromText(
        "type: 'Pooling' pooling_param { engine: KESSRA " + settings + " }");
    param.set_phase(phase);
    layer = LayerRegistry<Dtype>::CreateLayer(param);
    layer->SetUp(bottom_vec, top_vec);
  }

  void Forward() { layer->Forward(bottom_vec, top_vec); }
  void Backward(const std::vector<double>& top_diff) {
    SetDiff(tops[0].get(), top_diff);
    layer->Backward(top_vec, std::vector<bool>{true}, bottom_vec);
  }

  Blob<Dtype> bottom;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom};
  std::vector<std::unique_ptr<Blob<Dtype>>> tops;
  std::vector<Blob<Dtype>*> top_vec;
  shared_ptr<Layer<Dtype>> layer;
};

template <typename TypeParam>
class PoolingLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(PoolingLayerTest, AllModesAndTypes, ModeAndTypeNames);

// The output plane's size for the windows, strides and pads of the
// examples, the last window never starting in the trailing padding.
TYPED_TEST(PoolingLayerTest, ShapesTheTopByTheWindowRule) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    const char* settings;
    std::vector<int> bottom;
    std::vector<int> top;
  } cases[] = {
      {"kernel_size: 3 stride: 2", {1, 1, 7, 7}, {1, 1, 3, 3}},
      {"kernel_size: 3 stride: 2", {1, 1, 6, 6}, {1, 1, 3, 3}},
      {"kernel_size: 2 stride: 2 pad: 1", {1, 1, 5, 5}, {1, 1, 3, 3}},
      {"kernel_size: 3 stride: 2 pad: 1", {1, 1, 6, 6}, {1, 1, 4, 4}},
      {"kernel_size: 1 stride: 2", {1, 1, 4, 4}, {1, 1, 3, 3}},
      {"kernel_h: 3 kernel_w: 2 stride_h: 2 stride_w: 1",
       {2, 3, 7, 4},
       {2, 3, 3, 3}},
      {"global_pooling: true", {2, 3, 7, 9}, {2, 3, 1, 1}},
      // A window one stride or more past the padded input leaves no output.
      {"kernel_size: 4 stride: 2", {1, 2, 1, 5}, {1, 2, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    PoolingRig<Dtype> rig(c.settings, c.bottom, {}, 1);
    EXPECT_EQ(c.top, rig.tops[0]->shape());
  }
}

// Global pooling takes its window from the bottom at every reshape.
TYPED_TEST(PoolingLayerTest, GlobalWindowFollowsTheBottom) {
  typedef typename TypeParam::Dtype Dtype;
  PoolingRig<Dtype> rig("global_pooling: true", {1, 1, 7, 9});
  rig.bottom.Reshape(1, 1, 10, 12);
  std::vector<double> values(120, 0);
  values[119] = 5;
  SetData(&rig.bottom, values);
  rig.Forward();
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), rig.tops[0]->shape());
  EXPECT_TRUE(ValuesNear(std::vector<double>{5}, Data(*rig.tops[0]), 0));
}

// Ties go to the first maximum in row-major order; the mask top holds the
// plane-local positions and the gradient goes to them.
TYPED_TEST(PoolingLayerTest, MaxTakesTheFirstMaximumAndRoutesToIt) {
  typedef typename TypeParam::Dtype Dtype;
  // Two planes of 4 x 5; the second is the first plus 10.
  const std::vector<double> plane = {1, 2, 5, 2, 3,   //
                                     9, 4, 1, 4, 8,   //
                                     1, 2, 5, 6, 1,   //
                                     2, 1, 6, 6, 7};  //
  std::vector<double> values = plane;
  for (double v : plane) values.push_back(v + 10);
  for (int num_tops : {1, 2}) {
    SCOPED_TRACE(num_tops);
    PoolingRig<Dtype> rig("kernel_size: 2 stride: 2", {1, 2, 4, 5}, values,
                          num_tops);
    rig.Forward();
    EXPECT_TRUE(ValuesNear(
        std::vector<double>{9, 5, 8, 2, 6, 7, 19, 15, 18, 12, 16, 17},
        Data(*rig.tops[0]), 0));
    if (num_tops == 2) {
      EXPECT_TRUE(ValuesNear(
          std::vector<double>{5, 2, 9, 11, 13, 19, 5, 2, 9, 11, 13, 19},
          Data(*rig.tops[1]), 0));
    }
    rig.Backward({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    std::vector<double> expected(40, 0);
    const int positions[] = {5, 2, 9, 11, 13, 19};
    for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < 6; ++i)
        expected[p * 20 + positions[i]] = p * 6 + i + 1;
    }
    EXPECT_TRUE(ValuesNear(expected, Diff(rig.bottom), 0));
  }
}

// Overlapping windows that choose the same element add their gradients.
TYPED_TEST(PoolingLayerTest, MaxAddsTheGradientsOfOverlappingWindows) {
  typedef typename TypeParam::Dtype Dtype;
  PoolingRig<Dtype> rig("kernel_size: 2 stride: 1", {1, 1, 3, 3},
                        {0, 0, 0, 0, 9, 0, 0, 0, 0});
  rig.Forward();
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{9, 9, 9, 9}, Data(*rig.tops[0]), 0));
  rig.Backward({1, 2, 3, 4});
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0, 0, 0, 10, 0, 0, 0, 0},
                         Diff(rig.bottom), 0));
}

// A window without a value above -FLT_MAX (NaNs, -FLT_MAX, minus infinity)
// or wholly past the input keeps -FLT_MAX with position -1 and takes no
// gradient.
TYPED_TEST(PoolingLayerTest, MaxWindowWithoutASelectableValue) {
  typedef typename TypeParam::Dtype Dtype;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  PoolingRig<Dtype> rig("kernel_h: 1 kernel_w: 2 stride_h: 1 stride_w: 3",
                        {1, 1, 3, 4},
                        {nan, nan, 0, 1,        //
                         -FLT_MAX, -inf, 5, 6,  //
                         nan, 2, 7, 8},
                        2);
  rig.Forward();
  const double lowest = static_cast<Dtype>(-FLT_MAX);
  EXPECT_TRUE(ValuesNear(std::vector<double>{lowest, 1, lowest, 6, 2, 8},
                         Data(*rig.tops[0]), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{-1, 3, -1, 7, 9, 11},
                         Data(*rig.tops[1]), 0));
  rig.Backward({1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 0, 0, 2, 0, 0, 0, 4, 0, 5, 0, 6},
                 Diff(rig.bottom), 0));
}

// At the borders AVE divides by the window's rows inside the input and the
// padding, cut one pad past the input's far edge.
TYPED_TEST(PoolingLayerTest, AveCountsPaddedCellsUpToOnePadPastTheEdge) {
  typedef typename TypeParam::Dtype Dtype;
  PoolingRig<Dtype> rig(
      "pool: AVE kernel_h: 3 kernel_w: 1 stride_h: 2 stride_w: 1 pad_h: 1 "
      "pad_w: 0",
      {1, 1, 6, 1}, {1, 1, 1, 1, 1, 1});
  rig.Forward();
  EXPECT_EQ((std::vector<int>{1, 1, 4, 1}), rig.tops[0]->shape());
  EXPECT_TRUE(ValuesNear(std::vector<double>{2.0 / 3, 1, 1, 0.5},
                         Data(*rig.tops[0]), 1e-6));
  rig.Backward({3, 6, 9, 4});
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, 1 + 2, 2, 2 + 3, 3, 3 + 2},
                         Diff(rig.bottom), 1e-6));
}

// A window wholly past the input has nothing to average: 0, and no
// gradient, where a division by its size of 0 would give NaN.
TYPED_TEST(PoolingLayerTest, AveWindowOutsideTheInputGivesZero) {
  typedef typename TypeParam::Dtype Dtype;
  PoolingRig<Dtype> rig("pool: AVE kernel_size: 1 stride: 2", {1, 1, 3, 3},
                        {1, 2, 3, 4, 5, 6, 7, 8, 9});
  rig.Forward();
  // Rows and columns 0 and 2 of the input; no third window.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 3, 7, 9}, Data(*rig.tops[0]), 0));
  // Height and width 4: the third window starts at row and column 4, right
  // past the input, and its size comes out 0.
  std::vector<double> values(16);
  for (int i = 0; i < 16; ++i) values[i] = i + 1;
  PoolingRig<Dtype> past("pool: AVE kernel_size: 1 stride: 2", {1, 1, 4, 4},
                         values);
  past.Forward();
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, 3, 0, 9, 11, 0, 0, 0, 0},
                         Data(*past.tops[0]), 0));
  past.Backward({1, 1, 1, 1, 1, 1, 1, 1, 1});
  std::vector<double> expected(16, 0);
  expected[0] = expected[2] = expected[8] = expected[10] = 1;
  EXPECT_TRUE(ValuesNear(expected, Diff(past.bottom), 0));
}

// A plane of no columns still has windows over its padding; they read
// nothing.
TYPED_TEST(PoolingLayerTest, WindowsOfAnEmptyPlaneLieInThePadding) {
  typedef typename TypeParam::Dtype Dtype;
  PoolingRig<Dtype> max("kernel_size: 3 stride: 2 pad: 1", {1, 1, 2, 0}, {}, 2);
  max.Forward();
  ASSERT_EQ((std::vector<int>{1, 1, 2, 1}), max.tops[0]->shape());
  const double lowest = static_cast<Dtype>(-FLT_MAX);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{lowest, lowest}, Data(*max.tops[0]), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{-1, -1}, Data(*max.tops[1]), 0));
  PoolingRig<Dtype> ave("pool: AVE kernel_size: 3 stride: 2 pad: 1",
                        {1, 1, 2, 0});
  ave.Forward();
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0}, Data(*ave.tops[0]), 0));
}

TYPED_TEST(PoolingLayerTest, BackwardWithoutPropagationLeavesTheDiff) {
  typedef typename TypeParam::Dtype Dtype;
  for (const char* settings : {"kernel_size: 2", "pool: AVE kernel_size: 2"}) {
    PoolingRig<Dtype> rig(settings, {1, 1, 2, 2}, {1, 2, 3, 4});
    rig.Forward();
    SetDiff(&rig.bottom, {7, 7, 7, 7});
    SetDiff(rig.tops[0].get(), {1});
    rig.layer->Backward(rig.top_vec, std::vector<bool>{false}, rig.bottom_vec);
    EXPECT_TRUE(
        ValuesNear(std::vector<double>{7, 7, 7, 7}, Diff(rig.bottom), 0));
  }
}

// ---- The CPU loops against a plain reference --------------------------------

// Pooling written the plainest way: every window visited element by element
// in row-major order. MAX keeps the first value strictly above the running
// maximum, which starts at -FLT_MAX with position -1; AVE adds from 0 and
// divides by the window's size counted up to one pad past the far edge.
template <typename Dtype>
struct ReferencePooling {
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w;
  int height, width, pooled_height, pooled_width;

  // The clipped window of output (ph, pw) and, for AVE, its size.
  void Window(int ph, int pw, int* hs, int* he, int* ws, int* we, int* size,
              bool ave) const {
    *hs = ph * stride_h - pad_h;
    *ws = pw * stride_w - pad_w;
    *he = std::min(*hs + kernel_h, ave ? height + pad_h : height);
    *we = std::min(*ws + kernel_w, ave ? width + pad_w : width);
    *size = (*he - *hs) * (*we - *ws);
    *hs = std::max(*hs, 0);
    *ws = std::max(*ws, 0);
    *he = std::min(*he, height);
    *we = std::min(*we, width);
  }

  void MaxPlane(const Dtype* in, Dtype* out, int* mask) const {
    for (int ph = 0; ph < pooled_height; ++ph) {
      for (int pw = 0; pw < pooled_width; ++pw) {
        int hs, he, ws, we, size;
        Window(ph, pw, &hs, &he, &ws, &we, &size, false);
        Dtype best = static_cast<Dtype>(-FLT_MAX);
        int index = -1;
        for (int h = hs; h < he; ++h) {
          for (int w = ws; w < we; ++w) {
            if (in[h * width + w] > best) {
              best = in[h * width + w];
              index = h * width + w;
            }
          }
        }
        out[ph * pooled_width + pw] = best;
        mask[ph * pooled_width + pw] = index;
      }
    }
  }

  void AvePlane(const Dtype* in, Dtype* out) const {
    for (int ph = 0; ph < pooled_height; ++ph) {
      for (int pw = 0; pw < pooled_width; ++pw) {
        int hs, he, ws, we, size;
        Window(ph, pw, &hs, &he, &ws, &we, &size, true);
        Dtype sum = 0;
        for (int h = hs; h < he; ++h) {
          for (int w = ws; w < we; ++w) sum += in[h * width + w];
        }
        out[ph * pooled_width + pw] =
            hs < he && ws < we ? sum / static_cast<Dtype>(size) : Dtype(0);
      }
    }
  }

  void AveBackPlane(const Dtype* top_diff, Dtype* bottom_diff) const {
    for (int ph = 0; ph < pooled_height; ++ph) {
      for (int pw = 0; pw < pooled_width; ++pw) {
        int hs, he, ws, we, size;
        Window(ph, pw, &hs, &he, &ws, &we, &size, true);
        if (hs >= he || ws >= we) continue;
        const Dtype share =
            top_diff[ph * pooled_width + pw] / static_cast<Dtype>(size);
        for (int h = hs; h < he; ++h) {
          for (int w = ws; w < we; ++w) bottom_diff[h * width + w] += share;
        }
      }
    }
  }
};

template <typename Dtype>
ReferencePooling<Dtype> ReferenceFor(const PoolingParameter& p,
                                     const Blob<Dtype>& bottom,
                                     const Blob<Dtype>& top) {
  const bool square = p.has_kernel_size();
  return ReferencePooling<Dtype>{
      static_cast<int>(square ? p.kernel_size() : p.kernel_h()),
      static_cast<int>(square ? p.kernel_size() : p.kernel_w()),
      static_cast<int>(p.has_stride_h() ? p.stride_h() : p.stride()),
      static_cast<int>(p.has_stride_w() ? p.stride_w() : p.stride()),
      static_cast<int>(p.has_pad_h() ? p.pad_h() : p.pad()),
      static_cast<int>(p.has_pad_w() ? p.pad_w() : p.pad()),
      bottom.height(),
      bottom.width(),
      top.height(),
      top.width()};
}

// Equal to the bit but for the payload of a NaN: the sign of a zero counts.
template <typename Dtype>
::testing::AssertionResult SameValues(const std::vector<Dtype>& expected,
                                      const Dtype* actual) {
  for (size_t i = 0; i < expected.size(); ++i) {
    const Dtype e = expected[i], a = actual[i];
    const bool same = (std::isnan(e) && std::isnan(a)) ||
                      (e == a && std::signbit(e) == std::signbit(a));
    if (!same) {
      return ::testing::AssertionFailure()
             << "at " << i << ": expected " << e << ", got " << a;
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename Dtype>
class PoolingLoopsTest : public ::testing::Test {};
TYPED_TEST_SUITE(PoolingLoopsTest, FloatAndDouble);

// Bottom values that tie often and include -0, NaN, minus infinity and
// -FLT_MAX. With `blocks`, half of the aligned 3 x 3 blocks hold one of
// those four throughout, so that whole windows have nothing above -FLT_MAX
// (position -1) or tie on -0.
template <typename Dtype>
void FillPoolingValues(Blob<Dtype>* bottom, bool blocks, std::mt19937* engine) {
  const Dtype nan = std::numeric_limits<Dtype>::quiet_NaN();
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  const Dtype specials[] = {Dtype(-0.0), nan, -inf,
                            static_cast<Dtype>(-FLT_MAX)};
  std::uniform_int_distribution<int> pick(0, 39), block_kind(0, 7);
  const int H = bottom->height(), W = bottom->width();
  const int block_rows = (H + 2) / 3, block_cols = (W + 2) / 3;
  std::vector<int> kinds(static_cast<size_t>(bottom->num()) *
                         bottom->channels() * block_rows * block_cols);
  for (int& kind : kinds) kind = blocks ? block_kind(*engine) : 4;
  Dtype* data = bottom->mutable_cpu_data();
  for (int i = 0; i < bottom->count(); ++i) {
    const int plane = i / (H * W), h = i / W % H, w = i % W;
    const int kind =
        kinds[(static_cast<size_t>(plane) * block_rows + h / 3) * block_cols +
              w / 3];
    const int k = pick(*engine);
    data[i] = kind < 4 ? specials[kind]
              : k < 4  ? specials[k]
                       : static_cast<Dtype>(k % 5 - 2);
  }
}

// The windows with loops of their own (2 x 2 and 3 x 3 at column stride 2,
// and the tiling windows of the backward MAX) and some without, over planes
// whose width leaves no interior, a short one or a long one, whose far
// windows the edge cuts, with and without padding, and batches big enough to
// be split across workers. The widths give 2 x 2 rows of 24, 16, 12, 10, 7,
// 4, 2 and 1 outputs, each whole and with a last window the edge cuts, so
// that every vector step and the scalar rest run; planes whose rows hold
// whole groups of four outputs take them in pairs across rows, with an odd
// group left at the end of some, by steps worked out once per pass or, for
// the 66 x 64 plane, which has too many, as they go. MAX (both mask forms)
// and the forward AVE must equal the reference exactly; so must the
// backward MAX, the backward AVE where the windows tile the plane, and
// elsewhere, where overlapping windows add their shares in another order,
// to rounding. Some top gradients are -0, which lands as +0.
TYPED_TEST(PoolingLoopsTest, EqualAPlainReference) {
  typedef TypeParam Dtype;
  const char* windows[] = {
      "kernel_size: 2 stride: 2",
      "kernel_size: 2 stride: 2 pad: 1",
      "kernel_size: 2 stride_h: 1 stride_w: 2",
      "kernel_size: 3 stride: 2",
      "kernel_size: 3 stride: 2 pad: 1",
      "kernel_size: 3 stride: 2 pad: 2",
      "kernel_size: 3 stride_h: 3 stride_w: 2 pad_h: 0 pad_w: 1",
      "kernel_size: 3 stride: 3",
      "kernel_size: 3 stride: 3 pad: 1",
      "kernel_size: 3 stride: 1 pad: 1",
      "kernel_h: 2 kernel_w: 3 stride: 2",
  };
  const std::vector<std::vector<int>> shapes = {
      {1, 1, 1, 1},     {2, 1, 2, 3},  {1, 2, 3, 4},   {1, 1, 5, 7},
      {2, 3, 8, 12},    {1, 2, 9, 25}, {1, 1, 13, 40}, {3, 2, 6, 33},
      {16, 40, 24, 24}, {1, 2, 4, 48}, {2, 1, 5, 47},  {1, 2, 6, 32},
      {1, 1, 5, 31},    {2, 2, 4, 20}, {1, 1, 7, 19},  {1, 2, 4, 14},
      {1, 1, 3, 13},    {2, 1, 6, 4},  {1, 1, 2, 2},   {1, 2, 6, 8},
      {2, 1, 10, 24},   {1, 1, 66, 64}};
  Kessra::set_mode(Kessra::CPU);
  for (const char* window : windows) {
    for (const std::vector<int>& shape : shapes) {
      for (const char* method : {"MAX", "AVE"}) {
        for (int num_tops : {1, 2}) {
          for (bool blocks : {false, true}) {
            if (std::string(method) == "AVE" && num_tops == 2) continue;
            const std::string settings =
                std::string("pool: ") + method + " " + window;
            PoolingRig<Dtype> rig(settings, shape, {}, num_tops);
            SCOPED_TRACE(settings + " on " + rig.bottom.shape_string() + ", " +
                         std::to_string(num_tops) + " top(s)" +
                         (blocks ? ", uniform blocks" : ""));
            std::mt19937 engine(kTestSeed);
            FillPoolingValues(&rig.bottom, blocks, &engine);
            const Dtype* data = rig.bottom.cpu_data();
            rig.Forward();
            const Blob<Dtype>& top = *rig.tops[0];
            // Windows wider than the padded plane leave no output.
            if (top.count() == 0) continue;
            const ReferencePooling<Dtype> geometry = ReferenceFor<Dtype>(
                rig.layer->layer_param().pooling_param(), rig.bottom, top);
            const int planes = shape[0] * shape[1];
            const int plane = shape[2] * shape[3];
            const int pooled = top.height() * top.width();
            std::vector<Dtype> out(top.count());
            std::vector<Dtype> bottom_diff(rig.bottom.count());
            std::vector<int> mask(top.count());
            std::uniform_real_distribution<double> gradient(-1, 1);
            std::vector<double> top_diff(top.count());
            for (double& d : top_diff) d = gradient(engine);
            for (size_t i = 0; i < top_diff.size(); i += 5) top_diff[i] = -0.0;
            for (int q = 0; q < planes; ++q) {
              if (std::string(method) == "MAX") {
                geometry.MaxPlane(data + q * plane, &out[q * pooled],
                                  &mask[q * pooled]);
              } else {
                geometry.AvePlane(data + q * plane, &out[q * pooled]);
              }
            }
            EXPECT_TRUE(SameValues(out, top.cpu_data()));
            if (num_tops == 2) {
              EXPECT_TRUE(
                  SameValues(std::vector<Dtype>(mask.begin(), mask.end()),
                             rig.tops[1]->cpu_data()));
            }
            // A stale gradient shows wherever the pass leaves an element out.
            Dtype* stale = rig.bottom.mutable_cpu_diff();
            for (int i = 0; i < rig.bottom.count(); ++i) stale[i] = Dtype(77);
            rig.Backward(top_diff);
            for (int q = 0; q < planes; ++q) {
              const Dtype* diff = top.cpu_diff() + q * pooled;
              Dtype* dst = &bottom_diff[q * plane];
              if (std::string(method) == "MAX") {
                for (int i = 0; i < pooled; ++i) {
                  const int index = mask[q * pooled + i];
                  if (index >= 0) dst[index] += diff[i];
                }
              } else {
                geometry.AveBackPlane(diff, dst);
              }
            }
            const bool tiles = geometry.kernel_h == geometry.stride_h &&
                               geometry.kernel_w == geometry.stride_w;
            if (std::string(method) == "MAX" || tiles) {
              EXPECT_TRUE(SameValues(bottom_diff, rig.bottom.cpu_diff()));
            } else {
              EXPECT_TRUE(ValuesNear(
                  std::vector<double>(bottom_diff.begin(), bottom_diff.end()),
                  Diff(rig.bottom), 1e-6));
            }
          }
        }
      }
    }
  }
}

// A mask top may have been changed since the forward pass: its entries route
// the gradient wherever they point, into another window or twice to one
// element, even over windows that tile the plane.
TYPED_TEST(PoolingLoopsTest, AMaskTopRoutesWhatItHolds) {
  typedef TypeParam Dtype;
  Kessra::set_mode(Kessra::CPU);
  PoolingRig<Dtype> rig("kernel_size: 2 stride: 2", {1, 1, 4, 4},
                        std::vector<double>(16, 1), 2);
  rig.Forward();
  SetData(rig.tops[1].get(), {5, 0, 0, -1});
  SetDiff(&rig.bottom, std::vector<double>(16, 7));
  rig.Backward({1, 2, 3, 4});
  std::vector<double> expected(16, 0);
  expected[0] = 2 + 3;
  expected[5] = 1;
  EXPECT_TRUE(ValuesNear(expected, Diff(rig.bottom), 0));
}

// ---- The GPU passes against the CPU passes ----------------------------------

template <typename Dtype>
class PoolingModesTest : public ::testing::Test {};
TYPED_TEST_SUITE(PoolingModesTest, FloatAndDouble);

// Small integer values make ties in nearly every MAX window and exact AVE
// sums; the table covers pads, strides below and above the window, windows
// cut by the far edges or past them, and both mask forms.
TYPED_TEST(PoolingModesTest, GPUModeGivesTheCPUResults) {
  typedef TypeParam Dtype;
  const struct {
    const char* settings;
    std::vector<int> shape;
    int num_tops;
  } cases[] = {
      {"kernel_size: 2 stride: 2", {2, 3, 8, 8}, 1},
      {"kernel_size: 2 stride: 2", {2, 3, 7, 9}, 2},
      {"kernel_size: 3 stride: 2", {1, 2, 9, 8}, 1},
      {"kernel_size: 3 stride: 1 pad: 1", {1, 2, 6, 7}, 2},
      {"kernel_size: 3 stride: 2 pad: 2", {2, 2, 8, 5}, 1},
      {"kernel_h: 2 kernel_w: 4 stride_h: 3 stride_w: 1 pad_h: 1 pad_w: 3",
       {1, 3, 7, 10},
       2},
      {"kernel_size: 1 stride: 3", {1, 2, 7, 8}, 2},
      {"global_pooling: true", {2, 3, 5, 4}, 2},
      {"pool: AVE kernel_size: 2 stride: 2", {2, 3, 8, 8}, 1},
      {"pool: AVE kernel_size: 3 stride: 2", {1, 2, 9, 8}, 1},
      {"pool: AVE kernel_size: 3 stride: 1 pad: 1", {1, 2, 6, 7}, 1},
      {"pool: AVE kernel_size: 3 stride: 2 pad: 2", {2, 2, 8, 5}, 1},
      {"pool: AVE kernel_h: 2 kernel_w: 4 stride_h: 3 stride_w: 1 pad_h: 1 "
       "pad_w: 3",
       {1, 3, 7, 10},
       1},
      {"pool: AVE kernel_size: 1 stride: 3", {1, 2, 7, 8}, 1},
      {"pool: AVE kernel_size: 2 stride: 5 pad: 1", {1, 2, 7, 8}, 1},
      {"pool: AVE global_pooling: true", {2, 3, 5, 4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom(c.shape);
    std::mt19937 engine(kTestSeed);
    std::uniform_int_distribution<int> small(0, 2);
    for (int i = 0; i < bottom.count(); ++i) {
      bottom.mutable_cpu_data()[i] = static_cast<Dtype>(small(engine));
    }
    const LayerParameter param =
        LayerFromText("type: 'Pooling' pooling_param { engine: KESSRA " +
                      std::string(c.settings) + " }");
    shared_ptr<Layer<Dtype>> cpu = LayerRegistry<Dtype>::CreateLayer(param);
    shared_ptr<Layer<Dtype>> gpu = LayerRegistry<Dtype>::CreateLayer(param);
    EXPECT_TRUE(RunsNear(
        RunLayer<Dtype>(cpu.get(), {&bottom}, c.num_tops, Kessra::CPU),
        RunLayer<Dtype>(gpu.get(), {&bottom}, c.num_tops, Kessra::GPU), 1e-6));
  }
}

// ---- Stochastic pooling (GPU mode only) -------------------------------------

template <typename Dtype>
class StochasticPoolingTest : public ::testing::Test {
 protected:
  StochasticPoolingTest() {
    Kessra::set_mode(Kessra::GPU);
    Kessra::set_random_seed(kTestSeed);
  }
  ~StochasticPoolingTest() override { Kessra::set_mode(Kessra::CPU); }
};
TYPED_TEST_SUITE(StochasticPoolingTest, FloatAndDouble);

// Every output is an element of its window, and the gradient goes to that
// element alone.
TYPED_TEST(StochasticPoolingTest, TrainingTakesAnElementOfTheWindow) {
  typedef TypeParam Dtype;
  Blob<Dtype> source(std::vector<int>{2, 3, 6, 5});
  FillUniform(&source, 0.1, 1);
  PoolingRig<Dtype> rig("pool: STOCHASTIC kernel_size: 3 stride: 2",
                        source.shape(), AsDoubles(Data(source)));
  ASSERT_EQ((std::vector<int>{2, 3, 3, 2}), rig.tops[0]->shape());
  for (int pass = 0; pass < 5; ++pass) {
    rig.Forward();
    std::vector<double> top_diff(rig.tops[0]->count());
    for (std::size_t i = 0; i < top_diff.size(); ++i) top_diff[i] = i + 1.0;
    rig.Backward(top_diff);
    std::vector<double> expected(rig.bottom.count(), 0);
    const std::vector<Dtype> top = Data(*rig.tops[0]);
    for (int i = 0; i < rig.tops[0]->count(); ++i) {
      const int pw = i % 2, ph = (i / 2) % 3, plane = i / 6;
      bool found = false;
      for (int h = 2 * ph; h < std::min(2 * ph + 3, 6) && !found; ++h) {
        for (int w = 2 * pw; w < std::min(2 * pw + 3, 5) && !found; ++w) {
          const int index = (plane * 6 + h) * 5 + w;
          if (rig.bottom.cpu_data()[index] == top[i]) {
            found = true;
            expected[index] += top_diff[i];
          }
        }
      }
      EXPECT_TRUE(found) << "output " << i << " = " << top[i];
    }
    EXPECT_TRUE(ValuesNear(expected, Diff(rig.bottom), 1e-6));
  }
}

// Element j of a window is drawn with probability value j / window sum.
TYPED_TEST(StochasticPoolingTest, TrainingDrawsInProportionToTheValues) {
  typedef TypeParam Dtype;
  PoolingRig<Dtype> rig("pool: STOCHASTIC kernel_size: 2 stride: 2",
                        {1, 1, 2, 2}, {1, 0, 2, 1});
  int counts[4] = {0, 0, 0, 0};
  const int kDraws = 4000;
  for (int n = 0; n < kDraws; ++n) {
    rig.Forward();
    const Dtype value = rig.tops[0]->cpu_data()[0];
    ASSERT_TRUE(value == 1 || value == 2) << value;
    rig.Backward({1});
    for (int i = 0; i < 4; ++i) counts[i] += rig.bottom.cpu_diff()[i] != 0;
  }
  EXPECT_EQ(0, counts[1]);  // a 0 is never drawn past a positive value
  EXPECT_NEAR(0.25, counts[0] / double(kDraws), 0.03);
  EXPECT_NEAR(0.5, counts[2] / double(kDraws), 0.03);
  EXPECT_NEAR(0.25, counts[3] / double(kDraws), 0.03);
}

// Zeros give the first element; a window whose running sum never reaches
// the threshold (here a NaN) takes its last element rather than keeping
// whatever the top held.
TYPED_TEST(StochasticPoolingTest, TrainingAlwaysTakesAnElement) {
  typedef TypeParam Dtype;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PoolingRig<Dtype> rig("pool: STOCHASTIC kernel_h: 1 kernel_w: 2 stride: 2",
                        {1, 1, 1, 4}, {0, 0, nan, 1});
  for (int pass = 0; pass < 20; ++pass) {
    SetData(rig.tops[0].get(), {42, 42});
    rig.Forward();
    EXPECT_TRUE(ValuesNear(std::vector<double>{0, 1}, Data(*rig.tops[0]), 0));
    rig.Backward({2, 3});
    EXPECT_TRUE(
        ValuesNear(std::vector<double>{2, 0, 0, 3}, Diff(rig.bottom), 0));
  }
}

TYPED_TEST(StochasticPoolingTest, EmptyWindowGivesZeroAndRoutesNowhere) {
  typedef TypeParam Dtype;
  // Height 4, window 1, stride 2: the last row of windows starts at row 4.
  PoolingRig<Dtype> rig("pool: STOCHASTIC kernel_size: 1 stride: 2",
                        {1, 1, 4, 4}, std::vector<double>(16, 3));
  ASSERT_EQ((std::vector<int>{1, 1, 3, 3}), rig.tops[0]->shape());
  SetData(rig.tops[0].get(), std::vector<double>(9, 42));
  rig.Forward();
  EXPECT_TRUE(ValuesNear(std::vector<double>{3, 3, 0, 3, 3, 0, 0, 0, 0},
                         Data(*rig.tops[0]), 0));
  rig.Backward({1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::vector<double> expected(16, 0);
  expected[0] = 1;
  expected[2] = 2;
  expected[8] = 4;
  expected[10] = 5;
  EXPECT_TRUE(ValuesNear(expected, Diff(rig.bottom), 0));
}

// In any phase but TRAIN each output is its window's value-weighted mean.
TYPED_TEST(StochasticPoolingTest, TestPhaseGivesTheWeightedMean) {
  typedef TypeParam Dtype;
  PoolingRig<Dtype> rig("pool: STOCHASTIC kernel_h: 1 kernel_w: 2 stride: 2",
                        {1, 1, 1, 4}, {1, 3, 0, 0}, 1, TEST);
  for (int pass = 0; pass < 2; ++pass) {
    rig.Forward();
    EXPECT_TRUE(
        ValuesNear(std::vector<double>{2.5, 0}, Data(*rig.tops[0]), 1e-6));
  }
}

// ---- Messages ---------------------------------------------------------------

TEST(PoolingLayerDeathTest, RefusesBadSettings) {
  const struct {
    const char* settings;
    std::vector<int> bottom;
    const char* message;
  } cases[] = {
      {"global_pooling: true kernel_size: 2",
       {1, 1, 4, 4},
       "Check failed: !\\(pool_param.has_kernel_size\\(\\) \\|\\| "
       "pool_param.has_kernel_h\\(\\) \\|\\| pool_param.has_kernel_w\\(\\)\\) "
       "With Global_pooling: true Filter size cannot specified"},
      {"stride: 1",
       {1, 1, 4, 4},
       "Check failed: !pool_param.has_kernel_size\\(\\) != "
       "!\\(pool_param.has_kernel_h\\(\\) && pool_param.has_kernel_w\\(\\)\\) "
       "Filter size is kernel_size OR kernel_h and kernel_w; not both"},
      {"kernel_h: 2",
       {1, 1, 4, 4},
       "Filter size is kernel_size OR kernel_h and kernel_w; not both"},
      {"kernel_size: 2 kernel_h: 2 kernel_w: 2",
       {1, 1, 4, 4},
       "Filter size is kernel_size OR kernel_h and kernel_w; not both"},
      {"kernel_size: 2 pad: 1 pad_h: 1",
       {1, 1, 4, 4},
       "Check failed: \\(!pool_param.has_pad\\(\\) && "
       "pool_param.has_pad_h\\(\\) && pool_param.has_pad_w\\(\\)\\) \\|\\| "
       "\\(!pool_param.has_pad_h\\(\\) && !pool_param.has_pad_w\\(\\)\\) "
       "pad is pad OR pad_h and pad_w are required."},
      {"kernel_size: 2 stride_h: 1",
       {1, 1, 4, 4},
       "Check failed: \\(!pool_param.has_stride\\(\\) && "
       "pool_param.has_stride_h\\(\\) && pool_param.has_stride_w\\(\\)\\) "
       "\\|\\| \\(!pool_param.has_stride_h\\(\\) && "
       "!pool_param.has_stride_w\\(\\)\\) Stride is stride OR stride_h and "
       "stride_w are required."},
      {"kernel_size: 0",
       {1, 1, 4, 4},
       "Check failed: kernel_h_ > 0 \\(0 vs. 0\\) Filter dimensions cannot "
       "be zero."},
      {"kernel_h: 2 kernel_w: 0",
       {1, 1, 4, 4},
       "Check failed: kernel_w_ > 0 \\(0 vs. 0\\) Filter dimensions cannot "
       "be zero."},
      {"global_pooling: true",
       {1, 1, 0, 4},
       "Check failed: kernel_h_ > 0 \\(0 vs. 0\\) Filter dimensions cannot "
       "be zero."},
      {"kernel_size: 2 stride: 0",
       {1, 1, 4, 4},
       "Check failed: stride_h_ > 0 \\(0 vs. 0\\) Stride dimensions cannot "
       "be zero."},
      {"kernel_size: 2 stride_h: 1 stride_w: 0",
       {1, 1, 4, 4},
       "Check failed: stride_w_ > 0 \\(0 vs. 0\\) Stride dimensions cannot "
       "be zero."},
      {"global_pooling: true pad: 1",
       {1, 1, 4, 4},
       "Check failed: pad_h_ == 0 && pad_w_ == 0 && stride_h_ == 1 && "
       "stride_w_ == 1 With Global_pooling: true; only pad = 0 and stride "
       "= 1"},
      {"global_pooling: true stride: 2",
       {1, 1, 4, 4},
       "With Global_pooling: true; only pad = 0 and stride = 1"},
      {"pool: STOCHASTIC kernel_size: 2 pad: 1",
       {1, 1, 4, 4},
       "Check failed: this->layer_param_.pooling_param\\(\\).pool\\(\\) == "
       "PoolingParameter_PoolMethod_AVE \\|\\| "
       "this->layer_param_.pooling_param\\(\\).pool\\(\\) == "
       "PoolingParameter_PoolMethod_MAX Padding implemented only for average "
       "and max pooling."},
      {"kernel_size: 2 pad: 2",
       {1, 1, 4, 4},
       "Check failed: pad_h_ < kernel_h_ \\(2 vs. 2\\)"},
      {"kernel_size: 3 pad_h: 1 pad_w: 3",
       {1, 1, 4, 4},
       "Check failed: pad_w_ < kernel_w_ \\(3 vs. 3\\)"},
      {"kernel_size: 2",
       {1, 4, 4},
       "Check failed: 4 == bottom\\[0\\]->num_axes\\(\\) \\(4 vs. 3\\) Input "
       "must have 4 axes, corresponding to \\(num, channels, height, "
       "width\\)"},
      {"kernel_size: 9 stride: 2",
       {1, 1, 4, 4},
       "Check failed: .* >= 0 \\(-1 vs. 0\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_DEATH(PoolingRig<float>(c.settings, c.bottom), c.message);
  }
}

TEST(PoolingLayerDeathTest, RefusesWrongTopCounts) {
  EXPECT_DEATH(PoolingRig<float>("kernel_size: 2", {1, 1, 4, 4}, {}, 3),
               "Pooling Layer produces at most 2 top blob\\(s\\) as output.");
  EXPECT_DEATH(
      PoolingRig<float>("pool: AVE kernel_size: 2", {1, 1, 4, 4}, {}, 2),
      "Pooling Layer produces at most 1 top blob\\(s\\) as output.");
  EXPECT_DEATH(
      PoolingRig<float>("pool: STOCHASTIC kernel_size: 2", {1, 1, 4, 4}, {}, 2),
      "Pooling Layer produces at most 1 top blob\\(s\\) as output.");
}

// Stochastic pooling has only GPU passes.
TEST(PoolingLayerDeathTest, StochasticStopsOnTheCPU) {
  Kessra::set_mode(Kessra::CPU);
  EXPECT_DEATH(
      {
        PoolingRig<float> rig("pool: STOCHASTIC kernel_size: 2", {1, 1, 2, 2},
                              {1, 2, 3, 4});
        rig.Forward();
      },
      "Not Implemented Yet");
  EXPECT_DEATH(
      {
        PoolingRig<float> rig("pool: STOCHASTIC kernel_size: 2", {1, 1, 2, 2},
                              {1, 2, 3, 4});
        rig.Backward({1});
      },
      "Not Implemented Yet");
}

}  // namespace
}  // namespace kessra
